// The GitHub data entities, built from GitHub's own REST examples (@octokit/openapi) and small
// hand-made edge cases, and the commit-search cache protocol on the memory cache.
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/entities.h"
#include "kivo_server_plugins/github/entities/commit_search.h"
#include "kivo_server_plugins/github/entities/project.h"
#include "kivo_server_plugins/github/utils/commit.h"
#include "platform/kivo_core/cache.h"
#include "platform/record/record.h"
#include "tests/support/fake_github/fake_github.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::testing::octokit_example;

// Malformed text makes json::parse throw, so a typo in a test payload fails that test at once and
// cannot pass as an empty value.
json::value js(std::string_view text) { return json::parse(text); }

// Takes the object by value, so the caller's payload stays as it was and one example can feed many
// variants. An existing member is replaced and a missing one is added.
json::object with(json::object o, std::string_view key, json::value v) {
  o[key] = std::move(v);
  return o;
}
// Works on a copy, as with() does. Erasing a key that is not there does nothing, so a misspelled
// key would hand back the payload unchanged.
json::object without(json::object o, std::string_view key) {
  o.erase(key);
  return o;
}

// The message of the payload error `fn` throws (empty when it throws none).
template <class Fn>
std::string payload_error(Fn fn) {
  // Catches GithubPayloadError and nothing else: another exception type escapes and fails the
  // test. The empty result for "no error" also fails the callers that search the message, because
  // find() on an empty string gives npos for a non-empty needle.
  try {
    fn();
  } catch (const GithubPayloadError& e) {
    return e.what();
  }
  return "";
}

// Pins the difference between a member that is absent, which takes the type's default, and one
// that is present as null, which is kept as null. SimpleUser accepts even an empty object, while
// Permissions insists on some of its members.
TEST(GithubUserRecords, KeepWhatTheyGetAndCheckOnlyRequiredFields) {
  const SimpleUser empty = SimpleUser::from_dict({});
  // Comparing the serialized text shows that the default is an empty JSON string; a null would
  // print as null, without the quotes.
  EXPECT_EQ(json::serialize(empty.get("login")), R"("")");
  EXPECT_EQ(empty.get("id"), 0);
  EXPECT_EQ(empty.get("site_admin"), false);
  EXPECT_TRUE(empty.get("email").is_null());
  // The input was empty, so this counts the declared members: to_dict() writes them whether or not
  // the payload had them.
  EXPECT_EQ(empty.to_dict().size(), 22u);

  const json::object& collaborator = octokit_example("collaborator-items").at(0).as_object();
  const SimpleUser account = SimpleUser::from_dict(collaborator);
  EXPECT_FALSE(account.to_dict().contains("permissions")) << "undeclared members are dropped";
  EXPECT_EQ(account.get("login"), "octocat");
  EXPECT_TRUE(SimpleUser::from_dict(with(collaborator, "email", nullptr)).get("email").is_null());

  const Collaborator full = Collaborator::from_dict(collaborator);
  EXPECT_EQ(full.get("login"), "octocat");
  EXPECT_EQ(full.get("role_name"), collaborator.at("role_name"));
  // The nested object has to go through the same conversion as a Permissions record built on its
  // own, so the expected value is built that way and not copied from the raw payload.
  EXPECT_EQ(full.get("permissions"),
            Permissions::from_dict(collaborator.at("permissions").as_object()).to_dict());
  // An absent role_name becomes the empty string here, while the null a few lines below stays
  // null. Code that reads the field therefore has to cope with both.
  EXPECT_EQ(Collaborator::from_dict(without(collaborator, "role_name")).get("role_name"), "");
  EXPECT_TRUE(Collaborator::from_dict(with(collaborator, "permissions", nullptr))
                  .get("permissions")
                  .is_null());
  EXPECT_TRUE(
      Collaborator::from_dict(with(collaborator, "role_name", nullptr)).get("role_name").is_null())
      << "a present null stays null";

  // Leaving out triage and maintain gives nulls. Leaving out admin, as the next check does, is an
  // error whose message quotes the member's name.
  const Permissions basic =
      Permissions::from_dict(js(R"({"pull": true, "push": false, "admin": false})").as_object());
  EXPECT_TRUE(basic.get("triage").is_null() && basic.get("maintain").is_null());
  EXPECT_NE(payload_error([] {
              Permissions::from_dict(js(R"({"pull": true, "push": true})").as_object());
            }).find("'admin'"),
            std::string::npos);
}

// Runs a list element, a single commit and hand-edited variants through Commit::from_dict. It
// fixes which gaps become null and which are refused, and that the message names the member or
// value at fault.
TEST(GithubCommitRecords, BuildFromGithubsExamplesAndNameTheFirstFault) {
  const json::object& listed = octokit_example("commit-items").at(0).as_object();
  const Commit item = Commit::from_dict(listed);
  EXPECT_TRUE(item.get("stats").is_null() && item.get("files").is_null())
      << "a list element has no statistics and no files";
  const json::object& details = item.get("commit").as_object();
  EXPECT_EQ(details.at("author").at("date"), "2011-04-14T16:00:49+00:00");
  EXPECT_TRUE(details.at("verification").at("verified_at").is_null());
  EXPECT_EQ(item.get("parents").as_array().size(), listed.at("parents").as_array().size());

  // GitHub's example file entry leaves out two members that GitHub's answers carry.
  json::object full = octokit_example("commit").as_object();
  // Changes the copy in full, which the bad_status case further down also starts from, so that
  // case differs from a valid payload by its status alone.
  for (json::value& f : full["files"].as_array()) {
    f.as_object()["sha"] = "bbcd538c8e72b8c175046e27cc8f907076331401";
    f.as_object()["contents_url"] = "https://api.github.invalid/contents/file1.txt";
  }
  const Commit single = Commit::from_dict(full);
  EXPECT_EQ(single.get("stats").at("total"), full.at("stats").at("total"));
  EXPECT_EQ(single.get("files").at(0).at("status"), full.at("files").at(0).at("status"));

  json::object edge = listed;
  edge["author"] = nullptr;  // e-mail of no GitHub account
  edge["files"] = json::array{};
  json::object& git = edge["commit"].as_object();
  // An empty git identity collapses to null. One that holds anything at all is read as a record:
  // the author below has just a date and keeps it with a null name, while an author that has other
  // members but no date is refused in the table further down.
  git["committer"] = json::object{};
  git["author"] = js(R"({"date": "2024-01-01T00:00:00+00:00"})");
  // An empty verified_at must not be taken for a malformed date; if from_dict threw on it, the
  // exception would end the test here.
  git["verification"].as_object()["verified_at"] = "";
  const Commit edged = Commit::from_dict(edge);
  EXPECT_TRUE(edged.get("author").is_null());
  EXPECT_TRUE(edged.get("files").as_array().empty());
  EXPECT_TRUE(edged.get("commit").at("committer").is_null());
  EXPECT_TRUE(edged.get("commit").at("author").at("name").is_null());
  EXPECT_EQ(edged.get("commit").at("author").at("date"), "2024-01-01T00:00:00+00:00")
      << "\"Z\" and \"+00:00\" read as the same instant";

  // In each case, says is the quoted fragment that the error message must contain: the name of the
  // missing member or, for the file status, the value that was refused.
  struct Bad {
    const char* name;
    json::object payload;
    const char* says;
  };
  // Starts from full and not from listed, because the list element carries no files whose status
  // could be spoiled.
  json::object bad_status = full;
  bad_status["files"].as_array()[0].as_object()["status"] = "moved";
  json::object no_tree = listed;
  no_tree["commit"].as_object().erase("tree");
  // Removes just the date. Emptying the whole author object would give null and no error, as the
  // edge case above shows for the committer.
  json::object no_date = listed;
  no_date["commit"].as_object()["author"].as_object().erase("date");
  // Two members are missing and the message has to name sha, which fixes that sha is checked
  // before parents. Changing the order in which from_dict reads members can break this case.
  json::object two_faults = without(without(listed, "sha"), "parents");
  const Bad bad[] = {
      {"no tree", no_tree, "'tree'"},
      {"git author without date", no_date, "'date'"},
      {"unknown file status", bad_status, "'moved'"},
      {"first fault in reading order", two_faults, "'sha'"},
      {"parent without url", with(listed, "parents", js(R"([{"sha": "x"}])")), "'url'"},
  };
  // A payload that is wrongly accepted fails here too: payload_error then returns an empty string,
  // in which the fragment is not found.
  for (const Bad& b : bad)
    EXPECT_NE(payload_error([&] { Commit::from_dict(b.payload); }).find(b.says), std::string::npos)
        << b.name;
}

// Covers the optional parts of an issue: null and absent members, nested records that are
// converted, and a repository object that is passed through untouched.
TEST(GithubIssueRecords, ConvertOnlySetMembers) {
  // This repository has just three members, one of them null. It would show at once if the object
  // were validated or filled with defaults instead of being kept as it came.
  const json::object example = with(octokit_example("issue-items").at(0).as_object(), "repository",
                                    js(R"({"id": 1, "full_name": "o/r", "license": null})"));
  // from_dict returns an optional that is empty for a null payload, so it may be dereferenced here
  // only because the example is an object.
  const Issue issue = *Issue::from_dict(example);
  EXPECT_EQ(issue.get("created_at"), "2011-04-22T13:33:48+00:00");
  EXPECT_EQ(issue.get("pull_request").as_object().size(), 4u);
  EXPECT_EQ(issue.get("labels").at(0).at("name"), "bug");
  EXPECT_EQ(issue.get("user").at("login"), "octocat");
  EXPECT_TRUE(issue.get("milestone").at("creator").is_object());
  EXPECT_EQ(issue.get("milestone").at("due_on"), "2012-10-09T23:39:01+00:00");
  EXPECT_EQ(issue.get("repository"), example.at("repository")) << "kept as GitHub sent it";
  EXPECT_FALSE(issue.to_dict().contains("reactions"));

  // Sets the nullable members to null and the lists to empty. Empty lists have to come back as
  // arrays and not as null, since the checks below call as_array() on them.
  json::object bare = example;
  bare["labels"] = json::array{};
  bare["assignees"] = json::array{};
  for (const char* key : {"closed_at", "milestone", "assignee", "closed_by"}) bare[key] = nullptr;
  const Issue plain = *Issue::from_dict(bare);
  EXPECT_TRUE(plain.get("labels").as_array().empty() && plain.get("assignees").as_array().empty());
  for (const char* key : {"closed_at", "milestone", "assignee", "closed_by"})
    EXPECT_TRUE(plain.get(key).is_null()) << key;
  // Erases the milestone that was null a moment ago; the resulting records must compare equal, so
  // a reader cannot tell an absent milestone from a null one.
  bare.erase("milestone");
  EXPECT_EQ(*Issue::from_dict(bare), plain) << "absent gives what null gives";

  // A null payload is a valid "nothing" and gives nullopt, whereas an object that lacks a required
  // member such as labels throws.
  EXPECT_EQ(Issue::from_dict(nullptr), std::nullopt);
  EXPECT_EQ(Milestone::from_dict(nullptr), std::nullopt);
  EXPECT_NE(payload_error([&] { Issue::from_dict(without(example, "labels")); }).find("'labels'"),
            std::string::npos);
  // Nested records are validated as well: the label has its id, so the message must name the
  // missing node_id.
  EXPECT_NE(payload_error([&] {
              Issue::from_dict(with(example, "labels", js(R"([{"id": 1}])")));
            }).find("'node_id'"),
            std::string::npos);
  // An unreadable date has to surface as a GithubPayloadError, the one type payload_error catches.
  // The wording is left open, so the check asks only for some message.
  EXPECT_FALSE(
      payload_error([&] { Issue::from_dict(with(example, "created_at", "yesterday")); }).empty());
}

// Contributor is lenient at the top level and strict inside a week: the unknown member x is
// ignored, but an unknown member e in a week entry is refused by name.
TEST(GithubContributorRecords, TakeWeeksAsGithubSendsThem) {
  const Contributor c = Contributor::from_dict(octokit_example("contributor-activity-items").at(0));
  EXPECT_EQ(c.get("author").at("login"), "octocat");
  // The w of a week stays the plain integer it was in the payload, unlike the commit and issue
  // dates, which come out as ISO text.
  EXPECT_EQ(c.get("weeks").at(0).at("w"), 1367712000);
  const json::value no_author = js(R"({"author": null, "total": 0, "weeks": []})");
  // A null author and, in the next check, an absent one are both accepted. The weeks list has no
  // such freedom: leaving it out is an error, although it may be empty.
  EXPECT_TRUE(Contributor::from_dict(no_author).get("author").is_null());
  EXPECT_TRUE(Contributor::from_dict(js(R"({"total": 0, "weeks": [], "x": 1})"))
                  .get("weeks")
                  .as_array()
                  .empty());
  EXPECT_NE(payload_error([] {
              Contributor::from_dict(
                  js(R"({"total": 1, "weeks": [{"w": 1, "a": 0, "d": 0, "c": 0, "e": 1}]})"));
            }).find("'e'"),
            std::string::npos);
  EXPECT_NE(payload_error([] { Contributor::from_dict(js(R"({"total": 1})")); }).find("'weeks'"),
            std::string::npos);
}

// For a release, being nullable does not make a member optional: name, published_at and an asset's
// uploader may be null but must be present.
TEST(GithubReleaseRecords, ValidatePresenceAndAliases) {
  json::object release = octokit_example("release-items").at(0).as_object();
  const Release r = Release::from_dict(release);
  // Release exposes typed fields instead of a JSON object; an offset of zero minutes means that
  // the time was read as UTC.
  EXPECT_EQ(r.created_at.offset_minutes, 0);
  EXPECT_EQ(r.reactions, std::nullopt);
  EXPECT_EQ(r.body_html, std::nullopt);

  // The reactions stay in release from here on, so the variants below are built on a payload that
  // includes a valid reactions object.
  release["reactions"] = js(R"({"url": "u", "total_count": 3, "+1": 3, "-1": 0, "laugh": 0,
      "confused": 0, "heart": 0, "hooray": 0, "eyes": 0, "rocket": 0})");
  // Reading uses GitHub's keys and dumping uses the field names, so "+1" goes in and "plus_one"
  // comes out.
  const json::value dumped = rec::dump(Release::from_dict(release));
  EXPECT_EQ(dumped.at("reactions").at("plus_one"), 3);
  EXPECT_FALSE(dumped.at("reactions").as_object().contains("+1"));
  EXPECT_FALSE(dumped.as_object().contains("immutable")) << "undeclared members are dropped";

  struct Case {
    const char* name;
    json::object payload;
    bool valid;
  };
  // The field names are not accepted as input, so the reactions of a dumped release cannot be fed
  // back through from_dict.
  json::object renamed = release;
  renamed["reactions"] = js(R"({"url": "u", "total_count": 3, "plus_one": 3, "minus_one": 0,
      "laugh": 0, "confused": 0, "heart": 0, "hooray": 0, "eyes": 0, "rocket": 0})");
  // This pair separates absent from null for the same member of the first asset: erasing uploader
  // must fail, setting it to null must pass.
  json::object no_uploader = release;
  no_uploader["assets"].as_array()[0].as_object().erase("uploader");
  json::object null_uploader = release;
  null_uploader["assets"].as_array()[0].as_object()["uploader"] = nullptr;
  json::object null_gravatar = release;
  null_gravatar["author"].as_object()["gravatar_id"] = nullptr;
  const Case cases[] = {
      {"reactions under their field names", renamed, false},
      {"name absent", without(release, "name"), false},
      {"name null", with(release, "name", nullptr), true},
      {"published_at absent", without(release, "published_at"), false},
      {"uploader absent", no_uploader, false},
      {"uploader null", null_uploader, true},
      {"assets empty", with(release, "assets", json::array{}), true},
      {"assets null", with(release, "assets", nullptr), false},
      {"author null", with(release, "author", nullptr), false},
      {"gravatar_id null", null_gravatar, false},
  };
  // Validity is read from whether payload_error came back empty, so a case marked invalid passes
  // whichever member the message names.
  for (const Case& c : cases)
    EXPECT_EQ(payload_error([&] { Release::from_dict(c.payload); }).empty(), c.valid) << c.name;
}

// Projects V2 -----------------------------------------------------------------------------------

json::object item_node() {
  // One project item with eleven field nodes. The first eight become values; the empty node, the
  // one without a field and the one of an unhandled kind are skipped. The second "title" and the
  // second "Status" are there to check that they do not replace the item's title and status.
  return js(R"({"id": "PVTI_1", "type": "ISSUE", "createdAt": "2024-05-01T10:00:00Z",
    "updatedAt": "2024-05-02T10:00:00Z",
    "fieldValues": {"nodes": [
      {"text": "My title", "field": {"name": "Title"}},
      {"name": "Todo", "optionId": "opt1", "field": {"name": "Status"}},
      {"date": "2024-11-04", "field": {"name": "Due"}},
      {"date": "2024-11-04T08:30:00Z", "field": {"name": "Start"}},
      {"date": "", "field": {"name": "End"}},
      {"number": 3, "field": {"name": "Points"}},
      {"text": "lower", "field": {"name": "title"}},
      {"text": "x", "field": {"name": "Status"}},
      {}, {"text": "no field"}, {"iteration": "x", "field": {"name": "Sprint"}}]},
    "content": {"title": "T", "body": "B", "number": 5, "prState": "MERGED", "url": "u",
      "labels": {"nodes": [{"name": "bug"}]}, "assignees": {"nodes": [{"login": "a"}]},
      "milestone": null, "repository": {"name": "r"}}})")
      .as_object();
}

// Captures what the entity code logs under one logger name, so that tests can check both the
// warnings and their absence.
class GithubProjectItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // spdlog's registry is shared by the whole process and register_logger throws on a name
    // already in use, so an earlier logger of this name has to go first.
    spdlog::drop(LOGGER);
    auto logger = std::make_shared<spdlog::logger>(
        LOGGER, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // Prints just the level and the message. The default pattern adds a timestamp, which would
    // make the expected texts differ from run to run.
    logger->set_pattern("%l %v");
    spdlog::register_logger(logger);
  }
  // The sink holds a reference to log_, which dies with the fixture, so the registry must let go
  // of the logger before that.
  void TearDown() override { spdlog::drop(LOGGER); }
  static constexpr const char* LOGGER = "kivo_server_plugins.github.entities.project";
  std::ostringstream log_;
};

// Follows an item from GitHub's answer to the cached text and back, and checks that the second
// reading gives an equal item.
TEST_F(GithubProjectItems, RoundTripThroughTheCacheText) {
  const ProjectItem item = ProjectItem::from_github(item_node());
  EXPECT_EQ(item.title, "My title");
  EXPECT_EQ(item.status, "Todo") << "the text value of Status sets nothing";
  EXPECT_EQ(item.field_values.size(), 8u);
  EXPECT_EQ(item.content.state, "MERGED");
  EXPECT_EQ(item.content.milestone, std::nullopt);
  EXPECT_EQ(item.content.repository, "r");

  const json::object dumped = item.model_dump();
  const json::array& values = dumped.at("field_values").as_array();
  EXPECT_EQ(values[1].at("option_id"), "opt1");
  // A date without a time becomes midnight with no offset, while the "Z" of the next value is
  // written as +00:00. The empty date string after that becomes null.
  EXPECT_EQ(values[2].at("value"), "2024-11-04T00:00:00");
  EXPECT_EQ(values[3].at("value"), "2024-11-04T08:30:00+00:00");
  EXPECT_TRUE(values[4].at("value").is_null());
  // GitHub sent the integer 3, and it is kept as a double. Boost.JSON keeps the two kinds apart,
  // so the kind matters when dumps are compared.
  EXPECT_TRUE(values[5].at("value").is_double());
  EXPECT_EQ(values[5].at("value"), 3.0);
  // Boost.JSON ignores member order when it compares objects, so the order is checked by joining
  // the keys. The text form depends on it.
  std::string keys;
  for (const auto& m : dumped) keys += std::string(m.key()) + ",";
  EXPECT_EQ(keys, "id,type,title,status,content,field_values,created_at,updated_at,");

  EXPECT_EQ(dumped, rec::dump(item)) << "the item's dump is its record form";
  const json::value cached = json::parse(json::serialize(dumped));
  EXPECT_EQ(ProjectItem::from_dict(cached.as_object()), item);
  // Skipping the three unusable nodes of a GitHub answer is silent; warnings are expected from
  // from_dict on stored data, as a later test shows.
  EXPECT_TRUE(log_.str().empty()) << log_.str();

  // Null content, and the absence of the other members, must give an item with empty content and
  // not an error.
  const ProjectItem none = ProjectItem::from_github(js(R"({"content": null})").as_object());
  EXPECT_EQ(none.content.title, "");
  EXPECT_EQ(none.content.body, std::nullopt);
  EXPECT_TRUE(none.content.labels.empty());
  const Content draft = Content::from_github(js(R"({"title": "D", "body": "b",
      "assignees": {"nodes": [{"login": "x"}]}})"));
  EXPECT_EQ(draft.assignees, std::vector<std::string>{"x"});
  EXPECT_EQ(draft.number, std::nullopt);
  EXPECT_TRUE(Content::from_dict(js(R"({"title": "t"})")).labels.empty());
}

// The text writer must give the cache's text of model_dump() byte for byte, and the arena reader
// from_dict of the parsed text.
TEST_F(GithubProjectItems, TextWriterAndReaderMatchTheObjectForms) {
  // Gathers values that are awkward to write as JSON: quotes, control characters, text beyond
  // ASCII, an embedded NUL, the smallest 64-bit integer and numbers with and without a fraction or
  // a large exponent.
  ProjectItem odd;
  odd.id = "quote \" backslash \\ slash / tab \t newline \n nul \x01 del \x7f";
  odd.type = "ÜNICODE ✓ 😀";
  odd.content.title = "</script>";
  // The explicit length keeps the NUL and the b after it; built from the bare literal, the string
  // would end at the a.
  odd.content.body = std::string("a\0b", 3);
  odd.content.number = std::numeric_limits<std::int64_t>::min();
  odd.content.labels = {"", "\"", "x"};
  odd.created_at = "\x1f";
  // Combines a leap day, a single microsecond and a negative offset with a half hour, so that
  // dropping any part of the time would show up as a difference.
  GQLProjectItemFieldDateValue zoned{
      "d1", kivo::datetime::parse_iso8601("2024-02-29T23:59:59.000001-05:30")};
  GQLProjectItemFieldDateValue none_date{"d2", std::nullopt};
  odd.field_values = {GQLProjectItemFieldNumberValue{"n1", 3.0},
                      GQLProjectItemFieldNumberValue{"n2", 0.1},
                      GQLProjectItemFieldNumberValue{"n3", -2.5e300},
                      GQLProjectItemFieldNumberValue{"n4", std::nullopt},
                      zoned,
                      none_date,
                      GQLProjectItemFieldTextValue{"t\"", std::nullopt},
                      GQLProjectItemFieldSingleSelectValue{"s", "\\", "single_select", "o\n"}};
  const ProjectItem items[] = {ProjectItem::from_github(item_node()),
                               ProjectItem::from_github(js(R"({"content": null})").as_object()),
                               odd};
  // Each item is checked three ways: the text equals the generic writer's output for model_dump(),
  // both readers agree on that text, and the result equals the original item. A change to the
  // fields has to be made in both writers and both readers.
  for (const ProjectItem& item : items) {
    const std::string text = item.model_dump_json();
    EXPECT_EQ(text, kivo::common::write_ascii_json(item.model_dump()));
    EXPECT_EQ(ProjectItem::from_json(text), ProjectItem::from_dict(js(text).as_object()));
    EXPECT_EQ(ProjectItem::from_json(text), item);
  }
  // append_json adds to what the string already holds, here the opening bracket of a list, and
  // must not clear it.
  std::string list = "[";
  items[0].append_json(list);
  EXPECT_EQ(list, "[" + items[0].model_dump_json());
  // Cut-off text must throw and not give a half-filled item. So must the last check's array, which
  // is valid JSON but not an object.
  EXPECT_THROW(ProjectItem::from_json("{\"id\": "), std::exception);
  // The byte 0xff cannot occur in UTF-8, so the writer refuses the title. The copy of odd in items
  // was made earlier and is not affected.
  odd.content.title = "\xff";
  EXPECT_THROW(odd.model_dump_json(), std::invalid_argument);
  EXPECT_THROW(ProjectItem::from_json("[]"), std::exception);
}

// Nine stored values go in and four come out: a, c, f and g. A number that cannot be converted, an
// unsupported or missing type, an empty name and a null entry are dropped, and the rest of the
// item is still read.
TEST_F(GithubProjectItems, FromDictDropsWhatItCannotReadWithAWarning) {
  const json::value stored = js(R"({"id": "i", "type": "ISSUE", "title": "", "status": "",
    "content": {"title": "c"}, "created_at": "", "updated_at": "",
    "field_values": [
      {"name": "a", "value": "3.5", "field_type": "number"},
      {"name": "b", "value": "lots", "field_type": "number"},
      {"name": "c", "value": null, "field_type": "number"},
      {"name": "d", "value": "x", "field_type": "iteration"},
      {"name": "e", "value": "x"},
      {"name": "f", "value": "2024-01-02T03:04:05+02:00", "field_type": "date"},
      {"name": "", "value": "x", "field_type": "text"}, null,
      {"name": "g", "value": "x", "field_type": "text"}]})");
  const ProjectItem item = ProjectItem::from_dict(stored.as_object());
  ASSERT_EQ(item.field_values.size(), 4u);
  // The number was stored as the string "3.5" and is converted. The next value is c, whose null is
  // a legitimate empty number, while b with "lots" was dropped.
  EXPECT_EQ(std::get<GQLProjectItemFieldNumberValue>(item.field_values[0]).value, 3.5);
  EXPECT_EQ(std::get<GQLProjectItemFieldNumberValue>(item.field_values[1]).value, std::nullopt);
  // The offset is held in minutes, so +02:00 reads as 120.
  EXPECT_EQ(std::get<GQLProjectItemFieldDateValue>(item.field_values[2]).value->offset_minutes,
            120);
  EXPECT_EQ(std::get<GQLProjectItemFieldTextValue>(item.field_values[3]).name, "g");
  const std::string log = log_.str();
  EXPECT_NE(log.find("warning Failed to convert number value for field: b. Value: lots"),
            std::string::npos);
  EXPECT_NE(log.find("warning Unsupported field type: iteration for field: d"), std::string::npos);
  // A missing field_type appears in the warning as the word None.
  EXPECT_NE(log.find("warning Unsupported field type: None for field: e"), std::string::npos);

  // A single_select without its option id has a known type but lacks a required member, so the
  // whole read throws instead of dropping that value.
  const json::value no_option = js(R"({"field_values": [{"name": "s", "value": "x",
      "field_type": "single_select"}]})");
  EXPECT_THROW(ProjectItem::from_dict(no_option.as_object()), GithubPayloadError);
}

// Checks the slice and the page data together, including page and limit values outside the usual
// range, which must give an empty page and no error.
TEST(GithubProjectList, CutsPagesLikeAListSlice) {
  // Numbers the projects from 0, so a project's number is also its position in the list and the
  // first number on a page shows where the slice began.
  const auto projects = [](int n) {
    json::array out;
    for (int i = 0; i < n; ++i)
      out.push_back(json::object{{"number", i},
                                 {"title", "p" + std::to_string(i)},
                                 {"state", "open"},
                                 {"owner", {{"login", "org"}}},
                                 {"created_at", "c"},
                                 {"updated_at", "u"}});
    return json::value(std::move(out));
  };
  // For 45 projects at 20 a page, page 3 starts at 40, holds 5 and is the last of 3. The rows fit
  // has_next as page times per_page below the count, which is why a limit of 0 still reports a
  // next page (0 is below 5). An empty list reports no previous page even for page 2. A first of
  // -1 marks an empty page and is not compared.
  struct Case {
    int count;
    std::int64_t per_page, page;
    std::size_t size;
    std::int64_t first, total_page;
    bool has_next, has_prev;
  } cases[] = {
      {45, 20, 1, 20, 0, 3, true, false}, {45, 20, 3, 5, 40, 3, false, true},
      {45, 20, 4, 0, -1, 3, false, true}, {40, 20, 2, 20, 20, 2, false, true},
      {5, 0, 1, 0, -1, 1, true, false},   {25, 10, 0, 0, -1, 3, true, false},
      {0, 10, 2, 0, -1, 0, false, false},
  };
  for (const auto& c : cases) {
    const auto r = ProjectListResponse::from_dict(projects(c.count), c.per_page, c.page);
    const std::string name =
        std::to_string(c.count) + "/" + std::to_string(c.per_page) + "/" + std::to_string(c.page);
    ASSERT_EQ(r.data.size(), c.size) << name;
    // An empty page has no first element to look at, so the index is guarded.
    if (c.size) {
      EXPECT_EQ(r.data[0].number, c.first) << name;
    }
    EXPECT_EQ(r.meta.page, c.page) << name;
    EXPECT_EQ(r.meta.limit, c.per_page) << name;
    EXPECT_EQ(r.meta.total, c.count) << name;
    EXPECT_EQ(r.meta.total_page, c.total_page) << name;
    EXPECT_EQ(r.meta.has_next, c.has_next) << name;
    EXPECT_EQ(r.meta.has_prev, c.has_prev) << name;
  }

  // Of the six entries, four lack a usable number or title and are skipped. Number 0 with an empty
  // title counts as present, so two projects remain and the total is 2, not 6.
  const json::value odd = js(R"([null, {}, {"title": "no number"}, {"number": null, "title": "x"},
      {"number": 0, "title": "", "owner": "text", "creator": {"id": 1}, "created_at": "c"},
      {"number": 9, "title": "t", "owner": {"login": "o"}, "creator": {"login": null}}])");
  const auto r = ProjectListResponse::from_dict(odd, 10, 2);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.meta.total, 2);
  EXPECT_TRUE(r.meta.has_prev);
  const auto first = ProjectListResponse::from_dict(odd, 10, 1);
  ASSERT_EQ(first.data.size(), 2u);
  // An owner that is not an object, and a creator without a login, read as empty strings. A
  // creator whose login is null becomes nullopt, as the second project shows.
  EXPECT_EQ(first.data[0].owner, "");
  EXPECT_EQ(first.data[0].creator, "");
  EXPECT_EQ(first.data[0].description, std::nullopt);
  EXPECT_EQ(first.data[0].state, "");
  EXPECT_FALSE(first.data[0].public_);
  EXPECT_EQ(first.data[1].creator, std::nullopt);
  // When a list has entries but all are skipped, the page data is still worked out from the
  // requested page, so page 2 reports a previous page with zero pages in total.
  const auto all_skipped = ProjectListResponse::from_dict(js(R"([{"title": "x"}])"), 10, 2);
  EXPECT_EQ(all_skipped.meta.total_page, 0);
  EXPECT_TRUE(all_skipped.meta.has_prev) << "unlike the answer to an empty list";
  // An absent state reads as an empty string, as checked above, but an explicit null is refused.
  EXPECT_THROW(
      ProjectListResponse::from_dict(js(R"([{"number": 1, "title": "t", "state": null}])"), 10, 1),
      GithubPayloadError);
}

// Commit search ---------------------------------------------------------------------------------

kivo::datetime::DateTime at(const char* text) { return kivo::datetime::parse_iso8601(text); }

// Two kinds of key with different precision: cache_key uses the day of a date and leaves out the
// fields, while generate_search_commit_key keeps the full time and the field list.
TEST(GithubCommitSearch, KeysNameTheCallerAndTheFilters) {
  CommitSearchContext context;
  context.repository = "Org/Repo";
  EXPECT_EQ(context.cache_key("D"), "github::pr_commits::D::Org/Repo");
  context.filters.author = "";
  // This instant is already 2 March in UTC, but the key takes the day as written, 1 March.
  context.filters.until_date = at("2024-03-01T23:30:00-05:00");
  EXPECT_EQ(context.cache_key("D"), "github::pr_commits::D::Org/Repo::until:2024-03-01")
      << "the date in its own zone";
  context.filters.author = "octo";
  context.filters.since_date = at("2024-01-01T08:00:00");
  context.filters.fields = std::vector<std::string>{"sha"};
  EXPECT_EQ(context.cache_key("D"),
            "github::pr_commits::D::Org/Repo::author:octo::since:2024-01-01::until:2024-03-01");
  // Same day at a later time and without a field list: the key is the same, so such searches share
  // one cached entry. Repository names, in contrast, are compared with their case.
  CommitSearchContext other = context;
  other.filters.since_date = at("2024-01-01T23:59:59");
  other.filters.fields.reset();
  EXPECT_EQ(other.cache_key("D"), context.cache_key("D"));
  other.repository = "org/repo";
  EXPECT_NE(other.cache_key("D"), context.cache_key("D"));
  EXPECT_NE(context.cache_key("E"), context.cache_key("D"));

  SearchFilters filters;
  // Author, since, until and fields are joined by underscores, and an unset one leaves its place
  // empty, which gives three underscores for four empty parts.
  EXPECT_EQ(generate_search_commit_key("D", {"o/a"}, filters), "search_commit:repo:D:o/a:___");
  EXPECT_EQ(generate_search_commit_key("D", {}, filters), "search_commit:repo:D::___");
  filters.author = "octo";
  filters.since_date = at("2024-01-01T00:00:00");
  EXPECT_EQ(generate_search_commit_key("D", {"o/a", "o/b"}, filters),
            "search_commit:repo:D:o/a_o/b:octo_2024-01-01 00:00:00__");
  filters.until_date = at("2024-01-02T03:04:05.250000+02:00");
  filters.fields = std::vector<std::string>{"sha", "author_name"};
  // The repositories keep the order they were given in, so o/b before o/a makes a different key
  // from o/a before o/b.
  EXPECT_EQ(generate_search_commit_key("D", {"o/b", "o/a"}, filters),
            "search_commit:repo:D:o/b_o/a:octo_2024-01-01 00:00:00_2024-01-02 "
            "03:04:05.250000+02:00_['sha', 'author_name']");

  // The mapping form carries the dates as they were, zone or none.
  EXPECT_EQ(SearchFilters::from_mapping(filters.to_mapping()), filters);
  EXPECT_EQ(json::serialize(filters.to_mapping().at("since_date")), R"("2024-01-01T00:00:00")");
}

// Covers hits, markers and misses across several repositories. The lookup yields commits when each
// repository has a readable entry, and reports processing when the repositories all hold the
// marker.
TEST(GithubCommitSearch, CachedDataOutcomes) {
  auto cache = kivo_core::make_memory_cache_service();
  SearchFilters filters;
  // Builds keys from default filters, which must match the filters passed to the lookup below;
  // otherwise the lookups would miss these entries.
  const auto key = [&](const char* repo) {
    CommitSearchContext c;
    c.repository = repo;
    return c.cache_key("D");
  };
  cache->set(key("o/list3"), R"([{"sha": 1}, {"sha": 2}, {"sha": 3}])", 10);
  cache->set(key("o/list4"), R"([{"sha": 4}, {"sha": 5}, {"sha": 6}, {"sha": 7}])", 10);
  cache->set(key("o/marker"), "processing", 10);
  cache->set(key("o/empty"), "[]", 10);
  // The text null counts as a stored result with no commits, whereas the blank string on the next
  // line counts as nothing stored.
  cache->set(key("o/null"), "null", 10);
  cache->set(key("o/blank"), "", 10);
  // A nullopt in commits stands for "no complete answer", as opposed to 0, an answer without
  // commits. One missing repository, or a mix of a list and a marker, gives nullopt with
  // processing false, so partial data is not handed out.
  struct Case {
    std::vector<std::string> repos;
    bool processing;
    std::optional<std::size_t> commits;
  } cases[] = {
      {{}, false, 0},
      {{"o/list3", "o/list4"}, false, 7},
      {{"o/empty", "o/null"}, false, 0},
      {{"o/marker", "o/marker"}, true, std::nullopt},
      {{"o/marker", "o/missing"}, false, std::nullopt},
      {{"o/missing", "o/marker"}, false, std::nullopt},
      {{"o/list3", "o/marker"}, false, std::nullopt},
      {{"o/blank"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto [processing, commits] = get_all_cached_data(*cache, c.repos, filters, "D");
    EXPECT_EQ(processing, c.processing) << c.repos.size();
    ASSERT_EQ(commits.has_value(), c.commits.has_value()) << c.repos.size();
    if (commits) {
      EXPECT_EQ(commits->size(), *c.commits);
    }
  }
  // The lists are joined in the order of the repositories: three commits from the first, so index
  // 3 is the first commit of the second.
  EXPECT_EQ(
      get_all_cached_data(*cache, {"o/list3", "o/list4"}, filters, "D").second->at(3).at("sha"), 4);
  EXPECT_FALSE(get_cached_data(*cache, "o/list3", filters, "other").second)
      << "another caller's entries are not found";
}

TEST(GithubCommitSearch, ReadsRenewTheLifetimeOfWhatIsStoredNow) {
  // A cache whose update() shows what the renewal writes back.
  struct Recording : kivo_core::CacheService {
    // Storage is left to the real memory cache, so the entries behave as usual while update()
    // records what passes through it.
    std::shared_ptr<kivo_core::CacheService> inner = kivo_core::make_memory_cache_service();
    std::vector<std::pair<std::optional<std::string>, std::optional<long long>>> renewals;
    bool delete_before_renewal = false;
    std::optional<std::string> get(const std::string& k) override { return inner->get(k); }
    void set(const std::string& k, std::string_view v, std::optional<long long> t) override {
      inner->set(k, v, t);
    }
    void delete_(const std::string& k) override { inner->delete_(k); }
    std::optional<std::string> take(const std::string& k) override { return inner->take(k); }
    bool add(const std::string& k, std::string_view v, std::chrono::milliseconds t) override {
      return inner->add(k, v, t);
    }
    bool delete_if(const std::string& k, std::string_view v) override {
      return inner->delete_if(k, v);
    }
    // The updater is given what is stored at this moment, not what the reader saw earlier. Its
    // result is recorded even when it is nullopt, and nullopt writes nothing back.
    void update(const std::string& k, const Updater& fn, std::optional<long long> t) override {
      // Imitates another task that removes the entry between the reader's get() and its renewal.
      if (delete_before_renewal) inner->delete_(k);
      const auto next = fn(inner->get(k));
      renewals.emplace_back(next, t);
      if (next) inner->set(k, *next, t);
    }
  } cache;
  CommitSearchContext c;
  c.repository = "o/r";
  cache.set(c.cache_key("D"), R"([{"sha": 1}])", 5);
  // One read of a list has to cause exactly one renewal, with the same text and with the full
  // lifetime in place of the 5 it was stored with.
  EXPECT_EQ(get_cached_data(cache, "o/r", {}, "D").second->size(), 1u);
  ASSERT_EQ(cache.renewals.size(), 1u);
  EXPECT_EQ(cache.renewals[0].first, R"([{"sha": 1}])");
  EXPECT_EQ(cache.renewals[0].second, GITHUB_PR_COMMITS_CACHE_TTL);
  cache.delete_before_renewal = true;  // a failing task deleted it meanwhile
  get_cached_data(cache, "o/r", {}, "D");
  // Finding nothing, the updater must return nothing. Writing back the list read earlier would
  // bring a deleted entry back to life.
  EXPECT_EQ(cache.renewals[1].first, std::nullopt);
  EXPECT_FALSE(cache.get(c.cache_key("D"))) << "a deleted entry stays deleted";
  // Readers that poll must not prolong the marker: if each read renewed it, a marker left by a
  // task that died could stay for as long as someone kept asking.
  cache.set(c.cache_key("D"), "processing", 5);
  EXPECT_TRUE(get_cached_data(cache, "o/r", {}, "D").first);
  EXPECT_EQ(cache.renewals.size(), 2u) << "the marker is not renewed";
}

// Twelve commits go in: one by B, two by A and nine without an author. The total counts them all,
// the returned list stops at five, and the author counts leave out the nine.
TEST(GithubCommitSearch, WrappedResultCountsAuthors) {
  json::array commits;
  commits.push_back(json::object{{"author_name", "B"}, {"repository", "o/z"}});
  // Adds o/b before o/a, while the expected result lists o/a first, so the repositories of an
  // author come out sorted and not in order of arrival.
  for (int i = 0; i < 2; ++i)
    commits.push_back(json::object{{"author_name", "A"}, {"repository", i ? "o/a" : "o/b"}});
  for (int i = 0; i < 9; ++i) commits.push_back(json::object{{"author_name", nullptr}});
  const auto [result, errors] = get_wrapped_result({"o/a"}, commits, {"e1"}, true);
  EXPECT_EQ(result.at("total_commits"), 12);
  EXPECT_EQ(result.at("commits").as_array().size(), 5u);
  EXPECT_EQ(
      json::serialize(result.at("author_commit_counts")),
      R"({"A":{"total_items":2,"repositories":["o/a","o/b"]},"B":{"total_items":1,"repositories":["o/z"]}})");
  EXPECT_EQ(errors, std::vector<std::string>{"e1"});
  // With no commits the result has no author_commit_counts member at all. With commits that lack
  // an author, as in the last check, the member is there but empty, so readers must allow for
  // both.
  const auto [empty, none] = get_wrapped_result({}, {}, {}, false);
  EXPECT_EQ(json::serialize(empty), R"({"repositories":[],"total_commits":0,"commits":[]})");
  const auto [nulls, _] =
      get_wrapped_result({}, json::array{json::object{{"author_name", nullptr}}}, {}, false);
  EXPECT_EQ(json::serialize(nulls.at("author_commit_counts")), "{}");
}

}  // namespace
}  // namespace kivo::github
