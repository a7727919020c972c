// GitHub people: git identities, accounts, collaborators and their permissions.
#pragma once

#include <vector>

#include "kivo_server_plugins/github/entities/plain_record.h"

namespace kivo::github {

// A Git user with basic information used in commits.
struct GitUser : PlainRecord {
  static constexpr const char* NAME = "GitUser";
  static const std::vector<PlainField>& fields();  // date (required), name, email
};

// A GitHub user.
struct SimpleUser : PlainRecord {
  static constexpr const char* NAME = "SimpleUser";
  static const std::vector<PlainField>& fields();
  // The declared members of a user object; the others are dropped.
  static SimpleUser from_dict(const boost::json::object& data);
};

// Repository permissions for a collaborator.
struct Permissions : PlainRecord {
  static constexpr const char* NAME = "Permissions";
  static const std::vector<PlainField>& fields();
  static Permissions from_dict(const boost::json::object& data);
};

// A GitHub repository collaborator: the account fields, then role_name and permissions.
struct Collaborator : PlainRecord {
  static constexpr const char* NAME = "Collaborator";
  static const std::vector<PlainField>& fields();
  static Collaborator from_dict(const boost::json::object& data);
};

}  // namespace kivo::github
