// The project item listing: filters, pages and summaries as tables, the collection against the
// stand-in GitHub, and the registered task run on the inline queue with parked credentials.
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::testing::json_reply;
using testing::GithubTest;
using testing::js;

// Defaults describe an ordinary issue created on 1 May and updated on 2 May, so a test names just
// the property it is about. An empty string stands for a missing status or date.
ProjectItem item(std::string id, std::string status = "", std::string type = "ISSUE",
                 std::string created = "2024-05-01T10:00:00Z",
                 std::string updated = "2024-05-02T10:00:00Z") {
  ProjectItem out;
  out.id = std::move(id);
  out.status = std::move(status);
  out.type = std::move(type);
  out.created_at = std::move(created);
  out.updated_at = std::move(updated);
  out.content.title = "c";
  return out;
}

// Keeps the order of the page, so comparing the result checks sorting as well as selection.
std::vector<std::string> ids(const json::value& page_data) {
  std::vector<std::string> out;
  for (const json::value& i : page_data.as_array()) out.emplace_back(i.at("id").as_string());
  return out;
}

// The function under test returns a pair as an array: the items, or their summary, at index 0 and
// the page metadata at index 1.
TEST(GithubProjectItemFilters, FilterInOrderAndCutPages) {
  // The five differ where the filters look: b has a lower-case status and another type, c has no
  // status, d was created later, and e has no creation date.
  const std::vector<ProjectItem> items = {
      item("a", "Todo"), item("b", "todo", "PULL_REQUEST"), item("c", ""),
      item("d", "Done", "DRAFT_ISSUE", "2024-05-03T00:00:00Z"), item("e", "Todo", "ISSUE", "")};
  struct Case {
    const char* name;
    GetItemsFromProjectParameter parameter;
    std::vector<std::string> kept;
  };
  // Starts from a default parameter and applies one change, so a row shows nothing but the filter
  // it sets.
  const auto with = [](auto setter) {
    GetItemsFromProjectParameter p;
    setter(p);
    return p;
  };
  // The date rows agree with comparing the text as it stands. "2024-05-03T00:00:00Z" is longer
  // than "2024-05-03" and so sorts after it: d falls outside that upper bound and inside the same
  // lower bound. The empty date of e sorts before everything, so it passes an upper bound and
  // fails a lower one.
  const Case cases[] = {
      {"no filter", {}, {"a", "b", "c", "d", "e"}},
      {"status any case", with([](auto& p) { p.status = "TODO"; }), {"a", "b", "e"}},
      {"empty status: items without one", with([](auto& p) { p.status = ""; }), {"c"}},
      {"empty type filters nothing",
       with([](auto& p) { p.type_ = ""; }),
       {"a", "b", "c", "d", "e"}},
      {"type any case", with([](auto& p) { p.type_ = "pull_request"; }), {"b"}},
      {"bare upper date excludes that day",
       with([](auto& p) { p.created_at_to = "2024-05-03"; }),
       {"a", "b", "c", "e"}},
      {"bare lower date includes the day",
       with([](auto& p) { p.created_at_from = "2024-05-03"; }),
       {"d"}},
      {"inclusive bounds",
       with([](auto& p) {
         // Both bounds equal the items' own time to the second, so the items stay only if neither
         // end is exclusive.
         p.updated_at_from = "2024-05-02T10:00:00Z";
         p.updated_at_to = "2024-05-02T10:00:00Z";
       }),
       {"a", "b", "c", "d", "e"}},
      {"filters combine",
       with([](auto& p) {
         p.status = "todo";
         // A bare year works as a lower bound. The status leaves a, b and e, and then e drops out
         // for its empty creation date.
         p.created_at_from = "2024";
       }),
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    // Page 1 with room for 30 holds the five items, so paging cannot hide a filtering mistake.
    const json::array result = process_items_from_project_request(items, c.parameter, 1, 30);
    EXPECT_EQ(ids(result[0]), c.kept) << c.name;
  }

  std::vector<ProjectItem> many;
  // The ids run from 1 to 45, so an id tells the item's position.
  for (int i = 1; i <= 45; ++i) many.push_back(item(std::to_string(i)));
  struct Page {
    std::int64_t page, per_page;
    std::size_t size;
    const char* meta;
  } pages[] = {
      {2, 20, 20,
       R"({"page":2,"limit":20,"total":45,"total_page":3,"has_next":true,"has_prev":true})"},
      {4, 20, 0,
       R"({"page":4,"limit":20,"total":45,"total_page":3,"has_next":false,"has_prev":true})"},
  };
  // 45 items at 20 a page make 3 pages. Page 4 lies past the end and gives an empty list, not an
  // error, with has_prev still true.
  for (const Page& p : pages) {
    const json::array result = process_items_from_project_request(many, {}, p.page, p.per_page);
    EXPECT_EQ(result[0].as_array().size(), p.size);
    EXPECT_EQ(json::serialize(result[1]), p.meta);
  }
  // Page 2 skips (2 - 1) * 20 = 20 items, so it opens with the 21st.
  EXPECT_EQ(process_items_from_project_request(many, {}, 2, 20)[0].at(0).at("id"), "21");
  GetItemsFromProjectParameter none;
  // No item has this status. Zero matches must give zero pages, not one empty page.
  none.status = "nothing";
  EXPECT_EQ(json::serialize(process_items_from_project_request(many, none, 1, 30)[1]),
            R"({"page":1,"limit":30,"total":0,"total_page":0,"has_next":false,"has_prev":false})");
  GetItemsFromProjectParameter summary;
  summary.summarize = true;
  // Page 5 would skip 80 of 45 items, yet the summary counts 45: it is made from the filtered list
  // before any page is cut.
  const json::array summarized = process_items_from_project_request(many, summary, 5, 20);
  EXPECT_EQ(summarized[0].at("total_items"), 45);
  EXPECT_EQ(summarized[1].at("page"), 5) << "the metadata still describes the page asked for";
}

TEST(GithubProjectItemFilters, SummariesCountValueTexts) {
  struct Number {
    double value;
    const char* text;
  } numbers[] = {{3, "3"},     {3.0, "3"},   {2.995, "3"}, {2.5, "2.5"},
                 {0.004, "0"}, {-1.0, "-1"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}};
  // A value very close to a whole number is written as that number: 2.995 is 0.005 away and gives
  // "3", 0.004 gives "0". Others, like 0.1, keep their digits. The text is the key under which
  // summaries count, so it decides which values fall together.
  for (const auto& n : numbers) EXPECT_EQ(summary_number_text(n.value), n.text) << n.value;

  std::vector<ProjectItem> items;
  // The list's size serves as the id, which keeps ids distinct.
  const auto add = [&](std::vector<GQLProjectItemTypedFieldValue> values) {
    ProjectItem i = item(std::to_string(items.size()));
    i.field_values = std::move(values);
    items.push_back(std::move(i));
  };
  const auto text = [](const char* name, std::optional<std::string> v) {
    GQLProjectItemFieldTextValue out;
    out.name = name;
    out.value = std::move(v);
    return GQLProjectItemTypedFieldValue(out);
  };
  const auto option = [](const char* v) {
    GQLProjectItemFieldSingleSelectValue out;
    out.name = "Status";
    out.value = v;
    out.option_id = "o";
    return GQLProjectItemTypedFieldValue(out);
  };
  // Without an argument the field is there but its value is unset, which the summary counts under
  // "None".
  const auto date = [](std::optional<const char*> v) {
    GQLProjectItemFieldDateValue out;
    out.name = "Due";
    if (v) out.value = kivo::datetime::parse_iso8601(*v);
    return GQLProjectItemTypedFieldValue(out);
  };
  const auto number = [](double v) {
    GQLProjectItemFieldNumberValue out;
    out.name = "Points";
    out.value = v;
    return GQLProjectItemTypedFieldValue(out);
  };
  // Time and offset do not matter for the count: 23:30 here and 08:00+02:00 in the next item both
  // fall under 2024-11-04. The points 3 and 2.995 likewise share the key "3".
  add({text("Title", "t"), option("Todo"), date("2024-11-04T23:30:00"), number(3)});
  add({text("Description", "d"), option("Done"), date("2024-11-04T08:00:00+02:00"), number(2.995)});
  add({option("Done"), date(std::nullopt), number(2.5)});
  add({option("Todo")});
  // An item without field values adds to total_items and to no field.
  add({});
  const ProjectSummary summary = _summarize_items(items);
  // Fields and values appear in the order they were first met. Title and Description are left out,
  // and a field's counts cover the items that carry it: Due adds up to 3 of 5.
  EXPECT_EQ(json::serialize(summary.to_json()),
            R"({"total_items":5,"summary_fields":[)"
            R"({"field_name":"Status","summaries":{"Todo":2,"Done":2}},)"
            R"({"field_name":"Due","summaries":{"2024-11-04":2,"None":1}},)"
            R"({"field_name":"Points","summaries":{"3":2,"2.5":1}}]})");
  EXPECT_EQ(json::serialize(_summarize_items({}).to_json()),
            R"({"total_items":0,"summary_fields":[]})");
}

TEST(GithubProjectItemParameter, MapFormRoundTrips) {
  // A missing key falls back to the member's default, so an empty map is a valid parameter.
  EXPECT_EQ(GetItemsFromProjectParameter::from_map({}), GetItemsFromProjectParameter{});
  GetItemsFromProjectParameter p;
  p.status = "Todo";
  p.type_ = "ISSUE";
  p.updated_at_to = "2024-12-31T23:59:59Z";
  p.summarize = true;
  p.callback_urls = std::vector<std::string>{"https://x.invalid/cb"};
  const json::object map = p.to_map();
  // Five members were set but eight keys are written, so unset members are in the map too.
  EXPECT_EQ(map.size(), 8u);
  EXPECT_TRUE(map.contains("type_"));
  EXPECT_EQ(GetItemsFromProjectParameter::from_map(map), p);
  // A text where a boolean belongs is refused, not converted.
  EXPECT_THROW(GetItemsFromProjectParameter::from_map(js(R"({"summarize": "yes"})").as_object()),
               std::invalid_argument);
}

// Builds one page of the project query's answer. Ids count up from the given number, so (100, 100)
// holds PVTI_100 to PVTI_199 and joined pages can be checked for gaps. The end cursor may be null.
json::value items_page(int from, int count, bool has_next, json::value end) {
  json::array nodes;
  for (int i = from; i < from + count; ++i)
    nodes.push_back(json::object{{"id", "PVTI_" + std::to_string(i)},
                                 {"type", "ISSUE"},
                                 {"createdAt", "2024-05-01T10:00:00Z"},
                                 {"updatedAt", "2024-05-02T10:00:00Z"},
                                 {"fieldValues", {{"nodes", json::array{}}}},
                                 {"content", {{"title", "t"}}}});
  return json::object{
      {"data",
       {{"organization",
         {{"projectV2",
           {{"items",
             {{"pageInfo", {{"hasNextPage", has_next}, {"endCursor", std::move(end)}}},
              {"nodes", std::move(nodes)}}}}}}}}}};
}

class GithubProjectItemCollection : public GithubTest {
 protected:
  // GoogleTest constructs a fresh fixture for each test, so neither test sees entries left by the
  // other.
  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_memory_cache_service();
};

TEST_F(GithubProjectItemCollection, PagesCachesAndFailsWhole) {
  // The answers are used in the order they are queued, one per request, and the cursor of one page
  // is what the next request has to send.
  github.reply("POST", "/graphql", json_reply(200, items_page(0, 100, true, "c1")));
  github.reply("POST", "/graphql", json_reply(200, items_page(100, 100, true, "c2")));
  github.reply("POST", "/graphql", json_reply(200, items_page(200, 50, false, "c3")));
  const auto items = get_items_from_project_process("org", 7, auth, *cache, "k");
  ASSERT_EQ(items.size(), 250u);
  // 100 + 100 + 50 items, so the last one is numbered 249.
  EXPECT_EQ(items[249].id, "PVTI_249");
  const auto requests = github.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(json::serialize(requests[0].json().at("variables")),
            R"({"org":"org","number":7,"cursor":null})");
  // The third request carries the second page's cursor. The last page says there is no next one,
  // so "c3" is not followed.
  EXPECT_EQ(requests[2].json().at("variables").at("cursor"), "c2");
  // The pages are stored together as one JSON array, not page by page.
  EXPECT_EQ(json::parse(*cache->get("k")).as_array().size(), 250u);

  github.clear();
  // Equality with the first result also shows that the items survive being written to JSON and
  // read back.
  EXPECT_EQ(get_items_from_project_process("org", 7, auth, *cache, "k"), items);
  EXPECT_TRUE(github.requests().empty()) << "served from the item cache";

  // A server error on a later page fails the collection; nothing is cached.
  github.reply("POST", "/graphql", json_reply(200, items_page(0, 100, true, "c1")));
  github.reply("POST", "/graphql", json_reply(404, js(R"({"message": "Not Found"})")));
  // A key of its own, since "k" would be answered from the cache without touching the failing
  // page.
  EXPECT_THROW(get_items_from_project_process("org", 7, auth, *cache, "k2"), GithubStatusError);
  EXPECT_FALSE(cache->get("k2"));

  // A next page without a new cursor is an error, not an endless walk.
  github.clear();
  // One queued answer serves both requests. The first sends no cursor and receives "same", the
  // second sends "same" and receives it again, and that is where the walk stops.
  github.reply("POST", "/graphql", json_reply(200, items_page(0, 1, true, "same")));
  EXPECT_THROW(get_items_from_project_process("org", 7, auth, *cache, "k3"), GithubPayloadError);
  EXPECT_EQ(github.requests().size(), 2u);

  // An empty project is cached as an empty list.
  github.clear();
  // A null end cursor is fine here because no next page is announced.
  github.reply("POST", "/graphql", json_reply(200, items_page(0, 0, false, nullptr)));
  EXPECT_TRUE(get_items_from_project_process("org", 8, auth, *cache, "k4").empty());
  // "[]" is an entry, distinct from having none, which is what a failed collection leaves.
  EXPECT_EQ(*cache->get("k4"), "[]");
}

TEST_F(GithubProjectItemCollection, TaskRunsWithParkedCredentials) {
  register_github_tasks();
  // The queue must get this same object, because the token parked below can be decrypted only with
  // its key.
  auto encryption = std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'));
  kivo::taskq::InlineTaskQueue queue(kivo::taskq::TaskServices{cache, nullptr, encryption});
  // The task receives the entry's name, "auth", among its arguments and not the token itself.
  cache->set("auth", kivo::common::serialize_cache_data(encryption->encrypt("gh-token")), 900);
  github.reply("POST", "/graphql", json_reply(200, items_page(0, 3, false, nullptr)));
  GetItemsFromProjectParameter parameter;
  parameter.summarize = false;
  // The arguments are positional: organization, project number, credentials key, item cache key,
  // filters, page, page size. Page 1 of size 2 explains why two of the three items come back while
  // the total stays 3.
  const json::value result =
      queue
          .apply(kivo::taskq::Task(GET_ITEMS_FROM_PROJECT_TASK),
                 json::array{"org", 7, "auth", "items", parameter.to_map(), 1, 2})
          .get();
  EXPECT_EQ(result.at(0).as_array().size(), 2u);
  EXPECT_EQ(result.at(1).at("total"), 3);
  // The token appears in the request although no argument held it, so it was read from the cache
  // and decrypted.
  EXPECT_EQ(github.requests().at(0).header("Authorization"), "Bearer gh-token");

  // "expired" names no cache entry. The error has to come out of get() with its own type, since
  // the status code is read from it.
  try {
    queue
        .apply(kivo::taskq::Task(GET_ITEMS_FROM_PROJECT_TASK),
               json::array{"org", 7, "expired", "items2", parameter.to_map(), 1, 2})
        .get();
    ADD_FAILURE() << "missing credentials must fail the task";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 500);
  }
  // The failed run leaves nothing under its item key, so a later run cannot mistake the failure
  // for an empty project.
  EXPECT_FALSE(cache->get("items2"));
}

}  // namespace
}  // namespace kivo::github
