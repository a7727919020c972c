// The Projects V2 routes through the host's HTTP serving, against the stand-in GitHub: what
// each route sends GitHub for a body, and how GitHub's answer comes back in the envelope.
#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/plugin.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_github/fake_github.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::testing::FakeGithub;
using kivo::testing::json_reply;
using kivo::testing::octokit_example;

// Parses JSON written in a test. boost::json::parse throws on malformed text, so a typo in a
// literal fails the test instead of slipping through as a null value.
json::value js(std::string_view text) { return json::parse(text); }

// Starts from a full example project and overrides the two members that the listing sorts by. The
// rest keeps GitHub's shape, so the route handles a realistic object while the test controls the
// order.
json::object project(int number, const std::string& title) {
  json::object p = octokit_example("projects-v2").as_object();
  p["number"] = number;
  p["title"] = title;
  return p;
}

// A queue with a worker that never finishes: what it was handed stays queued.
class NeverSource : public kivo::taskq::ResultSource {
 public:
  // An empty optional means that the task has no outcome yet, so a caller that polls sees a
  // pending task.
  std::optional<kivo::taskq::TaskOutcome> fetch(const std::string&) override {
    return std::nullopt;
  }
  // Returns at once without sleeping for the timeout. A route that did wait on the task would come
  // back empty-handed immediately, and the test would not hang.
  std::optional<kivo::taskq::TaskOutcome> wait_for(const std::string&,
                                                   std::chrono::milliseconds) override {
    return std::nullopt;
  }
};
// Looks like a queue with a live worker but runs nothing. It overrides the two calls that matter
// here: ping() reports a worker, and send() keeps the signature instead of executing it as the
// inline queue would.
class BusyQueue : public kivo::taskq::InlineTaskQueue {
 public:
  using InlineTaskQueue::InlineTaskQueue;
  // One entry is enough to show that a worker is present. That sends the item listing down its
  // background path, where the fixture's plain inline queue has it collected in place.
  std::vector<kivo::taskq::Json> ping(std::chrono::milliseconds) override {
    return {json::object{{"worker", "busy"}}};
  }
  // Records the signature and hands back a handle whose source has no outcome. The task body does
  // not run, so a test using this queue can also check that GitHub was left alone.
  kivo::taskq::AsyncResult send(const kivo::taskq::Signature& signature) override {
    sent.push_back(signature);
    return kivo::taskq::AsyncResult("queued", std::make_shared<NeverSource>());
  }
  // Signatures in the order they were sent, public so that a test can count them and look at a
  // single one.
  std::vector<kivo::taskq::Signature> sent;
};

// Serves the plugin over HTTP with its GitHub addresses pointed at the fake server. The GitHub
// URLs and the current task queue are process-wide state, so the constructor sets them and the
// destructor puts them back. Tests script answers on fake_, post a body through call(), and
// compare sent() with the requests they expect.
class GithubProjectRoutesTest : public kivo::test_support::PluginTest {
 protected:
  // The order matters: the URLs and the configuration are in place before the plugin is built from
  // bundle(), and the plugin exists before it is served. The fake server is a member, so it is
  // already constructed when its base URL is read in this body.
  GithubProjectRoutesTest() : PluginTest(true) {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    set_github_urls(fake_.base_url(), fake_.graphql_url());
    config_->set("GITHUB_WEB_URL", fake_.base_url());
    // Differs from the caller's stored token, so an Authorization check shows which of the two a
    // route used.
    config_->set("GITHUB_API_KEY", "app-token");
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<GithubApiPlugin>(bundle());
    serve(*plugin_, kivo::test_support::Serving::HOST);
    // Gives the default caller a GitHub account. The tests below expect this token as "Bearer
    // gho_proj" on the requests made for that caller.
    store_record("github", "octo-cat", "gho_proj");
    // A queue without workers: background listings are collected inline.
    kivo::taskq::set_current_queue(std::make_shared<kivo::taskq::InlineTaskQueue>(
        kivo::taskq::TaskServices{host_.cache, nullptr, nullptr}));
  }
  // Undoes the process-wide settings while the members are still alive, since a destructor body
  // runs before member destruction. Otherwise a later test in the same process could reach a fake
  // server that is gone, or a queue that still holds this fixture's cache.
  ~GithubProjectRoutesTest() override {
    kivo::taskq::set_current_queue(nullptr);
    set_github_urls(DEFAULT_GITHUB_API_URL, std::string(DEFAULT_GITHUB_API_URL) + "/graphql");
  }

  // Posts as the default caller. The body is parsed first, so it has to be valid JSON even in the
  // tests of refused bodies; what those exercise is the check of the fields, not of the syntax.
  kivo::test_support::Answer call(const std::string& path, std::string_view body) {
    return post(path, js(body));
  }
  // Renders each request as "METHOD path?query", for instance "GET
  // /orgs/acme/projectsV2?per_page=100", and drops the question mark when there is no query. The
  // query is left raw so that its encoding can be checked. Comparing the whole vector also proves
  // that no further request was made.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests())
      out.push_back(r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
    return out;
  }

  // Declared before the plugin, so it is destroyed after it: members are torn down in reverse
  // order of declaration.
  FakeGithub fake_;
  std::unique_ptr<GithubApiPlugin> plugin_;
};

TEST_F(GithubProjectRoutesTest, SixRoutesBeforeTheAdminRouteAndTheItemListingIsHttpOnly) {
  std::vector<std::string> paths;
  std::vector<std::string> http_only;
  for (const auto& route : plugin_->context.router->get_routes()) {
    paths.push_back(route.path);
    if (route.handler->marker(kivo::handler::MARKER_EXCLUDE_FROM_MCP))
      http_only.push_back(route.path);
  }
  const std::vector<std::string> group = {
      "/list_project_items",       "/add_project_item", "/get_project_item",
      "/update_project_item",      "/list_projects",    "/list_project_fields",
      "/admin/revoke_integrations"};
  // Guards the iterator arithmetic below: with fewer routes than the group has, paths.end() -
  // group.size() would point before the beginning.
  ASSERT_GE(paths.size(), group.size());
  // Compares just the tail of the route table, so routes registered earlier may change freely. A
  // route added after the admin route, or a reordering inside the group, fails here.
  EXPECT_EQ(std::vector<std::string>(paths.end() - group.size(), paths.end()), group);
  EXPECT_NE(std::find(http_only.begin(), http_only.end(), "/list_project_items"), http_only.end());
  // These five carry no exclusion marker. The path is printed on failure because the loop would
  // otherwise not say which route gained one.
  for (const auto& path : {"/add_project_item", "/get_project_item", "/update_project_item",
                           "/list_projects", "/list_project_fields"})
    EXPECT_EQ(std::find(http_only.begin(), http_only.end(), path), http_only.end()) << path;
}

// The caller names an issue or pull request by its number, but GitHub is sent its id. The route
// therefore makes two requests: a lookup whose path depends on the content type, then the POST.
TEST_F(GithubProjectRoutesTest, AddingAnItemLooksUpTheContentAndPostsItsId) {
  const struct {
    const char* content_type;
    const char* lookup;
  } cases[] = {{"Issue", "/repos/acme/web/issues/12"}, {"PullRequest", "/repos/acme/web/pulls/12"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    fake_.clear();
    // The id and the number differ on purpose. With 999 against 12, posting the number by mistake
    // would show up in the body check below.
    fake_.reply("GET", c.lookup, json_reply(200, {{"id", 999}, {"number", 12}}));
    json::object item = octokit_example("projects-v2-item-simple").as_object();
    fake_.reply("POST", "/orgs/acme/projectsV2/3/items", json_reply(201, item));
    const auto answer = call("/add_project_item", std::string(R"({"organization": "acme",
        "project_number": 3, "repository": "web", "content_number": 12, "content_type": ")") +
                                                      c.content_type + R"("})");
    ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
    EXPECT_EQ(answer.data().at("id"), item.at("id"));
    EXPECT_TRUE(answer.body.at("meta").is_null());
    const auto requests = fake_.requests();
    // Stops the test before requests[1] is read if the lookup or the POST is missing, and rules
    // out a third request.
    ASSERT_EQ(requests.size(), 2u);
    // Compares the entire body, so an extra member sent to GitHub fails as well as a wrong one.
    EXPECT_EQ(requests[1].json(), json::value({{"type", c.content_type}, {"id", 999}}));
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer gho_proj");
  }
}

TEST_F(GithubProjectRoutesTest, BadBodiesAreRefusedBeforeGithubIsCalled) {
  // The rows cover unknown enum values, missing members, an empty or malformed field list, a wrong
  // type and numbers out of range. For per_page both ends are hit: 101 on the project listing and
  // 0 on the field listing.
  const struct {
    const char* path;
    const char* body;
  } cases[] = {
      {"/add_project_item",
       R"({"organization": "acme", "project_number": 3, "repository": "web", "content_number": 1,
           "content_type": "DraftIssue"})"},
      {"/add_project_item",
       R"({"organization": "acme", "project_number": 3, "repository": "web"})"},
      {"/update_project_item",
       R"({"organization": "acme", "project_number": 3, "item_id": 18, "fields": []})"},
      {"/update_project_item",
       R"({"organization": "acme", "project_number": 3, "item_id": 18,
           "fields": [{"id": 5, "value": {"a": 1}}]})"},
      {"/update_project_item",
       R"({"organization": "acme", "project_number": 3, "item_id": 18, "fields": [{"value": 1}]})"},
      {"/get_project_item", R"({"organization": "acme", "project_number": 3, "item_id": "x"})"},
      {"/list_projects", R"({"organization": "acme", "per_page": 101})"},
      {"/list_projects", R"({"organization": "acme", "order_by": "stars"})"},
      {"/list_projects", R"({"organization": "acme", "direction": "up"})"},
      {"/list_project_fields", R"({"organization": "acme", "project_number": 0})"},
      {"/list_project_fields", R"({"organization": "acme", "project_number": 3, "per_page": 0})"},
      {"/list_project_items", R"({"organization": "acme", "number": 3, "page": 0})"},
      {"/list_project_items",
       R"({"organization": "acme", "number": 3, "created_at_from": "last tuesday"})"},
      {"/list_project_items", R"({"organization": "acme"})"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.path, c.body);
    EXPECT_EQ(answer.status, 422) << c.path << " " << c.body << " " << json::serialize(answer.body);
  }
  // One check after the loop covers all the rows, since the request log is not cleared between
  // them.
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(GithubProjectRoutesTest, FieldUpdatesReachGithubAsSentAndTheItemStaysCached) {
  const std::string item_path = "/orgs/acme/projectsV2/3/items/18";
  fake_.reply("GET", item_path, json_reply(200, {{"id", 18}, {"archived_at", nullptr}}));
  const char* get = R"({"organization": "acme", "project_number": 3, "item_id": 18})";
  // This read also fills the cache that the second half of the test depends on.
  const auto first = call("/get_project_item", get);
  ASSERT_EQ(first.status, 200) << json::serialize(first.body);
  EXPECT_EQ(first.data(), js(R"({"id": 18, "archived_at": null})"));

  fake_.reply("PATCH", item_path, json_reply(200, {{"id", 18}, {"updatedAt", "2025-01-02"}}));
  const auto updated = call("/update_project_item", R"({"organization": "acme",
      "project_number": 3, "item_id": 18, "fields": [{"id": 5, "value": null},
      {"id": 7, "value": 3.5}, {"id": 9, "value": "Done"}, {"id": 5, "value": 2}]})");
  ASSERT_EQ(updated.status, 200) << json::serialize(updated.body);
  // GitHub's updatedAt comes back as updated_at: member names in the answer are turned into snake
  // case.
  EXPECT_EQ(updated.data(), js(R"({"id": 18, "updated_at": "2025-01-02"})"));
  // The earlier GET is still in the log, so the PATCH is the last entry rather than the only one.
  const auto patch = fake_.requests().back();
  EXPECT_EQ(patch.method, "PATCH");
  // In order, nothing merged or converted; a null clears the field.
  EXPECT_EQ(patch.json(), js(R"({"fields": [{"id": 5, "value": null}, {"id": 7, "value": 3.5},
                                            {"id": 9, "value": "Done"}, {"id": 5, "value": 2}]})"));

  // The update leaves the cached copy alone; force_new reads GitHub again.
  fake_.clear();
  // Still equal to the answer from before the update, and the empty log shows that it came from
  // the cache.
  EXPECT_EQ(call("/get_project_item", get).data(), first.data());
  EXPECT_EQ(sent(), std::vector<std::string>{});
  // archived_at now holds a date instead of null, so a fresh read can be told apart from the
  // cached copy.
  fake_.reply("GET", item_path, json_reply(200, {{"id", 18}, {"archived_at", "2025-01-03"}}));
  const auto fresh = call("/get_project_item", R"({"organization": "acme", "project_number": 3,
                                                   "item_id": 18, "force_new": true})");
  EXPECT_EQ(fresh.data(), js(R"({"id": 18, "archived_at": "2025-01-03"})"));
  EXPECT_EQ(sent(), std::vector<std::string>{"GET " + item_path});
}

TEST_F(GithubProjectRoutesTest, ProjectsAreNumberedDescendingUnlessTheBodyOrdersThem) {
  // Numbers fall while titles rise, so ordering by title ascending gives 5, 2, 1, the same as
  // ordering by number descending. The rows that flip a single setting expect 1, 2, 5 and show
  // that it took effect.
  fake_.reply(
      "GET", "/orgs/acme/projectsV2",
      json_reply(200, json::array{project(5, "Alpha"), project(2, "beta"), project(1, "gamma")}));
  // A null order_by or direction behaves like a missing one. In the last row the sorted list 5, 2,
  // 1 is cut into pages of two, so page 2 holds just project 1 and total_page is 2. A null meta
  // means that the row does not check it.
  const struct {
    const char* body;
    std::vector<std::int64_t> numbers;
    const char* meta;
  } cases[] = {
      {R"({"organization": "acme"})",
       {5, 2, 1},
       R"({"page":1,"limit":30,"total":3,"total_page":1,"has_next":false,"has_prev":false})"},
      {R"({"organization": "acme", "order_by": null, "direction": null})", {5, 2, 1}, nullptr},
      {R"({"organization": "acme", "direction": "asc"})", {1, 2, 5}, nullptr},
      {R"({"organization": "acme", "order_by": "title", "direction": "asc"})", {5, 2, 1}, nullptr},
      {R"({"organization": "acme", "order_by": "title"})", {1, 2, 5}, nullptr},
      {R"({"organization": "acme", "per_page": 2, "page": 2})",
       {1},
       R"({"page":2,"limit":2,"total":3,"total_page":2,"has_next":false,"has_prev":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = call("/list_projects", c.body);
    ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
    std::vector<std::int64_t> numbers;
    for (const auto& p : answer.data().as_array()) numbers.push_back(p.at("number").as_int64());
    EXPECT_EQ(numbers, c.numbers);
    if (c.meta) {
      EXPECT_EQ(answer.body.at("meta"), js(c.meta));
    }
  }
  // The whole list was read once, for the caller, and cached.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /orgs/acme/projectsV2?per_page=100"});
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer gho_proj");

  fake_.clear();
  fake_.reply("GET", "/orgs/acme/projectsV2", json_reply(200, json::array{project(8, "road")}));
  // A search text does go to GitHub, form-encoded with a plus for the space. It is read anew
  // although the unfiltered list of the same organization was cached above.
  const auto searched = call("/list_projects", R"({"organization": "acme", "query": "road map"})");
  ASSERT_EQ(searched.status, 200) << json::serialize(searched.body);
  EXPECT_EQ(searched.data().as_array().size(), 1u);
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /orgs/acme/projectsV2?per_page=100&q=road+map"});
}

TEST_F(GithubProjectRoutesTest, FieldsComeAsOneObjectWithTheirPageInside) {
  const std::string url = fake_.base_url() + "/orgs/acme/projectsV2/3/fields";
  const json::value field = octokit_example("projects-v2-field-text");
  // The paging state comes from the Link header. Its rel="next" URL carries after=C2, which
  // becomes forwards_cursor and makes has_next true. There is no "prev" link, so has_prev stays
  // false even though the request itself started after C1.
  fake_.reply("GET", "/orgs/acme/projectsV2/3/fields",
              json_reply(200, json::array{field, field},
                         {{"Link", "<" + url + "?per_page=2&after=C2>; rel=\"next\""}}));
  const auto answer = call("/list_project_fields", R"({"organization": "acme",
      "project_number": 3, "per_page": 2, "after": "C1"})");
  ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
  // The outer meta stays null because the page object travels inside data, next to the list.
  EXPECT_TRUE(answer.body.at("meta").is_null());
  const json::object& inner = answer.data().as_object();
  EXPECT_EQ(inner.at("data").as_array().size(), 2u);
  // With cursors the overall count is not known from this answer: total is 2, the fields on this
  // page, and total_page is 1 although has_next is true.
  EXPECT_EQ(inner.at("meta"), js(R"({"page": 1, "limit": 2, "total": 2, "total_page": 1,
      "has_next": true, "has_prev": false, "forwards_cursor": "C2", "backwards_cursor": null})"));
  EXPECT_EQ(sent(),
            std::vector<std::string>{"GET /orgs/acme/projectsV2/3/fields?per_page=2&after=C1"});

  // Defaults: every member of the inner page object is still there.
  fake_.reply("GET", "/orgs/acme/projectsV2/4/fields", json_reply(200, json::array()));
  const auto empty = call("/list_project_fields", R"({"organization": "acme",
                                                      "project_number": 4})");
  ASSERT_EQ(empty.status, 200) << json::serialize(empty.body);
  // With no body limit and no Link header, limit falls back to 30, and total_page is 1 rather than
  // 0 for an empty list.
  EXPECT_EQ(empty.data().at("meta"), js(R"({"page": 1, "limit": 30, "total": 0, "total_page": 1,
      "has_next": false, "has_prev": false, "forwards_cursor": null, "backwards_cursor": null})"));
}

// Builds one project item as the GraphQL API returns it, with its status held as a field value.
// The index is pasted after "2024-05-0", so it must be a single digit from 1 to 9: item 3 is
// created at 2024-05-03T10:00:00Z.
json::object item_node(int i, const char* type, const char* status) {
  return {
      {"id", "PVTI_" + std::to_string(i)},
      {"type", type},
      {"createdAt", "2024-05-0" + std::to_string(i) + "T10:00:00Z"},
      {"updatedAt", "2024-06-01T10:00:00Z"},
      {"fieldValues",
       {{"nodes", json::array{json::object{
                      {"field", {{"name", "Status"}}}, {"name", status}, {"optionId", "opt"}}}}}},
      {"content", {{"title", "Item " + std::to_string(i)}, {"number", i}}}};
}

TEST_F(GithubProjectRoutesTest, ItemsArePagedFilteredOrSummarisedFromOneCollection) {
  // Two issues in progress and one finished pull request. A filter by type, a filter by status and
  // the summary therefore each give a different count to check.
  json::array nodes{item_node(1, "ISSUE", "In Progress"), item_node(2, "PULL_REQUEST", "Done"),
                    item_node(3, "ISSUE", "In Progress")};
  // hasNextPage is false, so a single GraphQL request completes the collection even though an
  // endCursor is present.
  fake_.reply("POST", "/graphql",
              json_reply(200, {{"data",
                                {{"organization",
                                  {{"projectV2",
                                    {{"items",
                                      {{"pageInfo", {{"hasNextPage", false}, {"endCursor", "c1"}}},
                                       {"nodes", nodes}}}}}}}}}}));
  // No worker answers here: the listing is collected inline and answered at once.
  const auto page = call("/list_project_items", R"({"organization": "acme", "number": 3,
                                                   "per_page": 2})");
  ASSERT_EQ(page.status, 200) << json::serialize(page.body);
  ASSERT_EQ(page.data().as_array().size(), 2u);
  EXPECT_EQ(page.data().at(0).at("id"), "PVTI_1");
  // The total of 3 counts the whole collection, not the two items answered, which is why a second
  // page is announced.
  EXPECT_EQ(page.body.at("meta"), js(R"({"page": 1, "limit": 2, "total": 3, "total_page": 2,
                                         "has_next": true, "has_prev": false})"));
  ASSERT_EQ(fake_.requests().size(), 1u);
  const auto query = fake_.requests()[0];
  EXPECT_EQ(query.header("Authorization"), "Bearer gho_proj");
  EXPECT_EQ(query.json().at("variables").at("org"), "acme");
  EXPECT_EQ(query.json().at("variables").at("number"), 3);

  // From the cached collection, whatever `waiting` says.
  fake_.clear();
  // The status filter ignores case: "in progress" matches two items, and with one per page, page 2
  // is the last. A null data or meta means that the row does not check that part.
  const struct {
    const char* body;
    const char* data;
    const char* meta;
  } cases[] = {
      {R"({"organization": "acme", "number": 3, "type": "PULL_REQUEST", "waiting": false})",
       nullptr, R"({"page": 1, "limit": 30, "total": 1, "total_page": 1, "has_next": false,
                    "has_prev": false})"},
      {R"({"organization": "acme", "number": 3, "status": "in progress", "page": 2,
           "per_page": 1, "waiting": null})",
       nullptr, R"({"page": 2, "limit": 1, "total": 2, "total_page": 2, "has_next": false,
                    "has_prev": true})"},
      // The summary's keys are the project's own values, kept as they are.
      {R"({"organization": "acme", "number": 3, "summarize": true})",
       R"({"total_items": 3, "summary_fields": [{"field_name": "Status",
           "summaries": {"In Progress": 2, "Done": 1}}]})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = call("/list_project_items", c.body);
    ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
    if (c.data) {
      EXPECT_EQ(answer.data(), js(c.data));
    }
    if (c.meta) {
      EXPECT_EQ(answer.body.at("meta"), js(c.meta));
    }
  }
  EXPECT_EQ(sent(), std::vector<std::string>{});

  // An empty organization is still a string, so it gets past the record and is refused by the
  // listing with its own message.
  const auto missing = call("/list_project_items", R"({"organization": "", "number": 3})");
  EXPECT_NE(missing.detail().find("Organization and number must be provided"), std::string::npos)
      << json::serialize(missing.body);
  const auto no_choice =
      call("/list_project_items", R"({"organization": "acme", "number": 3, "summarize": null})");
  // A null summarize gives 400, not the 422 of a body refused by its record: the null is let
  // through there and turned down later.
  EXPECT_EQ(no_choice.status, 400) << json::serialize(no_choice.body);
  EXPECT_EQ(no_choice.detail(), "GetItemsFromProjectParameter summarize should be a boolean");
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(GithubProjectRoutesTest, AQueuedListingAnswersThatItIsProcessing) {
  // The inline queue of the fixture has no encryption manager, but this one is given one, with a
  // 32-character key made up for the test.
  auto queue = std::make_shared<BusyQueue>(kivo::taskq::TaskServices{
      host_.cache, nullptr, std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'))});
  kivo::taskq::set_current_queue(queue);
  // The three bodies leave waiting out, set it to false, and set it to true along with a callback
  // URL. The last one shows that a callback wins over waiting: the answer is immediate there too.
  for (const char* body : {R"({"organization": "acme", "number": 3})",
                           R"({"organization": "acme", "number": 3, "waiting": false})",
                           R"({"organization": "acme", "number": 3, "waiting": true,
            "callback_urls": ["https://app.example/items"]})"}) {
    SCOPED_TRACE(body);
    const auto answer = call("/list_project_items", body);
    ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
    EXPECT_EQ(answer.body, js(R"({"data": {"is_processing": true}, "meta": null})"));
  }
  // Each call queued a task of its own, and the assertion makes the index below valid.
  ASSERT_EQ(queue->sent.size(), 3u);
  EXPECT_EQ(queue->sent[2].task, GET_ITEMS_FROM_PROJECT_TASK);
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(GithubProjectRoutesTest, GithubFailuresPassThroughWithTheirStatus) {
  fake_.reply("GET", "/orgs/acme/projectsV2/3/items/18",
              json_reply(404, {{"message", "Not Found"}}));
  EXPECT_EQ(call("/get_project_item", R"({"organization": "acme", "project_number": 3,
                                         "item_id": 18})")
                .status,
            404);
  // GitHub answers 200 here but leaves out the id, which the route needs for its POST.
  fake_.reply("GET", "/repos/acme/web/issues/12", json_reply(200, {{"number", 12}}));
  const auto missing = call("/add_project_item", R"({"organization": "acme", "project_number": 3,
      "repository": "web", "content_number": 12, "content_type": "Issue"})");
  EXPECT_NE(missing.detail().find("Issue or pull request not found"), std::string::npos)
      << json::serialize(missing.body);
  // The lookup is the last request in the log, so nothing was posted to the project after it came
  // back without an id.
  EXPECT_EQ(sent().back(), "GET /repos/acme/web/issues/12");
}

}  // namespace
}  // namespace kivo::github
