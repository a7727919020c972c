#include "kivo_server_plugins/github/constant.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/kivo_core/config.h"

namespace kivo::github {
namespace {

struct Urls {
  std::string api = DEFAULT_GITHUB_API_URL;
  std::string graphql = std::string(DEFAULT_GITHUB_API_URL) + "/graphql";
};

std::mutex urls_mutex;
Urls& urls() {
  static Urls instance;  // guarded by urls_mutex; set at start-up, read afterwards
  return instance;
}

}  // namespace

std::string auth_cache_key(const std::string& context_id) { return "auth:" + context_id; }

void configure_github_urls(const kivo_core::ConfigService& config) {
  std::string api = config.get_string(GITHUB_API_URL_SETTING, DEFAULT_GITHUB_API_URL);
  std::string graphql = config.get_string(GITHUB_GRAPHQL_URL_SETTING, api + "/graphql");
  set_github_urls(std::move(api), std::move(graphql));
}

void set_github_urls(std::string api_url, std::string graphql_url) {
  std::lock_guard lock(urls_mutex);
  urls() = Urls{std::move(api_url), std::move(graphql_url)};
}

std::string BASE_API_GITHUB_URL() {
  std::lock_guard lock(urls_mutex);
  return urls().api;
}

std::string GITHUB_GRAPHQL_URL() {
  std::lock_guard lock(urls_mutex);
  return urls().graphql;
}

}  // namespace kivo::github
