/*
 * Keeps one process-wide pair of GitHub endpoints, filled from the settings on first use and
 * replaceable at run time, with each access made under one mutex.
 */
#include "kivo_server_plugins/github/constant.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/kivo_core/config.h"

namespace kivo::github {
namespace {

struct Urls {
  std::string api;
  std::string graphql;
};

Urls read_urls(const kivo_core::ConfigService& config) {
  std::string api = config.get_string(API_URL.name, API_URL.default_value);
  // The fallback is built from the api value just read, so overriding the REST root alone also
  // moves the GraphQL endpoint.
  std::string graphql = config.get_string(GRAPHQL_URL.name, api + "/graphql");
  return {std::move(api), std::move(graphql)};
}

std::mutex urls_mutex;
Urls& urls() {
  // Guarded by urls_mutex: the settings are read at the first call, unless set before.
  static Urls instance = read_urls(*kivo_core::process_settings());
  return instance;
}

}  // namespace

std::string auth_cache_key(const std::string& context_id) { return "auth:" + context_id; }

void set_github_urls(std::string api_url, std::string graphql_url) {
  std::lock_guard lock(urls_mutex);
  // The assignment goes through urls(), so a first call made here still reads the settings once
  // and then replaces both values.
  urls() = Urls{std::move(api_url), std::move(graphql_url)};
}

std::string BASE_API_GITHUB_URL() {
  std::lock_guard lock(urls_mutex);
  // Returned as a copy made under the lock, so a later set_github_urls cannot change the text a
  // caller holds.
  return urls().api;
}

std::string GITHUB_GRAPHQL_URL() {
  std::lock_guard lock(urls_mutex);
  return urls().graphql;
}

}  // namespace kivo::github
