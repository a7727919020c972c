#pragma once
// The Larmo profile of the linked user.
#include <optional>
#include <string>
#include <vector>

#include "platform/record/record.h"

namespace kivo::larmo::response {

struct Employee : kivo::record::Model {
  std::string id;
  std::string name;
  static void describe(kivo::record::Binder<Employee>& b);
};

struct Role : kivo::record::Model {
  std::string id;
  std::string name;
  bool active = false;
  static void describe(kivo::record::Binder<Role>& b);
};

struct UserInfo : kivo::record::Model {
  std::string id;
  std::string email;
  std::string username;
  std::optional<Employee> employee;
  std::vector<Role> roles;
  static void describe(kivo::record::Binder<UserInfo>& b);
};

}  // namespace kivo::larmo::response
