#pragma once
#include <string>

namespace kivo::app {

// Each prints its result on the last line of standard output and returns the exit status.
int admin_create_client(const std::string& name, bool can_get_integrations);
int admin_create_user(const std::string& api_key, const std::string& identifier);
int admin_create_token(const std::string& api_key, const std::string& user_id);
int admin_remove_client(const std::string& api_key);

}  // namespace kivo::app
