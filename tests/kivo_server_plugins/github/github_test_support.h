#pragma once
// Shared pieces of the GitHub layer's tests: a stand-in GitHub the layer is pointed at.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github/constant.h"
#include "tests/support/fake_github/fake_github.h"

namespace kivo::github::testing {

class GithubTest : public ::testing::Test {
 protected:
  void SetUp() override { set_github_urls(github.base_url(), github.graphql_url()); }
  void TearDown() override {
    set_github_urls(DEFAULT_GITHUB_API_URL, std::string(DEFAULT_GITHUB_API_URL) + "/graphql");
  }

  kivo::testing::FakeGithub github;
  kivo::auth::BearerTokenAuthentication auth{"gh-token"};
};

inline boost::json::value js(std::string_view text) { return boost::json::parse(text); }

}  // namespace kivo::github::testing
