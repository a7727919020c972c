// Page clamps, date readers, counts, repository resolution, page metadata, search,
// organisation lookup and grant revocation.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/exception.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/organization.h"
#include "kivo_server_plugins/github/helper/pagination.h"
#include "kivo_server_plugins/github/helper/revoke.h"
#include "kivo_server_plugins/github/helper/search.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::datetime::DateTime;
using kivo::datetime::parse_iso8601;
using kivo::testing::json_reply;
using testing::GithubTest;
using testing::js;

TEST(GithubPageClamps, FollowTheDefaultsAndBounds) {
  const std::pair<std::optional<long long>, long long> pages[] = {
      {std::nullopt, 1}, {0, 1}, {-3, 1}, {7, 7}, {500, 500}};
  for (const auto& [in, out] : pages) EXPECT_EQ(get_sanitized_page(in), out) << in.value_or(-999);
  const std::pair<std::optional<long long>, long long> sizes[] = {
      {std::nullopt, 30}, {0, 30}, {-5, 1}, {1, 1}, {50, 50}, {100, 100}, {101, 100}, {250, 100}};
  for (const auto& [in, out] : sizes)
    EXPECT_EQ(get_sanitized_per_page(in), out) << in.value_or(-999);
}

TEST(GithubDateReaders, ConvertAndParseTheAcceptedForms) {
  EXPECT_EQ(convert_to_datetime(std::nullopt), std::nullopt);
  EXPECT_EQ(convert_to_datetime(std::string()), std::nullopt);
  EXPECT_EQ(convert_to_datetime(std::string("2024-11-04")), parse_iso8601("2024-11-04T00:00:00"));
  EXPECT_EQ(convert_to_datetime(std::string("2024-11-04T00:00:00Z"))->offset_minutes, 0);
  EXPECT_THROW(convert_to_datetime(std::string("not a date")), std::invalid_argument);

  const DateTime fallback = parse_iso8601("2000-01-01T00:00:00Z");
  struct Case {
    const char* name;
    const char* value;  // JSON
    std::optional<DateTime> expected;
  } cases[] = {
      {"utc", R"("2024-11-04T00:00:00Z")", parse_iso8601("2024-11-04T00:00:00+00:00")},
      {"no zone", R"("2024-11-04T00:00:00")", parse_iso8601("2024-11-04T00:00:00")},
      {"space form", R"("2024-11-04 00:00:00")", parse_iso8601("2024-11-04T00:00:00")},
      {"date alone", R"("2024-11-04")", parse_iso8601("2024-11-04T00:00:00")},
      {"offset kept", R"("2024-11-04T10:00:00+02:00")", parse_iso8601("2024-11-04T10:00:00+02:00")},
      {"utc with fraction", R"("2024-11-04T00:00:00.250000Z")",
       parse_iso8601("2024-11-04T00:00:00.250000+00:00")},
      {"long text", R"("2024-11-04T00:00:00Z and then a great deal more than a timestamp holds")",
       fallback},
      {"long date text", R"("2024-11-04 and then a great deal more than any date holds, no time")",
       fallback},
      {"empty text", R"("")", fallback},
      {"garbage", R"("yesterday")", fallback},
      {"number", "12", fallback},
      {"null", "null", fallback},
  };
  for (const auto& c : cases) {
    const json::value v = js(c.value);
    EXPECT_EQ(parse_date(&v, fallback), c.expected) << c.name;
  }
  EXPECT_EQ(parse_date(nullptr, fallback), fallback);
  EXPECT_EQ(parse_date(parse_iso8601("2024-01-01T05:00:00+05:00")).offset_minutes, 300);
}

TEST(GithubToDatetimeString, WritesUtcTextsGithubTakes) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-02-02", "2025-02-02T00:00:00Z"},
      {"2025-02-02T00:00:00", "2025-02-02T00:00:00Z"},
      {"2025-02-02T00:00:00Z", "2025-02-02T00:00:00Z"},
      {"2025-02-02T07:30:00+07:00", "2025-02-02T00:30:00Z"},
      {"2025-02-01T22:00:00-05:00", "2025-02-02T03:00:00Z"},
      {"2025-02-02T10:11:12.999Z", "2025-02-02T10:11:12Z"},
      {"2025-02-02Z", "2025-02-02T00:00:00Z"},
      {"2025-02-02T10:00:00+05:00Z", "2025-02-02T10:00:00Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_datetime_string(in), out) << in;
  try {
    to_datetime_string("yesterday");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported datetime format: yesterday");
  }
  try {
    to_datetime_string("2025-13-45");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("Unsupported datetime format"), std::string::npos)
        << e.what();
  }
}

TEST(GithubPageQuery, BuildsOneArgumentPairAndEscapesCursors) {
  struct Case {
    bool from_last;
    long long per_page;
    std::optional<std::string> cursor;
    const char* text;
  } cases[] = {
      {false, 30, std::nullopt, ", first: 30"},
      {false, 30, std::string(), ", first: 30"},
      {false, 100, std::string("abc"), ", first: 100, after: \"abc\""},
      {true, 10, std::string("abc"), ", last: 10, before: \"abc\""},
      {true, 5, std::nullopt, ", last: 5"},
      {false, 0, std::nullopt, ", first: 0"},
      {false, 1, std::string("a\"b\\c\n\x01"), ", first: 1, after: \"a\\\"b\\\\c\\u000A\\u0001\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(construct_page_query(c.from_last, c.per_page, c.cursor), c.text) << c.text;
}

TEST(GithubCountItems, CountsPerPersonHighestFirst) {
  EXPECT_TRUE(count_items(json::array()).empty());
  EXPECT_TRUE(count_items(js(R"([{"creator": "a"}])").as_array()).empty());
  const json::object counted = count_items(js(R"([
      {"author": "A", "repository": "r2"}, {"author": "B", "repository": "r1"}, {"author": "A", "repository": "r1"},
      {"author": ["C", "C"], "repository": ""}, {"author": null}, {"author": ""}, {"author": "D"}])")
                                               .as_array());
  EXPECT_EQ(counted, js(R"({"A": {"total_items": 2, "repositories": ["r1", "r2"]},
                           "C": {"total_items": 2, "repositories": [""]},
                           "B": {"total_items": 1, "repositories": ["r1"]},
                           "D": {"total_items": 1, "repositories": []}})")
                         .as_object());
  std::vector<std::string> order;
  for (const auto& member : counted) order.emplace_back(member.key());
  EXPECT_EQ(order, (std::vector<std::string>{"A", "C", "B", "D"}));
}

TEST(GithubResolveRepositories, FillsTheDefaultOwner) {
  EXPECT_EQ(resolve_repositories(), std::vector<std::string>{"NORVIK-ADMIN/*"});
  EXPECT_EQ(resolve_repositories(std::vector<std::string>{}), std::vector<std::string>{});
  EXPECT_EQ(
      resolve_repositories(std::vector<std::string>{"app", "other/app", "app", "a/b/c"}),
      (std::vector<std::string>{"NORVIK-ADMIN/app", "other/app", "NORVIK-ADMIN/app", "a/b/c"}));
  EXPECT_EQ(resolve_repositories(js(R"(["app", null, 3])").as_array()),
            std::vector<std::string>{"NORVIK-ADMIN/app"});
}

json::value repo(const std::string& full_name) {
  return json::object{{"full_name", full_name}, {"id", 1}};
}

class GithubRepositoryObjects : public GithubTest {};

TEST_F(GithubRepositoryObjects, LooksUpNamesAndListsTheDefaultOrganisation) {
  github.reply("GET", "/orgs/NORVIK-ADMIN", json_reply(200, js(R"({"login": "NORVIK-ADMIN"})")));
  github.reply("GET", "/orgs/other", json_reply(200, js(R"({"login": "other"})")));
  github.reply("GET", "/repos/NORVIK-ADMIN/app", json_reply(200, repo("NORVIK-ADMIN/app")));
  github.reply("GET", "/repos/other/lib", json_reply(200, repo("other/lib")));
  const std::string link = github.base_url() + "/organizations/1/repos";
  github.reply("GET", "/orgs/NORVIK-ADMIN/repos",
               json_reply(200, json::array{repo("NORVIK-ADMIN/a"), repo("NORVIK-ADMIN/b")},
                          {{"Link", "<" + link + "?per_page=100&page=2>; rel=\"next\", <" + link +
                                        "?per_page=100&page=2>; rel=\"last\""}}));
  github.reply("GET", "/orgs/NORVIK-ADMIN/repos",
               json_reply(200, json::array{repo("NORVIK-ADMIN/c")}));

  const GithubRestClient client(
      std::make_shared<kivo::auth::BearerTokenAuthentication>("gh-token"));
  std::vector<std::string> names;
  for (const auto& r :
       get_repository_objects(client, std::vector<std::string>{"app", "missing", "other/lib"}))
    names.push_back(r.full_name);
  EXPECT_EQ(names, (std::vector<std::string>{"NORVIK-ADMIN/app", "other/lib"}));

  github.clear();
  github.reply("GET", "/orgs/NORVIK-ADMIN", json_reply(200, js(R"({"login": "NORVIK-ADMIN"})")));
  github.reply("GET", "/orgs/NORVIK-ADMIN/repos",
               json_reply(200, json::array{repo("NORVIK-ADMIN/a"), repo("NORVIK-ADMIN/b")},
                          {{"Link", "<" + link + "?per_page=100&page=2>; rel=\"next\""}}));
  github.reply("GET", "/orgs/NORVIK-ADMIN/repos",
               json_reply(200, json::array{repo("NORVIK-ADMIN/c")}));
  names.clear();
  for (const auto& r : get_repository_objects(client, std::vector<std::string>{"*"}))
    names.push_back(r.full_name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"NORVIK-ADMIN/a", "NORVIK-ADMIN/b", "NORVIK-ADMIN/c"}));
  const auto requests = github.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].raw_query, "per_page=100&page=1");
  EXPECT_EQ(requests[2].raw_query, "per_page=100&page=2");

  github.clear();
  EXPECT_TRUE(
      get_repository_objects(client, std::vector<std::string>{"NORVIK-ADMIN/*", "x"}).empty())
      << "the marker among other names is a repository named *";
  EXPECT_EQ(github.requests().front().path, "/orgs/NORVIK-ADMIN");
}

TEST_F(GithubRepositoryObjects, PathSegmentsArePercentEncoded) {
  const GithubRestClient client(
      std::make_shared<kivo::auth::BearerTokenAuthentication>("gh-token"));
  EXPECT_TRUE(get_repository_objects(client, std::vector<std::string>{"org x/a?b"}).empty());
  EXPECT_EQ(github.requests().at(0).raw_path, "/orgs/org%20x");
}

class GithubPaginationMeta : public GithubTest {};

TEST_F(GithubPaginationMeta, CountsTheTotalWithAtMostOneRequest) {
  github.reply("GET", "/repos/o/r/issues",
               json_reply(200, json::array(12, json::object{{"id", 1}})));
  struct Case {
    const char* name;
    PageMap pages;
    long long page;
    long long items;
    const char* expected;
    std::size_t requests;
  } cases[] = {
      {"one page",
       {},
       1,
       7,
       R"({"page": 1, "limit": 30, "total": 7, "total_page": 1, "has_next": false, "has_prev": false})",
       0},
      {"first of five",
       {{"next", std::int64_t{2}}, {"last", std::int64_t{5}}},
       1,
       30,
       R"({"page": 1, "limit": 30, "total": 132, "total_page": 5, "has_next": true, "has_prev": false})",
       1},
      {"the last",
       {{"prev", std::int64_t{4}}, {"first", std::int64_t{1}}},
       5,
       12,
       R"({"page": 5, "limit": 30, "total": 132, "total_page": 5, "has_next": false, "has_prev": true})",
       0},
  };
  for (const auto& c : cases) {
    github.clear();
    github.reply("GET", "/repos/o/r/issues",
                 json_reply(200, json::array(12, json::object{{"id", 1}})));
    const json::value params = js(R"({"state": "open", "per_page": 30, "page": 1})");
    const json::object meta = create_github_pagination_meta(c.pages, 30, c.page, c.items,
                                                            "/repos/o/r/issues", params, auth);
    EXPECT_EQ(meta, js(c.expected).as_object()) << c.name;
    EXPECT_EQ(params, js(R"({"state": "open", "per_page": 30, "page": 1})"))
        << "the caller's params stay";
    const auto requests = github.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].raw_query, "state=open&per_page=30&page=5");
    }
  }
  try {
    create_github_pagination_meta({}, 30, 1, 0, "/x", json::value(nullptr), auth);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "params must be a dictionary");
  }
}

class GithubSearch : public GithubTest {};

TEST_F(GithubSearch, SendsOneClampedSearchRequest) {
  github.reply("GET", "/search/issues",
               json_reply(200, js(R"({"total_count": 1, "items": [{"id": 1}]})")));
  struct Case {
    const char* query;
    SearchType type;
    SearchOptions options;
    const char* raw_query;
  } cases[] = {
      {"label:docs",
       SearchType::IS_ISSUE,
       {},
       "q=%28label:docs%29+AND+is:issue&page=1&per_page=30&advanced_search=true"},
      {"is:open author:someone",
       SearchType::IS_PR,
       {std::string("created"), std::string("asc"), 0, 500},
       "q=%28is:open+author:someone%29+AND+is:pr&sort=created&order=asc&page=1&per_page=100&"
       "advanced_search=true"},
      {"",
       SearchType::IS_ISSUE,
       {std::nullopt, std::string(""), -2, 0},
       "q=%28%29+AND+is:issue&order=&page=1&per_page=30&advanced_search=true"},
      {"language:c++",
       SearchType::IS_ISSUE,
       {std::nullopt, std::nullopt, 3, 50},
       "q=%28language:c%2B%2B%29+AND+is:issue&page=3&per_page=50&advanced_search=true"},
  };
  for (const auto& c : cases) {
    github.clear();
    github.reply("GET", "/search/issues",
                 json_reply(200, js(R"({"total_count": 1, "items": [{"id": 1}]})")));
    const GithubAPIResponse got = github_search(c.query, c.type, auth, c.options);
    EXPECT_EQ(got.data.at("total_count"), 1);
    const auto requests = github.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw_query, c.raw_query);
    EXPECT_EQ(requests[0].body, "");
  }
}

class GithubOrganizationLookup : public GithubTest {
 protected:
  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_memory_cache_service();
};

TEST_F(GithubOrganizationLookup, AsksOnceAndKeepsTheIdWithoutExpiry) {
  github.reply("POST", "/graphql",
               json_reply(200, js(R"({"data": {"organization": {"id": "O_kgDOABC"}}})")));
  EXPECT_EQ(get_organization_node_id_from_name(auth, *cache, "Acme"), "O_kgDOABC");
  EXPECT_EQ(get_organization_node_id_from_name(auth, *cache, "Acme"), "O_kgDOABC");
  EXPECT_EQ(cache->get("github:organization:id:Acme"), "O_kgDOABC");
  ASSERT_EQ(github.requests().size(), 1u) << "a cache hit sends nothing";
  EXPECT_EQ(github.requests()[0].header("X-Github-Next-Global-ID"), "1");
  get_organization_node_id_from_name(auth, *cache, "acme");
  EXPECT_EQ(github.requests().size(), 2u) << "case is kept in the key";
}

TEST_F(GithubOrganizationLookup, EscapesTheLoginAndCachesNoFailure) {
  github.reply(
      "POST", "/graphql",
      json_reply(
          200,
          js(R"({"data": {"organization": null}, "errors": [{"message": "Could not resolve"}]})")));
  const std::string login = "we\"ird\\org";
  EXPECT_THROW(get_organization_node_id_from_name(auth, *cache, login), GraphQLError);
  EXPECT_THROW(get_organization_node_id_from_name(auth, *cache, login), GraphQLError);
  EXPECT_EQ(github.requests().size(), 2u);
  EXPECT_EQ(github.requests()[0].json().at("query").as_string(),
            "{\n  organization(login: \"we\\\"ird\\\\org\") {\n    id\n  }\n}");
  EXPECT_EQ(github.requests()[0].json().at("variables"), json::object());

  github.clear();
  github.reply("POST", "/graphql", json_reply(200, js(R"({"data": {"organization": null}})")));
  EXPECT_THROW(get_organization_node_id_from_name(auth, *cache, "gone"),
               kivo_core::NotFoundException);
  EXPECT_FALSE(cache->get("github:organization:id:gone"));
}

class GithubRevocation : public GithubTest {};

TEST_F(GithubRevocation, SendsBasicCredentialsAndTheTokenInTheBody) {
  github.reply("DELETE", "/applications/Iv1.abc/grant", kivo::testing::GithubReply{204, "", {}});
  const kivo_core::ConfigService config(std::map<std::string, std::string>{
      {"GITHUB_CLIENT_ID", "Iv1.abc"}, {"GITHUB_CLIENT_SECRET", "s3cret"}});
  revoke_github_access_token(config, "gho_user");
  const auto requests = github.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic SXYxLmFiYzpzM2NyZXQ=");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(requests[0].json(), js(R"({"access_token": "gho_user"})"));
  EXPECT_EQ(requests[0].raw_query, "");
  EXPECT_EQ(requests[0].raw_path.find("gho_user"), std::string::npos)
      << "the token never travels in the URL";
}

TEST_F(GithubRevocation, ReportsGithubStatusAndRefusesWithoutCredentials) {
  github.reply("DELETE", "/applications/Iv1.abc/grant",
               json_reply(404, js(R"({"message": "Not Found"})")));
  const kivo_core::ConfigService config(std::map<std::string, std::string>{
      {"GITHUB_CLIENT_ID", "Iv1.abc"}, {"GITHUB_CLIENT_SECRET", "s3cret"}});
  try {
    revoke_github_access_token(config, "gho_user");
    ADD_FAILURE();
  } catch (const GithubStatusError& e) {
    EXPECT_EQ(e.status(), STATUS_CODE_NOT_FOUND);
  }
  github.clear();
  const std::map<std::string, std::string> incomplete[] = {
      {{"GITHUB_CLIENT_SECRET", "s"}},
      {{"GITHUB_CLIENT_ID", ""}, {"GITHUB_CLIENT_SECRET", "s"}},
      {{"GITHUB_CLIENT_ID", "i"}}};
  for (const auto& settings : incomplete) {
    try {
      revoke_github_access_token(kivo_core::ConfigService(settings), "gho_user");
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(settings.count("GITHUB_CLIENT_ID") &&
                                                   !settings.at("GITHUB_CLIENT_ID").empty()
                                               ? "GITHUB_CLIENT_SECRET"
                                               : "GITHUB_CLIENT_ID"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(github.requests().empty()) << "nothing is sent without the application's credentials";
}

}  // namespace
}  // namespace kivo::github
