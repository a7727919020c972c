#include "apps/kivo/startup.h"
#include "apps/kivo/plugins.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstring>
#include <iostream>

#include "kivo_server_plugins/common/settings.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/email_domain.h"
#include "platform/fiber/fiber.h"
#include "platform/google_api/endpoints.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/host_settings.h"
#include "platform/kivo_core/plugin.h"
#include "platform/redis/url.h"
#include "platform/taskq/queue.h"

namespace kivo::app {

using kivo_core::Setting;
namespace form = kivo_core::setting_form;

const Setting LOG_LEVEL{"KIVO_LOG_LEVEL", "info", "log level",
                        form::choice("trace debug info warn warning error critical off")};
const Setting DATA_DIR{"KIVO_DATA_DIR", "./var", "data folder (SQLite store, generated keys)"};
const Setting ADMIN_API_KEY{"KIVO_ADMIN_API_KEY", nullptr,
                            "client key of kivo admin when --api-key is not given", form::secret};
const Setting MAX_BODY_BYTES{"KIVO_MAX_BODY_BYTES", "33554432", "largest accepted request body",
                             form::integer(1, 1LL << 40)};
const Setting MAX_HEADER_BYTES{"KIVO_MAX_HEADER_BYTES", "16384",
                               "largest accepted request header block",
                               form::integer(1, 16LL << 20)};
const Setting IO_THREADS{"KIVO_IO_THREADS", nullptr,
                         "threads serving connections (unset: one per core)",
                         form::integer(1, 1024)};
const Setting MAX_CONCURRENT_REQUESTS{"KIVO_MAX_CONCURRENT_REQUESTS", nullptr,
                                      "requests served at once (unset: from the memory)",
                                      form::integer(1, 1'000'000)};
const Setting MAX_BODY_BYTES_IN_FLIGHT{"KIVO_MAX_BODY_BYTES_IN_FLIGHT", "268435456",
                                       "request body bytes held at once over all connections",
                                       form::integer(0, 1LL << 40)};

const Setting MAX_ANSWER_BYTES_IN_FLIGHT{
    "KIVO_MAX_ANSWER_BYTES_IN_FLIGHT", "268435456",
    "answer bytes waiting to be sent at once over all connections",
    form::integer(1LL << 20, 1LL << 40)};
const Setting ACCESS_LOG{"KIVO_ACCESS_LOG", "true",
                         "one info line per request: method, path, status, duration, client",
                         form::boolean};
const Setting REQUEST_TIMEOUT{
    "KIVO_REQUEST_TIMEOUT", nullptr,
    "seconds from a request's start by which its outbound calls end (unset: their own time-outs)",
    form::integer(1, 86400)};
const Setting MAX_UNFINISHED_HEADS_PER_PEER{
    "KIVO_MAX_UNFINISHED_HEADS_PER_PEER", "32",
    "connections of one address with an unfinished request head; its next is closed at once",
    form::integer(1, 1'000'000)};
const Setting BLOCKING_THREADS{
    "KIVO_BLOCKING_THREADS", "64", "threads for driver calls that cannot wait on the event loop",
    form::integer(1, static_cast<long long>(fiber::MAX_BLOCKING_THREADS))};

// Read by kivo_core::tune_allocator, which hands it to glibc (a line of .env too).
const Setting GLIBC_TUNABLES{"GLIBC_TUNABLES", nullptr,
                             "the C library's own settings (glibc.malloc.tcache_count=2 added)"};

kivo_core::SettingList app_settings() {
  static const Setting* const LIST[] = {&LOG_LEVEL,
                                        &DATA_DIR,
                                        &ADMIN_API_KEY,
                                        &MAX_BODY_BYTES,
                                        &MAX_HEADER_BYTES,
                                        &IO_THREADS,
                                        &MAX_CONCURRENT_REQUESTS,
                                        &MAX_BODY_BYTES_IN_FLIGHT,
                                        &MAX_ANSWER_BYTES_IN_FLIGHT,
                                        &BLOCKING_THREADS,
                                        &ACCESS_LOG,
                                        &MAX_UNFINISHED_HEADS_PER_PEER,
                                        &REQUEST_TIMEOUT,
                                        &GLIBC_TUNABLES};
  return LIST;
}

std::span<const Setting* const> declared_settings() {
  static const std::vector<const Setting*> all = [] {
    const kivo_core::SettingList lists[] = {
        app_settings(),           kivo_core::host_settings(),
        taskq::settings(),        handler::auth::settings(),
        handler::mcp::settings(), common::settings(),
        google_api::settings(),   http::settings(),
    };
    std::vector<const Setting*> out;
    for (const auto list : lists) out.insert(out.end(), list.begin(), list.end());
    // Each plugin's, recorded by its registration.
    register_shipped_plugins();
    const auto plugins = kivo_core::PluginRegistry::instance().settings();
    out.insert(out.end(), plugins.begin(), plugins.end());
    return out;
  }();
  return all;
}

namespace {

// "host:port" of a URL, for start-up lines.
std::string host_and_port(const boost::urls::url_view& url, std::string_view default_port) {
  std::string out(url.host());
  out += ':';
  out += url.has_port() ? std::string(url.port()) : std::string(default_port);
  return out;
}

}  // namespace

void check_settings(const kivo_core::ConfigService& config) {
  if (auto line = kivo_core::first_invalid_setting(config, declared_settings()))
    throw StartupError(EXIT_BAD_SETTING, *line);
}

std::vector<std::string> unknown_settings(const kivo_core::ConfigService& config) {
  return kivo_core::unknown_setting_warnings(config, declared_settings());
}

void check_listen_address(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    throw StartupError(EXIT_BAD_SETTING,
                       "--host \"" + host +
                           "\" is not accepted: expected an IP address or a host name that "
                           "resolves to one of this machine's addresses");
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  if (port == 0) return;
  // Bound as the server binds it (address reuse on), then closed again.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return;  // the server's own attempt reports it
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  const int error = errno;
  ::close(fd);
  if (!bound)
    throw StartupError(EXIT_UNAVAILABLE, "Cannot listen on " + host + ":" + service +
                                             " (--host, "
                                             "--port): " +
                                             std::strerror(error));
}

void check_redis(const char* setting, const std::string& url) {
  const std::string address =
      kivo::redis::url_problem(url) ? "the configured URL" : kivo::redis::parse_url(url).address();
  try {
    kivo_core::make_cache_service(url)->get("kivo:start-up-check");
  } catch (const std::exception& e) {
    throw StartupError(EXIT_UNAVAILABLE, std::string(setting) + ": Redis at " + address +
                                             " did not answer (" + e.what() + ")");
  }
}

std::string store_address(const std::string& url) {
  if (url.starts_with("sqlite://")) return "SQLite file " + url.substr(9);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "the configured store";
  std::string database(parsed->path());
  if (!database.empty() && database.front() == '/') database.erase(0, 1);
  const std::string host =
      parsed->host().empty() ? "the local socket" : host_and_port(*parsed, "5432");
  return "PostgreSQL at " + host + (database.empty() ? "" : ", database " + database);
}

int run_command(const std::function<int()>& command) {
  try {
    return command();
  } catch (const StartupError& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return e.status();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "error: unknown failure" << std::endl;
  }
  return EXIT_UNAVAILABLE;
}

}  // namespace kivo::app
