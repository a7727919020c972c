// The Copilot billing service against the GitHub stand-in: headers, paths, queries, bodies
// and failures.
#include "kivo_server_plugins/github_copilot_analytics/services/github_copilot_api.h"
#include "platform/kivo_core/path_segment.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

#include "platform/web/server.h"
#include "tests/support/fake_copilot/fake_copilot.h"

namespace kivo::github_copilot_analytics {
namespace {

namespace json = boost::json;
using kivo::auth::BearerTokenAuthentication;

// A scheme that also names an Accept header of its own.
class AcceptingScheme : public BearerTokenAuthentication {
 public:
  using BearerTokenAuthentication::BearerTokenAuthentication;
  // Starts from the base scheme's headers, so the bearer token stays, and adds an Accept value
  // that differs from the service's own, which lets a test tell which of the two was sent.
  std::map<std::string, std::string> to_headers() const override {
    auto headers = BearerTokenAuthentication::to_headers();
    headers["Accept"] = "text/plain";
    return headers;
  }
};

// GoogleTest builds a new fixture for each test, so the request log and the seats in github_ start
// afresh and a count such as 3u holds whatever test ran before.
class CopilotServiceTest : public ::testing::Test {
 protected:
  // One organization, one valid token and one seat holder: the expected total_seats of 1 and the
  // octocat login below rest on this.
  void SetUp() override { github_.add_organization("acme", "ghp_token", {"octocat"}); }

  // Builds a new service on every call; what carries over between calls lives in github_. A token
  // other than the registered one leads to the 401 answer in Failures.
  GithubCopilotApiService service(const std::string& token = "ghp_token") const {
    return GithubCopilotApiService(std::make_shared<BearerTokenAuthentication>(token),
                                   github_.base_url());
  }
  // Returns a copy, so a request kept by a test stays as it was when more are sent. At least one
  // request must have been made, since back() on an empty list is undefined.
  kivo::testing::CopilotRequest last() const { return github_.requests().back(); }

  kivo::testing::FakeCopilot github_;
};

TEST_F(CopilotServiceTest, EveryRequestCarriesTokenAcceptAndApiVersion) {
  // The order matters: mona has no seat yet, so adding her creates one, and the removal that
  // follows has exactly that one to cancel.
  EXPECT_EQ(service().add_users_to_copilot("acme", {"mona"}), (json::object{{"seats_created", 1}}));
  EXPECT_EQ(service().remove_users_from_copilot("acme", {"mona"}),
            (json::object{{"seats_cancelled", 1}}));
  service().get_copilot_seats("acme");
  ASSERT_EQ(github_.requests().size(), 3u);
  for (const auto& request : github_.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer ghp_token") << request.method;
    EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(request.header("X-GitHub-Api-Version"), "2022-11-28");
  }

  // The fixed headers replace the scheme's own.
  const GithubCopilotApiService accepting(std::make_shared<AcceptingScheme>("ghp_token"),
                                          github_.base_url());
  const auto headers = accepting._get_headers();
  // Compares the whole map, so a header too many fails as well as a wrong value.
  EXPECT_EQ(headers, (kivo::http::Headers{{"Accept", "application/vnd.github+json"},
                                          {"Authorization", "Bearer ghp_token"},
                                          {"X-GitHub-Api-Version", "2022-11-28"}}));
  accepting.get_copilot_seats("acme");
  // A map cannot show a repeated header, so the count is taken from the request as it arrived.
  EXPECT_EQ(last().header_count("Accept"), 1u);
  EXPECT_EQ(last().header("Accept"), "application/vnd.github+json");
}

TEST_F(CopilotServiceTest, SeatQueries) {
  struct Case {
    std::optional<std::int64_t> page, per_page;
    std::string target;
  };
  // An absent parameter is left out of the query, while 0 and negative numbers are passed on
  // unchanged for GitHub to judge. With both present, page comes before per_page.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/orgs/acme/copilot/billing/seats"},
      {std::nullopt, 50, "/orgs/acme/copilot/billing/seats?per_page=50"},
      {2, 50, "/orgs/acme/copilot/billing/seats?page=2&per_page=50"},
      {0, std::nullopt, "/orgs/acme/copilot/billing/seats?page=0"},
      {-1, -5, "/orgs/acme/copilot/billing/seats?page=-1&per_page=-5"},
  };
  for (const auto& c : cases) {
    const json::value answer = service().get_copilot_seats("acme", c.page, c.per_page);
    EXPECT_EQ(last().method, "GET");
    EXPECT_EQ(last().target, c.target);
    EXPECT_TRUE(last().body.empty());
    EXPECT_EQ(answer.at("total_seats"), 1);
    EXPECT_EQ(answer.at("seats").at(0).at("assignee").at("login"), "octocat");
  }
}

TEST_F(CopilotServiceTest, SelectedUsersBodies) {
  struct Case {
    std::vector<std::string> names;
    std::string body;
  };
  // An empty list still sends a body with an empty array, and repeated names are neither merged
  // nor reordered.
  const Case cases[] = {
      {{}, R"({"selected_usernames":[]})"},
      {{"mona", "mona", "hubot"}, R"({"selected_usernames":["mona","mona","hubot"]})"},
  };
  for (const auto& c : cases) {
    service().add_users_to_copilot("acme", c.names);
    // Taken before the removal is sent, because last() then moves on to that request.
    const auto add = last();
    service().remove_users_from_copilot("acme", c.names);
    const auto remove = last();
    EXPECT_EQ(add.method, "POST");
    EXPECT_EQ(remove.method, "DELETE");
    for (const auto& request : {add, remove}) {
      EXPECT_EQ(request.target, "/orgs/acme/copilot/billing/selected_users");
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      // Both sides are parsed, so spacing in the body does not matter.
      EXPECT_EQ(json::parse(request.body), json::parse(c.body));
    }
  }
  // Each removal undoes the addition before it, so after both cases only the seat from SetUp is
  // left.
  EXPECT_EQ(github_.seats("acme"), (std::set<std::string>{"octocat"}));
}

TEST_F(CopilotServiceTest, OrganizationStaysOneSegment) {
  // No organization is named so: GitHub's 404, for the path asked, not another one.
  EXPECT_THROW(service().get_copilot_seats("a/../b?c", 1), GithubApiStatusError);
  // Each slash in the name becomes %2F and its question mark %3F, while the dots stay. The only
  // real query is therefore the page parameter, and the name cannot reach another path.
  EXPECT_EQ(last().target, "/orgs/a%2F..%2Fb%3Fc/copilot/billing/seats?page=1");
  // Dot segments would be resolved to another path: refused before GitHub is asked.
  const std::size_t before = github_.requests().size();
  for (const char* organization : {".", ".."})
    EXPECT_THROW(service().get_copilot_seats(organization, 1), kivo_core::PathSegmentException)
        << organization;
  // An unchanged count shows that the exception came before sending and not from an answer.
  EXPECT_EQ(github_.requests().size(), before);
}

TEST_F(CopilotServiceTest, Failures) {
  // GitHub's refusals keep GitHub's status and message, but 401, which reads as a bad gateway.
  try {
    service().get_copilot_seats("nobody");
    FAIL() << "no error";
  } catch (const GithubApiStatusError& e) {
    // status() is what GitHub answered and status_code() is what is reported onwards: 404 stays
    // 404, while 401 and 500 both become 502.
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_STREQ(e.what(), "GitHub API answered 404: Not Found");
  }
  try {
    service("wrong").add_users_to_copilot("acme", {"mona"});
    FAIL() << "no error";
  } catch (const GithubApiStatusError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_STREQ(e.what(), "GitHub API answered 401: Bad credentials");
  }
  // The body is not JSON and so holds no message to quote; the error text ends after the status,
  // without the colon and words seen for 404.
  github_.answer_next("/orgs/acme/copilot/billing/seats", 500, "oops");
  try {
    service().get_copilot_seats("acme");
    FAIL() << "no error";
  } catch (const GithubApiStatusError& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_STREQ(e.what(), "GitHub API answered 500");
  }

  // A success whose body is no JSON object: GitHub's fault, 502 naming it.
  const struct {
    const char* body;
    const char* message;
  } bodies[] = {
      {"", "GitHub sent an answer that is not valid JSON"},
      {"<html>", "GitHub sent an answer that is not valid JSON"},
      {"[]", "GitHub sent an answer of an unexpected shape: The answer should be an object"},
      {"null", "GitHub sent an answer of an unexpected shape: The answer should be an object"},
  };
  // The first two bodies fail to parse. The last two are valid JSON and fail only at the shape
  // check, hence the different messages.
  for (const auto& b : bodies) {
    github_.answer_next("/orgs/acme/copilot/billing/seats", 200, b.body);
    try {
      service().get_copilot_seats("acme");
      // Unlike FAIL(), this does not leave the test, so the remaining bodies are still tried.
      ADD_FAILURE() << "answered " << b.body;
    } catch (const kivo_core::KivoException& e) {
      EXPECT_EQ(e.status_code(), 502) << b.body;
      EXPECT_EQ(e.message(), b.message);
    }
  }

  // An unknown method sends nothing.
  const auto sent = github_.requests().size();
  try {
    // Method names are matched with their case, so lower-case "get" is refused although GET is
    // supported.
    service()._make_request("get", "/orgs/acme/copilot/billing/seats");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported HTTP method: get");
  }
  EXPECT_EQ(github_.requests().size(), sent);

  // Nothing listening: the transport error.
  std::uint16_t port;
  {
    // Starting and stopping a server yields a port number with no listener behind it. The port is
    // read while the server runs, and the block destroys the server before the client connects.
    kivo::web::Server probe(std::make_shared<kivo::web::App>(), {});
    probe.start();
    port = probe.port();
    probe.stop();
  }
  const GithubCopilotApiService unreachable(std::make_shared<BearerTokenAuthentication>("t"),
                                            "http://127.0.0.1:" + std::to_string(port));
  // No answer arrived, so there is no status to wrap and the HTTP client's own exception comes
  // through.
  EXPECT_THROW(unreachable.get_copilot_seats("acme"), kivo::http::HttpError);
}

}  // namespace
}  // namespace kivo::github_copilot_analytics
