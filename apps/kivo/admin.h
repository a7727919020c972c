#pragma once
#include <string>

namespace kivo::app {

// Each prints its result on standard output (create-client, create-user and create-token on its
// last line) and returns the exit status.
int admin_create_client(const std::string& name, bool can_get_integrations);
// An identifier the client has already: that user's id, status 0.
int admin_create_user(const std::string& api_key, const std::string& identifier);
int admin_create_token(const std::string& api_key, const std::string& user_id);
// By the client's id when `client_id` is given, else by its key.
int admin_remove_client(const std::string& api_key, const std::string& client_id);
// One line a client or user, oldest first: id, creation time (UTC), name or identifier, by tabs.
int admin_list_clients();
int admin_list_users(const std::string& client_id);
// A consistent copy of a live SQLite store in `file`; refused for a PostgreSQL store (pg_dump).
int admin_backup(const std::string& file);

}  // namespace kivo::app
