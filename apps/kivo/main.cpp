// kivo: serve the plugins, run background workers, manage clients, users and tokens.
#include <CLI/CLI.hpp>
#include <iostream>

#include "apps/kivo/admin.h"
#include "apps/kivo/serve.h"
#include "apps/kivo/startup.h"
#include "apps/kivo/worker.h"
#include "platform/fiber/run.h"
#include "platform/kivo_core/allocator.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/version.h"

// Parses the whole command line into locals, then runs the one subcommand that was chosen and
// returns its status to the shell. CLI11 keeps references to the option variables, so they have to
// live until parse() is done.
int main(int argc, char** argv) {
  CLI::App cli{"kivo server plugins"};
  // Exactly one subcommand is accepted, here and under admin, so the tests after parsing can look
  // at them one by one in any order.
  cli.require_subcommand(1);
  cli.set_version_flag("--version", kivo_core::server_version(), "Print the version and exit");

  kivo::app::ServeOptions serve_options;
  auto* serve = cli.add_subcommand("serve", "Serve every plugin over HTTP and MCP");
  serve->add_option("--host", serve_options.host, "Address to listen on")->capture_default_str();
  serve->add_option("--port", serve_options.port, "Port to listen on (0: any free port)")
      ->capture_default_str();

  int concurrency = 4;
  auto* worker =
      cli.add_subcommand("worker", "Run background task workers (needs KIVO_BROKER_URL)");
  worker->add_option("--concurrency,-c", concurrency, "Worker processes")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();

  auto* admin = cli.add_subcommand("admin", "Manage clients, users and tokens");
  admin->require_subcommand(1);
  // Several admin subcommands write to the same variable, `api_key` and `client_id` for instance.
  // They cannot clash, since one run takes a single admin subcommand.
  std::string name, api_key, identifier, user_id, client_id, backup_file;
  bool can_get_integrations = false;
  auto* create_client =
      admin->add_subcommand("create-client", "Create a client and print its API key");
  create_client->add_option("--name", name, "Client name")->required();
  create_client->add_flag("--can-get-integrations", can_get_integrations,
                          "Allow the client to read stored integration secrets");
  auto* create_user =
      admin->add_subcommand("create-user", "Create a user of a client and print its id");
  create_user->add_option("--api-key", api_key,
                          "The client's API key (default: the setting KIVO_ADMIN_API_KEY)");
  create_user
      ->add_option("--identifier", identifier, "User identifier, for example an e-mail address")
      ->required();
  auto* create_token = admin->add_subcommand("create-token", "Create a bearer token for a user");
  create_token->add_option("--api-key", api_key,
                           "The client's API key (default: the setting KIVO_ADMIN_API_KEY)");
  create_token->add_option("--user-id", user_id, "The user's id")->required();
  auto* remove_client =
      admin->add_subcommand("remove-client", "Remove a client with its users and integrations");
  auto* remove_key = remove_client->add_option(
      "--api-key", api_key, "The client's API key (default: the setting KIVO_ADMIN_API_KEY)");
  // Giving both --id and --api-key is a parse error. With neither, `client_id` stays empty and the
  // key is looked up in the setting below.
  remove_client->add_option("--id", client_id, "The client's id (see list-clients)")
      ->excludes(remove_key);
  auto* list_clients =
      admin->add_subcommand("list-clients", "List the clients: id, creation time, name");
  auto* list_users =
      admin->add_subcommand("list-users", "List a client's users: id, creation time, identifier");
  list_users->add_option("--client-id", client_id, "The client's id (see list-clients)")
      ->required();
  auto* backup = admin->add_subcommand(
      "backup", "Write a consistent copy of the SQLite store, also while kivo serve runs");
  backup->add_option("file", backup_file, "The file of the copy")->required();

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version by exception too; exit() prints their text and returns 0.
    // Its various codes for real parse errors are folded into EXIT_BAD_SETTING.
    const int status = cli.exit(e);
    return status == 0 ? 0 : kivo::app::EXIT_BAD_SETTING;
  }

  // Done after parsing, so --help, --version and a bad command line have returned before it, and
  // admin commands go without it.
  if (*serve || *worker) kivo_core::tune_allocator(argv);

  // Commands run in a fiber, as requests do; the worker's processes each run in one of their own
  // (it forks, so its supervisor stays on the thread).
  if (*serve)
    return kivo::app::run_command([&] {
      return kivo::fiber::run([&] { return kivo::app::serve(serve_options); },
                              kivo::fiber::MAIN_STACK_BYTES);
    });
  if (*worker) return kivo::app::run_command([&] { return kivo::app::worker(concurrency); });
  // The client key of create-user, create-token and remove-client: --api-key, else the setting.
  const bool needs_key = *create_user || *create_token || (*remove_client && client_id.empty());
  // remove-client with an id leaves `needs_key` false, so the setting is not even read. An empty
  // --api-key counts as none given and falls back to the setting.
  if (api_key.empty() && needs_key) {
    api_key = kivo_core::process_settings()->get_string(kivo::app::ADMIN_API_KEY.name, "");
    if (api_key.empty()) {
      std::cerr << "error: --api-key is required (or set KIVO_ADMIN_API_KEY)" << std::endl;
      return kivo::app::EXIT_BAD_SETTING;
    }
  }
  // run_command is not needed around these: run_admin catches the exceptions of the action and
  // turns them into an exit status. The captures by reference hold because run() returns the
  // status before main's locals go away.
  return kivo::fiber::run(
      [&] {
        if (*create_client) return kivo::app::admin_create_client(name, can_get_integrations);
        if (*create_user) return kivo::app::admin_create_user(api_key, identifier);
        if (*create_token) return kivo::app::admin_create_token(api_key, user_id);
        if (*remove_client) return kivo::app::admin_remove_client(api_key, client_id);
        if (*list_clients) return kivo::app::admin_list_clients();
        if (*list_users) return kivo::app::admin_list_users(client_id);
        if (*backup) return kivo::app::admin_backup(backup_file);
        // Reached only if an admin subcommand has no branch above. A new one needs its line here,
        // or it would exit with 1 and print nothing.
        return 1;
      },
      kivo::fiber::MAIN_STACK_BYTES);
}
