#pragma once
// One directory group as the list route publishes it: the snake_case form of Google's group
// resource. The route hands Google's items on as they are; this record documents them.
#include <string>
#include <vector>

#include "platform/record/record.h"

namespace kivo::google_admin::response {

struct Group : kivo::record::Model {
  std::string id;
  std::string email;
  std::string name;
  std::string description;
  bool admin_created = false;
  std::string direct_members_count;  // Google sends the count as text
  std::string kind;
  std::string etag;
  std::vector<std::string> aliases;
  std::vector<std::string> non_editable_aliases;

  static void describe(kivo::record::Binder<Group>& b);
};

}  // namespace kivo::google_admin::response
