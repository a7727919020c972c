#include "kivo_server_plugins/larmo/response/user.h"

namespace kivo::larmo::response {

void Employee::describe(kivo::record::Binder<Employee>& b) {
  b.name("Employee").description("Larmo employee response.");
  b.field("id", &Employee::id).required().description("The ID of the employee.");
  b.field("name", &Employee::name).required().description("The name of the employee.");
}

void Role::describe(kivo::record::Binder<Role>& b) {
  b.name("Role").description("Larmo role response.");
  b.field("id", &Role::id).required().description("The ID of the role.");
  b.field("name", &Role::name).required().description("The name of the role.");
  b.field("active", &Role::active).required().description("Whether the role is active.");
}

void UserInfo::describe(kivo::record::Binder<UserInfo>& b) {
  b.name("UserInfo").description("Larmo user response.");
  b.field("id", &UserInfo::id).required().description("The ID of the user.");
  b.field("email", &UserInfo::email).required().description("The email of the user.");
  b.field("username", &UserInfo::username).required().description("The name of the user.");
  b.field("employee", &UserInfo::employee).description("The employee of the user.");
  b.field("roles", &UserInfo::roles).required().description("The role of the user.");
}

}  // namespace kivo::larmo::response
