// The issue and pull-request searches: keys, cached records, result records, filters, the
// joins, and the fetch tasks against the stand-in GitHub.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "kivo_server_plugins/github/tasks/search_issues_task.h"
#include "kivo_server_plugins/github/tasks/search_pull_requests_task.h"
#include "kivo_server_plugins/github/tasks/search_support.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using testing::js;

// Gives a date parameter the same JSON form that the search code uses, so keys and windows built
// from it match. A bare day such as 2024-01-01 is accepted too.
json::value at(const char* iso) {
  return search::datetime_value(kivo::datetime::parse_iso8601(iso));
}

// Captures one named logger's lines ("<level> <text>") while alive.
class LogCapture {
 public:
  // An existing logger of this name is dropped first, because register_logger throws on a
  // duplicate. Code that looks the name up afterwards writes here. The trace level lets lines of
  // every level through, and the pattern yields lines such as "info Processed 50 PRs so far".
  explicit LogCapture(std::string name) : name_(std::move(name)) {
    spdlog::drop(name_);
    auto logger = std::make_shared<spdlog::logger>(
        name_, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  // The sink holds a reference to out_, so the registry must let go of the logger before the
  // stream is destroyed.
  ~LogCapture() { spdlog::drop(name_); }
  std::string text() const { return out_.str(); }

 private:
  std::string name_;
  std::ostringstream out_;
};

// A cache key is built from the caller's digest, the repository and the text of the parameters
// that shape the GitHub listing. Parameters applied after fetching must not change the key, or
// equal listings would be fetched and stored twice.
TEST(GithubSearchKeys, DigestTextsAndWhatMakesAnotherEntry) {
  using issue_search::create_search_issue_key;
  using issue_search::fetch_parameters_text;
  // The caller's sort and direction are overwritten in place, so "updated" and "desc" become
  // "created" and "asc" while the member order stays.
  EXPECT_EQ(fetch_parameters_text(
                json::object{{"state", "all"}, {"sort", "updated"}, {"direction", "desc"}}),
            R"({"state": "all", "sort": "created", "direction": "asc"})");
  EXPECT_EQ(fetch_parameters_text(json::object{{"since", at("2024-01-01T00:00:00")},
                                               {"until", at("2024-02-01T00:00:00")},
                                               {"state", "open"},
                                               {"labels", json::array{"bug", "caf\xc3\xa9"}}}),
            R"({"since": "2024-01-01 00:00:00", "state": "open", "labels": ["bug", "caf\u00e9"], )"
            R"("sort": "created", "direction": "asc"})")
      << "until dropped, sort and direction appended";
  // A fraction is written with six digits, .5 becoming .500000, and the offset is kept instead of
  // converting the time to UTC.
  EXPECT_EQ(
      fetch_parameters_text(json::object{{"since", at("2024-01-01T10:00:00.5+02:00")}}),
      R"({"since": "2024-01-01 10:00:00.500000+02:00", "sort": "created", "direction": "asc"})");

  const json::object base{{"state", "all"}, {"sort", "updated"}, {"direction", "desc"}};
  const std::string key = create_search_issue_key("d", "o/r", base);
  struct Case {
    const char* name;
    json::object parameters;
    // Whether these parameters must give the same key as base.
    bool same;
  } cases[] = {
      {"until differs",
       {{"until", at("2024-01-01")}, {"state", "all"}, {"sort", "updated"}, {"direction", "desc"}},
       true},
      {"sort and direction differ",
       {{"state", "all"}, {"sort", "comments"}, {"direction", "asc"}},
       true},
      {"since differs",
       {{"since", at("2024-01-01")}, {"state", "all"}, {"sort", "updated"}, {"direction", "desc"}},
       false},
      {"state differs", {{"state", "open"}, {"sort", "updated"}, {"direction", "desc"}}, false},
      {"creator set",
       {{"state", "all"}, {"creator", "a"}, {"sort", "updated"}, {"direction", "desc"}},
       false},
      {"member order differs",
       {{"sort", "updated"}, {"state", "all"}, {"direction", "desc"}},
       false},
  };
  // The until date and the caller's sorting leave the key alone, since neither reaches the fetch
  // text. Member order counts, because the text follows insertion order: state before sort and
  // sort before state are two entries.
  for (const auto& c : cases)
    EXPECT_EQ(create_search_issue_key("d", "o/r", c.parameters) == key, c.same) << c.name;
  // The digest is part of the key, so one caller's cached issues are not served to another, who
  // may see different repositories.
  EXPECT_NE(create_search_issue_key("other", "o/r", base), key) << "another caller";
  json::object caller = base;
  // The result is discarded on purpose: the call works on a copy, and only the argument is
  // examined afterwards.
  issue_search::_get_fetch_repo_parameters(caller);
  EXPECT_EQ(caller, base) << "the caller's map is unchanged";
  EXPECT_EQ(json::serialize(issue_search::_get_fetch_repo_parameters(json::object{})),
            R"({"sort":"created","direction":"asc"})");

  using pull_request_search::create_search_pull_request_key;
  // Pull requests put direction and sort first and replace the caller's values, here "asc" and
  // "popularity", with "desc" and "created".
  EXPECT_EQ(pull_request_search::fetch_parameters_text(
                json::object{{"state", "all"}, {"sort", "popularity"}, {"direction", "asc"}}),
            R"({"direction": "desc", "sort": "created", "state": "all"})");
  // A merged filter of either value switches the sort to "updated". The early stop in
  // _filter_pull_request relies on that order. Merged itself is left out of the text.
  EXPECT_EQ(pull_request_search::fetch_parameters_text(json::object{{"merged", false}}),
            R"({"direction": "desc", "sort": "updated"})");
  // A null state counts as not given and leaves no trace in the text.
  EXPECT_EQ(pull_request_search::fetch_parameters_text(json::object{{"state", nullptr}}),
            R"({"direction": "desc", "sort": "created"})");
  const json::object pr{{"state", "open"}};
  const std::string pr_key = create_search_pull_request_key("d", "o/r", pr);
  // These four filters are applied to the fetched records, so searches that differ in them share
  // one entry.
  EXPECT_EQ(create_search_pull_request_key("d", "o/r",
                                           json::object{{"since", "2024-01-01"},
                                                        {"author", "a"},
                                                        {"labels", json::array{"x"}},
                                                        {"draft", true},
                                                        {"state", "open"}}),
            pr_key);
  EXPECT_NE(create_search_pull_request_key("d", "o/r", json::object{{"state", "closed"}}), pr_key);
  // Merged is also a filter on records, yet it changes the key, because the listing is then sorted
  // by "updated" instead of "created".
  EXPECT_NE(
      create_search_pull_request_key("d", "o/r", json::object{{"state", "open"}, {"merged", true}}),
      pr_key);
  EXPECT_EQ(pull_request_field_from("author"), PullRequestFields::AUTHOR);
  EXPECT_EQ(pr_order_by_from("long-running"), PrOrderBy::LONG_RUNNING);
  // The accepted text has a hyphen; the underscore form gives no value instead of an error.
  EXPECT_EQ(pr_order_by_from("long_running"), std::nullopt);
}

TEST(GithubSearchRecords, CachedRecordsOfRawItems) {
  // The raw item carries traps: both url and html_url, a label without a name, and a repository
  // that differs from the one passed in.
  const json::object raw = js(R"({"number": 7, "title": "T", "user": {"login": "al"},
    "body": null, "state": "open", "html_url": "https://github.invalid/o/r/7",
    "url": "https://api.invalid/7", "labels": [{"name": "bug"}, {"name": "ui"}, {}],
    "milestone": {"title": "v1"}, "comments": 2, "assignee": null, "assignees": [],
    "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-02T00:00:00Z",
    "merged_at": null, "repository": {"full_name": "x/y"}})")
                               .as_object();
  // The record takes html_url as its url and the argument "o/r" as its repository, not "x/y". The
  // nameless label stays as null, so the list keeps its length of three.
  EXPECT_EQ(json::serialize(issue_search::_extract_cacheable_issue_fields(raw, "o/r")),
            R"({"repository":"o/r","number":7,"title":"T","creator":"al","body":null,)"
            R"("state":"open","url":"https://github.invalid/o/r/7","labels":["bug","ui",null],)"
            R"("milestone":"v1","comments":2,"assignee":null,"assignees":[],)"
            R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})");
  // The same item gives author instead of creator, adds merged_at and draft, and leaves out
  // comments. Draft is false although the item has none.
  EXPECT_EQ(json::serialize(pull_request_search::_extract_cacheable_pr_fields(raw, "o/r")),
            R"({"repository":"o/r","number":7,"title":"T","author":"al","body":null,)"
            R"("state":"open","draft":false,"url":"https://github.invalid/o/r/7",)"
            R"("labels":["bug","ui",null],"milestone":"v1","assignee":null,"assignees":[],)"
            R"("created_at":"2024-01-01T00:00:00Z","merged_at":null,)"
            R"("updated_at":"2024-01-02T00:00:00Z"})");

  struct Case {
    const char* raw;
    const char* member;
    const char* issue;  // nullptr: the reduction fails
    const char* pr;
  } cases[] = {
      {R"({"user": null})", "creator", "null", nullptr},
      {R"({"user": null})", "author", nullptr, "null"},  // a deleted account
      {R"({})", "author", nullptr, "null"},
      {R"({"user": {}})", "creator", "null", nullptr},
      {R"({"milestone": {}})", "milestone", "null", "null"},
      {R"({"milestone": null})", "milestone", "null", "null"},
      {R"({})", "labels", "[]", "[]"},
      {R"({})", "assignees", "[]", "[]"},
      {R"({"assignee": {"login": "b"}})", "assignee", "\"b\"", "\"b\""},
      {R"({"draft": true})", "draft", nullptr, "true"},
  };
  // A null expectation skips that reduction, because the member belongs to the other kind of
  // record: creator is for issues, author and draft are for pull requests.
  for (const auto& c : cases) {
    const json::object item = js(c.raw).as_object();
    if (c.issue) {
      EXPECT_EQ(
          json::serialize(issue_search::_extract_cacheable_issue_fields(item, "o/r").at(c.member)),
          c.issue)
          << c.raw;
    }
    if (c.pr) {
      EXPECT_EQ(json::serialize(
                    pull_request_search::_extract_cacheable_pr_fields(item, "o/r").at(c.member)),
                c.pr)
          << c.raw;
    }
  }
  // Missing or null members are tolerated above, but a member of the wrong type must throw, so a
  // malformed answer is not stored as if it were a record with empty fields.
  for (const char* bad : {R"({"labels": "bug"})", R"({"labels": ["bug"]})",
                          R"({"milestone": "v1"})", R"({"user": "al"})"}) {
    EXPECT_ANY_THROW(issue_search::_extract_cacheable_issue_fields(js(bad).as_object(), "o/r"))
        << bad;
    EXPECT_ANY_THROW(pull_request_search::_extract_cacheable_pr_fields(js(bad).as_object(), "o/r"))
        << bad;
  }
  // What is read back from the cache must equal what was stored, nulls and lists included, or a
  // cached run would answer differently from a fresh one.
  const json::object record = issue_search::_extract_cacheable_issue_fields(raw, "o/r");
  EXPECT_EQ(
      kivo::common::deserialize_cache_data(kivo::common::serialize_cache_data(json::value(record))),
      json::value(record));
}

TEST(GithubSearchRecords, ResultRecordsTakeTheRequestedFields) {
  const json::object issue = js(R"({"number": 12, "title": "T", "creator": "al"})").as_object();
  // Details are keyed by the item number written as text, so number 12 finds "12". A null entry
  // stands for an item that has no project data.
  const json::object details =
      js(R"({"12": {"project_items": [], "projects": []}, "13": null})").as_object();
  using issue_search::_extract_issue_data;
  using pull_request_search::_extract_pr_data;
  // One record and one details map go through both extractors, so each row shows where issues and
  // pull requests differ.
  struct Case {
    std::vector<std::string> fields;
    const char* issue;
    const char* pr;
  } cases[] = {
      {{}, "{}", "{}"},
      {{"title", "number", "title"},
       R"({"title":"T","number":12})",
       R"({"title":"T","number":12})"},
      {{"nope", "creator", "author"},
       R"({"nope":null,"creator":"al","author":null})",
       R"({"author":null})"},
      {{"body"}, R"({"body":null})", R"({"body":null})"},
      {{"project_details"},
       R"({"project_details":{"project_items":[],"projects":[]}})",
       R"({"project_details":{"project_items":[],"projects":[]}})"},
  };
  // Fields appear in the order of the request, and a repeated one keeps its first place. An
  // unknown name becomes null in an issue but is dropped from a pull request, so "nope" and
  // "creator" vanish there while the known but missing "author" stays as null.
  for (const auto& c : cases) {
    EXPECT_EQ(json::serialize(_extract_issue_data(issue, details, c.fields)), c.issue);
    EXPECT_EQ(json::serialize(_extract_pr_data(issue, details, c.fields)), c.pr);
  }
  const json::object thirteen = js(R"({"number": 13})").as_object();
  // A null entry under "13" and, in the next check, a details map without the number give the same
  // null.
  EXPECT_EQ(_extract_issue_data(thirteen, details, {"project_details"}).at("project_details"),
            nullptr);
  EXPECT_EQ(_extract_issue_data(issue, {}, {"project_details"}).at("project_details"), nullptr);
}

TEST(GithubSearchRecords, ResultStorageHoldsWhatItIsGivenAcrossChunksAndReuse) {
  // Small and large blocks, many chunks' worth, built twice so the second reuses given-back
  // chunks; each copy reads back equal to the same value in the default storage.
  json::array plain;
  // Titles run from 0 to 39 characters and labels hold 30 more, so blocks of many sizes are mixed
  // within one value.
  for (int i = 0; i < 3000; ++i)
    plain.push_back(json::object{{"number", i},
                                 {"title", std::string(static_cast<std::size_t>(i % 40), 'x')},
                                 {"labels", json::array{"bug", std::string(30, 'l')}},
                                 {"ratio", i / 7.0}});
  plain.push_back(json::string(std::string(40000, 'b')));  // beyond the chunk's small blocks
  const std::string expected = json::serialize(plain);
  for (int round = 0; round < 2; ++round) {
    // Copying with an explicit storage rebuilds the whole tree in it. The copy is destroyed at the
    // end of each round, which is what gives its chunks back before the second one.
    json::value copy(plain, search::result_storage());
    EXPECT_EQ(json::serialize(copy), expected) << round;
    // A copied array must still be able to grow in its storage after the first fill, as it does
    // when more records are appended.
    copy.as_array().emplace_back(json::object{{"late", std::string(100, 'z')}});
    EXPECT_EQ(copy.as_array().back().at("late").as_string().size(), 100u);
  }
}

// Each case is one record and one set of filters, and a record passes when no given filter refuses
// it. With merged true the date window looks at merged_at, otherwise at created_at.
TEST(GithubPullRequestFilters, Validators) {
  const auto pr = [](const char* text) { return js(text).as_object(); };
  struct Case {
    const char* name;
    const char* record;
    const char* filters;
    bool passes;
  } cases[] = {
      {"no filters", R"({})", R"({})", true},
      {"only listing members", R"({})", R"({"state": "all", "sort": "created"})", true},
      {"merged keeps merged", R"({"merged_at": "2024-03-05T00:00:00Z"})", R"({"merged": true})",
       true},
      {"merged refuses unmerged", R"({"merged_at": null})", R"({"merged": true})", false},
      {"unmerged refuses merged", R"({"merged_at": "2024-03-05T00:00:00Z"})",
       R"({"merged": false})", false},
      {"draft false, none given", R"({})", R"({"draft": false})", true},
      {"draft true, none given", R"({})", R"({"draft": true})", false},
      {"author any case", R"({"author": "octocat"})", R"({"author": "Octocat"})", true},
      {"author whole text", R"({"author": "octocat2"})", R"({"author": "Octocat"})", false},
      {"author missing", R"({})", R"({"author": "Octocat"})", false},
      {"author Unicode case", R"({"author": "ÉMILE"})", R"({"author": "émile"})", true},
      {"one label matches", R"({"labels": ["urgent"]})", R"({"labels": ["URGENT", "docs"]})", true},
      {"no label matches", R"({"labels": ["enhancement"]})", R"({"labels": ["URGENT", "docs"]})",
       false},
      {"no labels", R"({})", R"({"labels": ["docs"]})", false},
      {"empty label filter", R"({"labels": ["docs"]})", R"({"labels": []})", false},
      {"merge time on the until day", R"({"merged_at": "2024-03-31T23:59:59Z"})",
       R"({"merged": true, "since": "2024-03-01", "until": "2024-03-31"})", true},
      {"merge time after the until day", R"({"merged_at": "2024-04-01T00:00:00Z"})",
       R"({"merged": true, "since": "2024-03-01", "until": "2024-03-31"})", false},
      {"merge time at since", R"({"merged_at": "2024-03-01T00:00:00Z"})",
       R"({"merged": true, "since": "2024-03-01", "until": "2024-03-31"})", true},
      {"unmerged windows creation", R"({"created_at": "2024-02-01T00:00:00Z"})",
       R"({"merged": false, "since": "2024-03-01"})", false},
      {"created after until", R"({"created_at": "2024-04-01T00:00:00Z"})",
       R"({"until": "2024-03-31"})", false},
      {"no creation time", R"({})", R"({"until": "2024-03-31"})", false},
      {"bad day text", R"({"created_at": "2024-03-05T00:00:00Z"})", R"({"since": "03/01/2024"})",
       false},
  };
  // Capturing starts before the loop, because the cases themselves cause the two warnings that are
  // checked after it.
  LogCapture log("kivo_server_plugins.github.tasks.search_pull_requests_task");
  for (const auto& c : cases) {
    const json::object filters = pr(c.filters);
    // Both window ends are whole days and inclusive: with until 2024-03-31, a merge at 23:59:59
    // that day passes and one at midnight on 1 April does not. A missing draft counts as false,
    // names and labels are compared without case, and an empty label list refuses a labelled
    // record.
    EXPECT_EQ(pull_request_search::_is_pr_valid(pr(c.record), &filters), c.passes) << c.name;
  }
  // A null pointer means no filters at all and lets even an empty record through.
  EXPECT_TRUE(pull_request_search::_is_pr_valid(pr("{}"), nullptr));
  // This line comes from the record without created_at. An absent date is written as None, and an
  // absent merged filter as False.
  EXPECT_NE(log.text().find("warning Date parsing failed. Raw date: None, Merged filter: False"),
            std::string::npos)
      << log.text();
  // The unreadable since text "03/01/2024" refuses the record and leaves this warning; the error
  // doesn't escape to the caller.
  EXPECT_NE(log.text().find("warning Unexpected error in date validation: "), std::string::npos);
}

// With merged true the pulls arrive newest update first. A merge also updates a pull request, so
// one last updated before the since day can't have been merged inside the window, nor can those
// after it.
TEST(GithubPullRequestFilters, LoopStopsEarlyUnderMergedAndNeedsSince) {
  // Number 4 would pass the filters by itself, but it stands behind number 3, whose update is one
  // second before 1 March. Its absence from the result shows that the loop stopped instead of
  // skipping.
  const json::array pulls = js(R"([
    {"number": 1, "merged_at": "2024-03-05T00:00:00Z", "updated_at": "2024-03-06T00:00:00Z"},
    {"number": 2, "merged_at": "2024-03-01T00:00:00Z", "updated_at": "2024-03-01T00:00:00Z"},
    {"number": 3, "merged_at": "2024-03-01T00:00:00Z", "updated_at": "2024-02-29T23:59:59Z"},
    {"number": 4, "merged_at": "2024-03-02T00:00:00Z", "updated_at": "2024-03-02T00:00:00Z"}])")
                                .as_array();
  const auto numbers = [](const json::array& records) {
    std::string out;
    for (const json::value& r : records) out += json::serialize(r.at("number")) + " ";
    return out;
  };
  // Number 2 was updated exactly at the start of the since day and is kept. The null author counts
  // as no author filter.
  EXPECT_EQ(numbers(pull_request_search::_filter_pull_request(
                pulls, {"number"}, {},
                json::object{{"merged", true}, {"since", "2024-03-01"}, {"author", nullptr}})),
            "1 2 ")
      << "stops at the first updated before the since day";
  EXPECT_EQ(numbers(pull_request_search::_filter_pull_request(pulls, {"number"}, {},
                                                              json::object{{"merged", nullptr}})),
            "1 2 3 4 ")
      << "a null merged is absent";
  // The list is empty, so the error has to come from a check made before the loop. It applies to
  // merged false as well as true.
  for (const bool merged : {true, false}) {
    try {
      pull_request_search::_filter_pull_request({}, {"number"}, {},
                                                json::object{{"merged", merged}});
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Merged filter requires a 'since' date");
    }
  }
  LogCapture log("kivo_server_plugins.github.tasks.search_pull_requests_task");
  json::array many;
  // Progress is logged after every fiftieth pull request, so 120 of them give two lines and none
  // for the last twenty. The text is compared whole, which also rules out other messages.
  for (int i = 0; i < 120; ++i) many.push_back(json::object{{"number", i}});
  pull_request_search::_filter_pull_request(many, {"number"}, {}, {});
  EXPECT_EQ(log.text(), "info Processed 50 PRs so far\ninfo Processed 100 PRs so far\n");
}

// Builds what a fetch task returns and a join reads, in the order repository, records, details,
// error. The details are the last parameter here but the third element of the array. An error of
// null or an empty string means that the fetch succeeded.
json::array entry(const char* repository, json::array records, const json::value& error,
                  json::object details = {}) {
  return json::array{repository, std::move(records), std::move(details), error};
}

// Runs the fetch and join tasks in this process on an inline queue, with a memory cache in place
// of Redis. The cache and the encryption manager are shared by the tests and the tasks, so a test
// can plant credentials and inspect what a task stored.
class GithubSearchTasks : public testing::GithubTest {
 protected:
  void SetUp() override {
    GithubTest::SetUp();
    register_github_tasks();
    kivo::common::callback::CallbackSettings settings;
    // Replaces waiting in the callback code with nothing, so no test is slowed by it.
    settings.sleep = [](std::chrono::duration<double>) {};
    kivo::common::callback::set_callback_settings(settings);
    // The fetch tasks are given the cache key "auth", not a token. They have to read this entry
    // and decrypt it, which the Authorization check in the issue fetch test confirms.
    cache->set("auth", kivo::common::serialize_cache_data(encryption->encrypt("gh-token")), 3600);
  }
  // The settings are global to the process, so the ones with the empty sleep are replaced by those
  // from the environment before the next test.
  void TearDown() override {
    kivo::common::callback::set_callback_settings(
        kivo::common::callback::CallbackSettings::from_env());
    GithubTest::TearDown();
  }
  // Runs one task to its end and returns its value. An error thrown inside the task comes out of
  // get() with its type kept, and several tests catch it that way.
  json::value run(const char* task, json::array args, json::object kwargs = {}) {
    return queue.apply(kivo::taskq::Task(task), std::move(args), std::move(kwargs)).get();
  }
  json::object fetch_kwargs(const char* repository, json::object parameters, bool details = false) {
    return json::object{{"auth_key", "auth"},
                        {"encrypted_token", digest},
                        {"repository", repository},
                        {"parameters", std::move(parameters)},
                        {"query_project_details", details}};
  }
  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_memory_cache_service();
  std::shared_ptr<kivo_core::EncryptionManager> encryption =
      std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'));
  kivo::taskq::TaskDefaults defaults;
  // The members are initialized in the order of their declaration, so the cache, the encryption
  // manager and the defaults must stay above the queue that takes them.
  kivo::taskq::InlineTaskQueue queue{kivo::taskq::TaskServices{cache, nullptr, encryption},
                                     defaults};
  std::string digest = token_digest(auth);
};

json::object issue_record(const char* repo, int number, const char* created, const char* creator,
                          const char* assignee = nullptr) {
  // The update time repeats the creation time, so these records cannot tell a sort by one from a
  // sort by the other.
  json::object r{{"repository", repo}, {"number", number},      {"title", "t"},
                 {"creator", creator}, {"created_at", created}, {"updated_at", created}};
  r["assignee"] = assignee ? json::value(assignee) : json::value(nullptr);
  return r;
}

TEST_F(GithubSearchTasks, IssueJoinWindowsSortsCountsAndCuts) {
  // Empty results.
  const json::value empty =
      run(PROCESS_REPO_ISSUES_TASK,
          {json::array{}, json::array{"creator", "number"}, json::object{}, false});
  EXPECT_EQ(json::serialize(empty),
            R"({"data":[],"meta":{"repositories":[],"total":0,"creator_summary":{},)"
            R"("assignee_summary":null,"errors":[]}})");

  json::array a, b;
  // Numbers 1 to 8 are created on 1 to 8 January, odd ones by "al" and even ones by "bo". Number 1
  // is the only one with an assignee and lies before the window used below.
  for (int i = 1; i <= 8; ++i)
    a.push_back(issue_record("o/a", i, ("2024-01-0" + std::to_string(i) + "T00:00:00Z").c_str(),
                             i % 2 ? "al" : "bo", i == 1 ? "cy" : nullptr));
  b.push_back(issue_record("o/b", 1, "2024-01-03T00:00:00Z", "bo"));
  b.push_back(issue_record("o/b", 2, "2024-01-09T00:00:00Z", "bo"));
  // Null and "" both stand for success, so of the three repositories only "o/c" adds to the
  // errors.
  const json::array results{entry("o/a", a, nullptr), entry("o/b", b, ""),
                            entry("o/c", {}, "Not Found")};
  const json::array fields{"repository", "number", "creator", "assignee", "created_at"};
  // Window 2 Jan .. 6 Jan, newest first; o/a's 3 Jan comes before o/b's (stable).
  const json::object parameters{{"since", at("2024-01-02T00:00:00")},
                                {"until", at("2024-01-06T00:00:00")},
                                {"sort", "created"},
                                {"direction", "desc"}};
  // The window keeps five issues of o/a, 2 to 6, and number 1 of o/b, six in all. With the last
  // argument true the data is cut to five, and the oldest, o/a#2, falls off.
  const json::value result = run(PROCESS_REPO_ISSUES_TASK, {results, fields, parameters, true});
  std::string order;
  for (const json::value& r : result.at("data").as_array())
    order +=
        std::string(r.at("repository").as_string()) + "#" + json::serialize(r.at("number")) + " ";
  EXPECT_EQ(order, "o/a#6 o/a#5 o/a#4 o/a#3 o/b#1 ") << "five of six";
  // The total and the summaries are taken before the cut: "bo" has 2, 4 and 6 of o/a and 1 of o/b,
  // which makes four, and "al" has 3 and 5.
  EXPECT_EQ(result.at("meta").at("total"), 6);
  EXPECT_EQ(json::serialize(result.at("meta").at("creator_summary")),
            R"({"bo":{"total_items":4,"repositories":["o/a","o/b"]},)"
            R"("al":{"total_items":2,"repositories":["o/a"]}})");
  // Assignee was requested, so this is an object and not null, but the one assigned issue is
  // outside the window.
  EXPECT_EQ(json::serialize(result.at("meta").at("assignee_summary")), "{}");
  // The list names the repository that failed too, so it shows what was searched and not what was
  // found.
  EXPECT_EQ(json::serialize(result.at("meta").at("repositories")), R"(["o/a","o/b","o/c"])");
  EXPECT_EQ(json::serialize(result.at("meta").at("errors")), R"(["Not Found"])");

  // "comments" sorts by creation; no direction is ascending; without created_at the joined
  // order stays.
  json::array joined{issue_record("o/a", 2, "2024-01-02", "x"),
                     issue_record("o/b", 1, "2024-01-01", "x")};
  issue_search::_sort_search_issues(joined, "comments", std::nullopt);
  EXPECT_EQ(joined[0].at("repository"), "o/b");
  // Records without created_at can't be compared, so the sort leaves them as they are instead of
  // failing, even when "desc" is asked for.
  json::array bare{json::object{{"n", 1}}, json::object{{"n", 2}}};
  issue_search::_sort_search_issues(bare, "created", "desc");
  EXPECT_EQ(bare[0].at("n"), 1);
  // The join needs the four elements that entry() builds. A shorter array is an error and is not
  // read as a repository without records.
  EXPECT_ANY_THROW(run(PROCESS_REPO_ISSUES_TASK, {json::array{json::array{"o/a", json::array{}}},
                                                  fields, json::object{}, false}))
      << "an entry of two values";
}

// Unlike the issue join, this one doesn't sort: the records keep the order in which the fetches
// delivered them.
TEST_F(GithubSearchTasks, PullRequestJoinKeepsFetchOrderAndSummarisesAuthors) {
  const auto pr = [](const char* repo, int number, const char* author) {
    return json::object{{"repository", repo},
                        {"number", number},
                        {"author", author},
                        {"assignee", nullptr},
                        {"created_at", "2024-01-01T00:00:00Z"}};
  };
  // The failed repository comes first, to show that it doesn't stop the ones after it. Number 9
  // has project details, number 3 has a null entry and number 1 has no details at all.
  const json::array results{
      entry("o/x", {}, "boom"),
      entry("o/b", {pr("o/b", 9, "alice"), pr("o/b", 3, "bob")}, nullptr,
            js(R"({"9": {"project_items": [], "projects": []}, "3": null})").as_object()),
      entry("o/a", {pr("o/a", 1, "alice")}, "")};
  const json::value result =
      run(PROCESS_REPO_PULL_REQUESTS_TASK,
          {results, json::array{"number", "author", "repository", "project_details"},
           json::object{{"sort", "created"}, {"direction", "asc"}}, false, nullptr});
  // The order stays 9, 3, 1 although the parameters ask for "created" ascending. A null entry and
  // missing details both come out as null.
  EXPECT_EQ(json::serialize(result.at("data")),
            R"([{"number":9,"author":"alice","repository":"o/b",)"
            R"("project_details":{"project_items":[],"projects":[]}},)"
            R"({"number":3,"author":"bob","repository":"o/b","project_details":null},)"
            R"({"number":1,"author":"alice","repository":"o/a","project_details":null}])");
  // The repositories inside alice's summary are in alphabetical order although o/b was fetched
  // first, while the outer list keeps the fetch order. The assignee summary is null because that
  // field was not requested.
  EXPECT_EQ(json::serialize(result.at("meta")),
            R"({"repositories":["o/x","o/b","o/a"],"total":3,)"
            R"("author_summary":{"alice":{"total_items":2,"repositories":["o/a","o/b"]},)"
            R"("bob":{"total_items":1,"repositories":["o/b"]}},"assignee_summary":null,)"
            R"("errors":["boom"]})");
  // The join passes on the filter's demand for a since date, so the whole task fails instead of
  // returning unfiltered records.
  EXPECT_THROW(run(PROCESS_REPO_PULL_REQUESTS_TASK,
                   {results, json::array{"number"}, json::object{{"merged", true}}, false}),
               std::invalid_argument);
}

TEST_F(GithubSearchTasks, IssueFetchListsCachesAndReportsFailures) {
  github.reply("GET", "/repos/o/r", kivo::testing::json_reply(200, js(R"({"full_name": "o/r"})")));
  // GitHub lists pull requests among the issues. Number 2 has a pull_request member that is null,
  // so its presence has to decide, not its value. Number 3 has no user and must still be kept.
  github.reply("GET", "/repos/o/r/issues", kivo::testing::json_reply(200, js(R"([
    {"number": 1, "title": "a", "user": {"login": "al"}, "html_url": "h1",
     "created_at": "2024-01-01T00:00:00Z"},
    {"number": 2, "title": "pr", "pull_request": null},
    {"number": 3, "title": "c", "user": null, "html_url": "h3"}])")));
  github.reply("POST", "/graphql", kivo::testing::json_reply(200, js(R"({"data": {"repository":
    {"issues": {"nodes": [{"number": 1, "projectItems": {"nodes": []}, "projectsV2": {"nodes": []}}],
     "pageInfo": {"hasNextPage": false, "endCursor": null}}}}})")));
  const json::object parameters{{"since", at("2024-01-01T00:00:00")},
                                {"state", "all"},
                                {"sort", "updated"},
                                {"direction", "desc"},
                                {"labels", json::array{"bug", "ui"}}};
  // The last argument asks for project details too, so this run makes REST calls and a GraphQL
  // call.
  const json::value result =
      run(FETCH_REPO_ISSUES_DATA_TASK, {}, fetch_kwargs("o/r", parameters, true));
  EXPECT_EQ(result.at(0), "o/r");
  ASSERT_EQ(result.at(1).as_array().size(), 2u) << "the pull request is left out";
  EXPECT_EQ(result.at(1).at(1).at("creator"), nullptr);
  // Number 1 has neither project items nor projects, which is stored as null. Number 3 isn't in
  // the GraphQL answer and gets no entry.
  EXPECT_EQ(json::serialize(result.at(2)), R"({"1":null})");
  EXPECT_EQ(result.at(3), nullptr);
  std::string query;
  for (const auto& r : github.requests()) {
    if (r.path == "/repos/o/r/issues") query = r.raw_query;
    // The value planted in encrypted form in SetUp reaches GitHub in the clear on each request,
    // the GraphQL one included.
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer gh-token") << r.path;
  }
  // The since date is sent in UTC form with a Z, the labels are joined by one encoded comma, and
  // the caller's "updated" and "desc" are replaced just as in the key text.
  for (const char* part : {"since=2024-01-01T00:00:00Z", "state=all", "sort=created",
                           "direction=asc", "labels=bug%2Cui"})
    EXPECT_NE(query.find(part), std::string::npos) << part << " in " << query;
  // The entry holds the reduced records, not GitHub's raw items, and is found under the key made
  // from the caller's original parameters.
  EXPECT_EQ(json::serialize(kivo::common::deserialize_cache_data(
                *cache->get(issue_search::create_search_issue_key(digest, "o/r", parameters)))),
            json::serialize(result.at(1)));

  // A second run is served from the cache; another caller's digest has no entry.
  github.clear();
  // Clearing the recorded requests first lets the next check show that this run made none, neither
  // for the list nor for the details.
  EXPECT_EQ(run(FETCH_REPO_ISSUES_DATA_TASK, {}, fetch_kwargs("o/r", parameters, true)), result);
  EXPECT_TRUE(github.requests().empty());
  EXPECT_FALSE(cache->get(issue_search::create_search_issue_key(
      token_digest(kivo::auth::BearerTokenAuthentication("x")), "o/r", parameters)));

  // An unknown repository: its error text, nothing cached. A name without "/" fails the project
  // details on its own.
  LogCapture log("kivo_server_plugins.github.tasks.search_issues_task");
  // A failed listing is a normal result with no records and an error text, so one bad repository
  // doesn't break a chord over several.
  const json::value unknown = run(FETCH_REPO_ISSUES_DATA_TASK, {}, fetch_kwargs("o/gone", {}));
  EXPECT_TRUE(unknown.at(1).as_array().empty());
  EXPECT_TRUE(unknown.at(3).is_string());
  // A stored empty list would hide the repository from later searches until it expired.
  EXPECT_FALSE(cache->get(issue_search::create_search_issue_key(digest, "o/gone", {})));
  EXPECT_NE(log.text().find("error Error retrieving issues for o/gone: "), std::string::npos);
  // The details need an owner and a name, which "plain" can't be split into. That failure is
  // logged separately from the listing's own error, and the task still returns.
  const json::value odd = run(FETCH_REPO_ISSUES_DATA_TASK, {}, fetch_kwargs("plain", {}, true));
  EXPECT_NE(log.text().find("error Error getting project details for plain: "), std::string::npos);
  EXPECT_TRUE(odd.at(3).is_string());

  // Missing credentials: a server fault before any call.
  github.clear();
  // Without the credentials no repository could be fetched, so this is thrown as an error instead
  // of being reported in the fourth element.
  cache->delete_("auth");
  try {
    run(FETCH_REPO_ISSUES_DATA_TASK, {}, fetch_kwargs("o/r", parameters));
    ADD_FAILURE() << "no error";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 500);
  }
  EXPECT_TRUE(github.requests().empty());
}

TEST_F(GithubSearchTasks, IssueFetchCachesNothingOfAShortWalk) {
  // The issue list's next page goes back to page 1; the details' next page has no cursor.
  github.reply("GET", "/repos/o/s", kivo::testing::json_reply(200, js(R"({"full_name": "o/s"})")));
  // The Link header names page 1 as the next page. Following it would never end, so the walk has
  // to notice the repetition.
  github.reply(
      "GET", "/repos/o/s/issues",
      kivo::testing::json_reply(
          200, js(R"([{"number": 1, "title": "a", "html_url": "h1"}])"),
          {{"Link", "<" + github.base_url() + "/repos/o/s/issues?page=1>; rel=\"next\""}}));
  // The details claim another page but give no cursor to ask for it, so this walk can't be
  // completed either.
  github.reply("POST", "/graphql", kivo::testing::json_reply(200, js(R"({"data": {"repository":
    {"issues": {"nodes": [{"number": 1, "projectItems": {"nodes": []}, "projectsV2": {"nodes": []}}],
     "pageInfo": {"hasNextPage": true, "endCursor": null}}}}})")));
  const json::value result = run(FETCH_REPO_ISSUES_DATA_TASK, {}, fetch_kwargs("o/s", {}, true));
  // The issue that was read before the repetition is dropped, so a partial list isn't returned as
  // if it were whole.
  EXPECT_TRUE(result.at(1).as_array().empty());
  EXPECT_EQ(result.at(3), "GitHub list /repos/o/s/issues repeated page 1");
  // Neither the list nor the details may be cached after a broken walk, or later runs would serve
  // the short result as complete.
  EXPECT_FALSE(cache->get(issue_search::create_search_issue_key(digest, "o/s", {})));
  EXPECT_FALSE(cache->get(issue_search::create_search_issue_project_details_key(digest, "o/s")));
  EXPECT_TRUE(result.at(2).as_object().empty());
}

TEST_F(GithubSearchTasks, PullRequestChordEqualsTheInlineRunsAndPostsNothingWithoutUrls) {
  for (const char* repo : {"o/a", "o/b"}) {
    github.reply("GET", std::string("/repos/") + repo,
                 kivo::testing::json_reply(200, json::object{{"full_name", repo}}));
    // Both repositories return the same two pulls, newest update first. Number 2 is merged; number
    // 1 is not and has no user.
    github.reply("GET", std::string("/repos/") + repo + "/pulls",
                 kivo::testing::json_reply(200, js(R"([
      {"number": 2, "user": {"login": "al"}, "draft": false, "created_at": "2024-03-02T00:00:00Z",
       "updated_at": "2024-03-02T00:00:00Z", "merged_at": "2024-03-02T00:00:00Z"},
      {"number": 1, "user": null, "created_at": "2024-03-01T00:00:00Z",
       "updated_at": "2024-03-01T00:00:00Z", "merged_at": null}])")));
  }
  const json::object parameters{{"state", "all"}, {"merged", true}, {"since", "2024-03-01"}};
  const json::array fields{"number", "author", "repository"};
  std::vector<kivo::taskq::Signature> header;
  json::array inline_results;
  for (const char* repo : {"o/a", "o/b"}) {
    // Each signature uses the same arguments as the direct run beside it, so the chord and the
    // inline path can be compared on equal terms.
    header.push_back(kivo::taskq::Task(FETCH_REPO_PULL_REQUESTS_DATA_TASK)
                         .s({}, fetch_kwargs(repo, parameters)));
    inline_results.push_back(
        run(FETCH_REPO_PULL_REQUESTS_DATA_TASK, {}, fetch_kwargs(repo, parameters)));
  }
  std::string query;
  for (const auto& r : github.requests())
    if (r.path == "/repos/o/a/pulls") query = r.raw_query;
  // The merged filter turns the sort to "updated", although the parameters name no sort. The state
  // is passed on as given.
  for (const char* part : {"state=all", "sort=updated", "direction=desc"})
    EXPECT_NE(query.find(part), std::string::npos) << part << " in " << query;
  // The fetch returns the unmerged number 1 as well. Filtering is left to the join, so the cached
  // list can serve other filters.
  EXPECT_EQ(inline_results.at(0).at(1).at(1).at("author"), nullptr);
  // The chord puts the list of fetch results in front of the join's own arguments, which is why
  // this signature starts with the fields while the direct run below passes the results first.
  const json::value chord = queue
                                .chord(header, kivo::taskq::Task(PROCESS_REPO_PULL_REQUESTS_TASK)
                                                   .s({fields, parameters, false, nullptr}))
                                .get();
  EXPECT_EQ(chord, run(PROCESS_REPO_PULL_REQUESTS_TASK,
                       {inline_results, fields, parameters, false, nullptr}));
  // The join has dropped number 1, whose merged_at is null, and each record lists its members in
  // the order of the requested fields.
  EXPECT_EQ(json::serialize(chord.at("data")), R"([{"number":2,"author":"al","repository":"o/a"},)"
                                               R"({"number":2,"author":"al","repository":"o/b"}])");

  // An unknown repository reports its failure and caches nothing.
  const json::value gone = run(FETCH_REPO_PULL_REQUESTS_DATA_TASK, {}, fetch_kwargs("o/gone", {}));
  // As with issues, the failure comes back as text in the fourth element and leaves no entry, so a
  // later search asks GitHub again.
  EXPECT_TRUE(gone.at(3).is_string());
  EXPECT_FALSE(
      cache->get(pull_request_search::create_search_pull_request_key(digest, "o/gone", {})));
}

}  // namespace
}  // namespace kivo::github
