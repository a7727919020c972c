// The GitHub plugin's request records: defaults, bounds, explicit nulls and published texts.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/requests/releases.h"
#include "kivo_server_plugins/github/requests/repositories.h"
#include "kivo_server_plugins/github/requests/statistics.h"
#include "platform/record/record.h"

namespace kivo::github::requests {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;

template <class R>
bool accepts(const char* body) {
  try {
    rec::validate<R>(json::parse(body));
    return true;
  } catch (const rec::ValidationError&) {
    return false;
  }
}

template <class R>
json::value description(const char* field) {
  return rec::json_schema<R>().at("properties").at(field).at("description");
}

TEST(GithubRequests, RepositoryAndPageBounds) {
  const struct {
    const char* body;
    bool contributors;
    bool releases;
  } cases[] = {
      {R"({"owner": "o"})", false, false},
      {R"({"repo": "r"})", false, false},
      {R"({"owner": "", "repo": ""})", false, false},
      {R"({"owner": "o", "repo": "r", "per_page": 1})", true, true},
      {R"({"owner": "o", "repo": "r", "per_page": 100})", true, true},
      {R"({"owner": "o", "repo": "r", "per_page": 0})", false, false},
      {R"({"owner": "o", "repo": "r", "per_page": 101})", false, false},
      {R"({"owner": "o", "repo": "r", "per_page": [1]})", false, false},
      {R"({"owner": "o", "repo": "r", "page": 0})", false, false},
      {R"({"owner": "o", "repo": "r", "page": -3})", false, false},
      {R"({"owner": "o", "repo": "r", "page": 100000000})", true, true},
      {R"({"owner": "o", "repo": "r", "anon": "yes"})", false, true},  // releases drop it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Only owner and repo are checked there (present, not empty); other members are dropped.
    const std::string body = c.body;
    EXPECT_EQ(accepts<BasicRepositoryRequest>(c.body),
              body.find("\"owner\"") != std::string::npos &&
                  body.find("\"repo\"") != std::string::npos &&
                  body.find("\"\"") == std::string::npos);
    EXPECT_EQ(accepts<GetContributorsRequest>(c.body), c.contributors);
    EXPECT_EQ(accepts<GetReleasesRequest>(c.body), c.releases);
  }

  const auto plain =
      rec::validate<GetContributorsRequest>(json::parse(R"({"owner": "o", "repo": "r"})"));
  EXPECT_EQ(plain.anon, std::nullopt);
  EXPECT_EQ(plain.per_page, 30);
  EXPECT_EQ(plain.page, 1);
  const auto nulls = rec::validate<GetReleasesRequest>(
      json::parse(R"({"owner": "o", "repo": "r", "per_page": null, "page": null})"));
  EXPECT_EQ(nulls.per_page, std::nullopt);
  EXPECT_EQ(nulls.page, std::nullopt);
}

TEST(GithubRequests, ContributorSearchChecksNoDateText) {
  EXPECT_FALSE(accepts<SearchContributorsRequest>(R"({"name": "n", "since": "2024-01-01"})"));
  EXPECT_FALSE(accepts<SearchContributorsRequest>(R"({"name": "n", "until": "2024-01-01"})"));
  const auto search = rec::validate<SearchContributorsRequest>(
      json::parse(R"({"name": "n", "since": "yesterday", "until": "2024-01-01"})"));
  EXPECT_EQ(search.since, "yesterday");
  EXPECT_EQ(search.repositories, std::nullopt);
  EXPECT_EQ(rec::validate<SearchContributorsRequest>(
                json::parse(R"({"name": "n", "since": "a", "until": "b", "repositories": []})"))
                .repositories,
            std::vector<std::string>{});
}

TEST(GithubRequests, PublishedTexts) {
  const struct {
    json::value actual;
    const char* expected;
  } cases[] = {
      {description<BasicRepositoryRequest>("owner"), "Owner of the repository"},
      {description<BasicRepositoryRequest>("repo"), "Name of the repository"},
      {rec::json_schema<GetContributorsRequest>().at("description"),
       "Request model for getting repository contributors."},
      {description<GetContributorsRequest>("anon"),
       "If true, include anonymous contributors in results"},
      {description<GetContributorsRequest>("per_page"),
       "The number of results per page (max 100)."},
      {description<GetContributorsRequest>("page"), "The page number"},
      {rec::json_schema<SearchContributorsRequest>().at("description"),
       "Request model for searching repository contributors."},
      {description<SearchContributorsRequest>("name"),
       "Name or username or email of the contributor to search for"},
      {description<SearchContributorsRequest>("repositories"),
       "List of repository names to search in. If not provided, all repositories will be "
       "searched."},
      {description<SearchContributorsRequest>("since"),
       "Start date filter for contributions search in ISO format (YYYY-MM-DD)"},
      {description<SearchContributorsRequest>("until"),
       "End date filter for contributions search in ISO format (YYYY-MM-DD)"},
      {rec::json_schema<GetReleasesRequest>().at("description"),
       "Request model for getting repository releases."},
      {description<GetReleasesRequest>("per_page"), "The number of results per page (max 100)."},
      {description<GetReleasesRequest>("page"), "The page number"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, json::value(c.expected));

  // Inherited fields come first, in order.
  std::vector<std::string> order;
  const json::object schema = rec::json_schema<GetReleasesRequest>();
  for (const auto& [k, v] : schema.at("properties").as_object()) order.emplace_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"response_fields", "response_filters", "owner", "repo",
                                             "per_page", "page"}));
}

TEST(GithubRequests, StatisticsKeepTheUsernameAsSentAndTakeKindValuesOnly) {
  const auto empty = rec::validate<StatisticsRequest>(json::parse("{}"));
  EXPECT_EQ(empty.organization, std::nullopt);
  EXPECT_EQ(empty.username, std::nullopt);
  EXPECT_EQ(empty.since, std::nullopt);
  EXPECT_EQ(empty.statistics,
            (std::vector<FragmentTypes>{FragmentTypes::COMMIT, FragmentTypes::ISSUE,
                                        FragmentTypes::PULL_REQUEST,
                                        FragmentTypes::PULL_REQUEST_REVIEW}));
  EXPECT_EQ(empty.exclude_breakdown, false);
  EXPECT_EQ(empty.exclude_detailed_breakdown, true);

  const auto one = rec::validate<StatisticsRequest>(json::parse(R"({"username": "octo-cat"})"));
  ASSERT_TRUE(one.username);
  EXPECT_EQ(std::get<std::string>(*one.username), "octo-cat");
  const auto list =
      rec::validate<StatisticsRequest>(json::parse(R"({"username": ["octo-cat", "hubot"]})"));
  EXPECT_EQ(std::get<std::vector<std::string>>(*list.username),
            (std::vector<std::string>{"octo-cat", "hubot"}));
  EXPECT_EQ(rec::dump(list).at("username"), json::parse(R"(["octo-cat", "hubot"])"));

  const struct {
    const char* body;
    bool valid;
  } cases[] = {
      {R"({"username": 7})", false},
      {R"({"statistics": ["COMMIT"]})", false},
      {R"({"statistics": ["commit", "pull_request_review"]})", true},
      {R"({"statistics": []})", true},
      {R"({"since": "last week"})", true},
      {R"({"exclude_breakdown": null, "exclude_detailed_breakdown": null})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts<StatisticsRequest>(c.body), c.valid) << c.body;

  EXPECT_EQ(rec::json_schema<StatisticsRequest>().at("description"),
            "GitHub Statistics Request Model.");
  EXPECT_EQ(description<StatisticsRequest>("exclude_detailed_breakdown"),
            "Whether to exclude the detailed breakdown of contributions by type. This omits PR "
            "numbers, Issue numbers, etc, leaving only the aggregate counts. True by default.");
  EXPECT_EQ(description<StatisticsRequest>("until"),
            "End date for contribution search in YYYY-MM-DD format. Defaults to today's date.");
}

}  // namespace
}  // namespace kivo::github::requests
