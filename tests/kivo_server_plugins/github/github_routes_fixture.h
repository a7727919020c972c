#pragma once
// The GitHub plugin served as `kivo serve` serves it, against a stand-in GitHub, with a stored
// integration for the host's caller.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/plugin.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_github/fake_github.h"

namespace kivo::github::testing {

using kivo::testing::octokit_example;

inline constexpr const char* CALLER_TOKEN = "gho_caller";

class GithubRoutesTest : public kivo::test_support::PluginTest {
 protected:
  GithubRoutesTest() : PluginTest(true) {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    set_github_urls(fake_.base_url(), fake_.graphql_url());
    config_->set("GITHUB_WEB_URL", fake_.base_url());
    config_->set("GITHUB_CLIENT_ID", "Iv1.gh-client");
    config_->set("GITHUB_CLIENT_SECRET", "gh-secret");
    config_->set("GITHUB_API_KEY", "app-token");
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<GithubApiPlugin>(bundle());
    serve(*plugin_, kivo::test_support::Serving::HOST);
    store_record("github", "octo", CALLER_TOKEN);
  }
  ~GithubRoutesTest() override {
    set_github_urls(DEFAULT_GITHUB_API_URL, std::string(DEFAULT_GITHUB_API_URL) + "/graphql");
  }

  // POST /api/github<path> as the host's caller.
  kivo::test_support::Answer route(const std::string& path, std::string_view body) const {
    return post(path, boost::json::parse(body));
  }
  // "METHOD path?query" of every request GitHub received.
  std::vector<std::string> github_calls() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests())
      out.push_back(r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
    return out;
  }

  kivo::testing::FakeGithub fake_;
  std::unique_ptr<GithubApiPlugin> plugin_;
};

}  // namespace kivo::github::testing
