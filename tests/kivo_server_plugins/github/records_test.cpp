// The GraphQL records read from GitHub's JSON, the issue filter and order, the cursor page
// metadata and the documents' assembly.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/gql/fragments/issue.h"
#include "kivo_server_plugins/github/gql/fragments/issue_project_details.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request_project_details.h"
#include "kivo_server_plugins/github/gql/issue.h"
#include "kivo_server_plugins/github/http/cursor_meta.h"
#include "platform/record/record.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::datetime::parse_iso8601;
using testing::js;

// Builds a label node with only id, name and color as useful members. It leaves out description
// and isDefault, so tests see what an absent optional member becomes, and it carries the unread
// member extra. The id parameter lets issue_node put two different labels in one list.
json::value label_node(const char* id = "L1") {
  return json::object{{"id", id}, {"name", "bug"}, {"color", "d73a4a"}, {"extra", 1}};
}

// Holds the four members a GQLProjectBasic is made of. GithubProjectRecords shows that a node
// without url is refused, so shortening this fixture breaks each test that nests it.
json::value project_node() {
  return js(
      R"({"id": "PVT_1", "number": 3, "title": "Board", "url": "https://github.invalid/orgs/o/projects/3"})");
}

// Ten field value nodes, of which six become values. Four are there to be dropped without an
// error: the empty object, the text with an empty field name, the text without a field, and the
// iteration, which is none of the four known kinds. Adding or moving a node shifts the indexes
// checked in GithubProjectRecords.
json::value item_node() {
  return js(
      R"({"id": "PVTI_1", "type": "ISSUE", "createdAt": "2024-05-01T10:00:00Z", "updatedAt": "2024-05-02T10:00:00Z",
    "fieldValues": {"nodes": [
      {"name": "Todo", "optionId": "opt1", "field": {"name": "Status"}},
      {"text": "Todo", "field": {"name": "Status"}},
      {},
      {"date": "2024-06-01", "field": {"name": "Due"}},
      {"date": "2024-06-01T08:00:00Z", "field": {"name": "Start"}},
      {"number": 3, "field": {"name": "Points"}},
      {"text": null, "field": {"name": "Notes"}},
      {"text": "x", "field": {"name": ""}},
      {"text": "x"},
      {"iteration": "x", "field": {"name": "Sprint"}}]}})");
}

// The assignees and labels mix real entries with null and an empty login to exercise skipping.
// There is no projectItems member and projectsV2 is empty, so the record gets no project_details.
// It also has no comments member, which GQLPullRequest requires, so it fits GQLPullRequestSimple
// as it stands and must be extended for the full record.
json::value pull_request_node() {
  return js(R"({"assignees": {"nodes": [{"login": "a"}, null, {"login": ""}, {"login": "b"}]},
    "author": {"login": "octo"}, "body": "b", "bodyHTML": "<p>b</p>", "bodyText": "b", "closed": false,
    "isDraft": true, "closedAt": "2024-05-01T10:00:00Z", "createdAt": "2024-04-01T10:00:00Z",
    "updatedAt": "2024-04-02T10:00:00Z", "mergedAt": null, "number": 7, "title": "Fix", "url": "https://github.invalid/pr/7",
    "state": "OPEN", "labels": {"nodes": [{"id": "L1", "name": "bug", "color": "d73a4a"}, null]},
    "projectsV2": {"nodes": []}})");
}

// A full issue that the tests vary one member at a time through with and without. It nests the
// other fixtures, so a change to pull_request_node, item_node or project_node also changes what
// the issue tests read. The null between the two labels and the empty closedAt of the milestone
// are deliberate edge cases.
json::value issue_node() {
  return json::object{
      {"id", "I_1"},
      {"number", 12},
      {"url", "https://github.invalid/issues/12"},
      {"assignees", js(R"({"nodes": [{"login": "a"}]})")},
      {"body", "text"},
      {"state", "OPEN"},
      {"closedAt", nullptr},
      {"parent", js(R"({"number": 3, "url": "https://github.invalid/issues/3"})")},
      {"author", js(R"({"login": "octo"})")},
      {"createdAt", "2024-05-06T07:08:09Z"},
      {"updatedAt", "2024-05-07T07:08:09Z"},
      {"title", "Title"},
      {"comments", js(R"({"totalCount": 0})")},
      {"labels", json::object{{"nodes", json::array{label_node("L1"), nullptr, label_node("L2")}}}},
      {"closedByPullRequestsReferences", json::object{{"nodes", json::array{pull_request_node()}}}},
      {"milestone",
       js(R"({"id": "M1", "number": 1, "title": "v1", "description": null, "closed": false,
                          "state": "OPEN", "dueOn": "2024-06-01T00:00:00Z", "closedAt": ""})")},
      {"projectItems", json::object{{"nodes", json::array{item_node()}}}},
      {"projectsV2", json::object{{"nodes", json::array{project_node()}}}},
      {"repository", js(R"({"name": "r", "owner": {"login": "o"}})")},
  };
}

// Sets one top-level member, adding it when the key is absent. The node is taken by value, so the
// caller's copy stays unchanged and calls can be nested to change several members. The node must
// be a JSON object.
json::value with(json::value node, std::string_view key, json::value value) {
  node.as_object()[key] = std::move(value);
  return node;
}

// Removes one top-level member from its own copy of the node. Erasing a key that is not there does
// nothing, so a misspelt key would leave the node whole and a check that expects a throw would
// fail.
json::value without(json::value node, std::string_view key) {
  node.as_object().erase(key);
  return node;
}

// The text keeps the offset it was read with and is not converted to UTC: 07:08:09+02:00 is
// written back with the same hour, and Z becomes +00:00. A bare date becomes midnight.
TEST(GithubDateTime, WritesIsoTextWithItsOffset) {
  EXPECT_EQ(parse_iso8601("2024-05-06T07:08:09Z").to_iso(), "2024-05-06T07:08:09+00:00");
  EXPECT_EQ(parse_iso8601("2024-05-06T07:08:09+02:00").to_iso(), "2024-05-06T07:08:09+02:00");
  EXPECT_EQ(parse_iso8601("2024-05-06").to_iso(), "2024-05-06T00:00:00")
      << "no offset stays without zone";
  EXPECT_FALSE(parse_iso8601("2024-05-06T07:08:09").offset_minutes);
}

// An empty value of any JSON kind counts as no node, so from_dict returns nullopt before the
// record's own mapping runs. This differs from a filled node with members missing, which throws
// GithubPayloadError.
TEST(GithubRecordBase, EmptyNodesGiveNoRecord) {
  for (const char* empty : {"null", "{}", "false", "0", "\"\"", "[]"}) {
    EXPECT_EQ(from_dict<GQLLabel>(js(empty)), std::nullopt) << empty;
    EXPECT_EQ(from_dict<GQLIssue>(js(empty)), std::nullopt) << empty;
    EXPECT_EQ(from_dict<GQLPullRequest>(js(empty)), std::nullopt) << empty;
    EXPECT_EQ(from_dict<GQLRepository>(js(empty)), std::nullopt)
        << empty;  // its mapping would throw
  }
  // These two are checked while compiling, so a broken concept stops the build of this test
  // instead of failing at run time.
  static_assert(!GQLRecord<GQLBaseModel>, "the base has no mapping of its own");
  static_assert(GQLRecord<GQLPullRequest>);
}

TEST(GithubLabelMilestoneRepository, ReadTheirNodes) {
  const GQLLabel label = *from_dict<GQLLabel>(label_node());
  EXPECT_EQ(label.description, std::nullopt);
  // The default of false applies only when isDefault is absent, as in the plain fixture. A member
  // that is present must hold a usable value.
  EXPECT_FALSE(label.is_default);
  EXPECT_TRUE(from_dict<GQLLabel>(with(label_node(), "isDefault", true))->is_default);
  EXPECT_EQ(*from_dict<GQLLabel>(with(label_node(), "unknown", 1)), label)
      << "unread members change nothing";
  EXPECT_THROW(from_dict<GQLLabel>(with(label_node(), "isDefault", nullptr)), GithubPayloadError)
      << "a present null gets no default";
  EXPECT_THROW(from_dict<GQLLabel>(without(label_node(), "color")), GithubPayloadError);

  // The fixture covers three ways to have no value: description is null, closedAt is an empty text
  // and createdAt is absent. All three read as nullopt.
  const json::value milestone = issue_node().at("milestone");
  const GQLMilestone m = *from_dict<GQLMilestone>(milestone);
  EXPECT_EQ(m.description, std::nullopt);
  EXPECT_EQ(m.closed_at, std::nullopt) << "an empty text is no date";
  EXPECT_EQ(m.created_at, std::nullopt);
  ASSERT_TRUE(m.due_on);
  EXPECT_EQ(m.due_on->offset_minutes, 0) << "Z is UTC with zone";
  // Optional does not mean lenient: a date text that is not empty must parse, or the whole
  // milestone is refused.
  EXPECT_THROW(from_dict<GQLMilestone>(with(milestone, "createdAt", "soon")), GithubPayloadError);
  EXPECT_THROW(from_dict<GQLMilestone>(without(milestone, "state")), GithubPayloadError);

  // The nested owner object is flattened, so the record's owner is the login text itself.
  EXPECT_EQ(from_dict<GQLRepository>(js(R"({"name": "r", "owner": {"login": "o"}})"))->owner, "o");
  // An empty, null or absent owner each fails, because the login is required. The outer node still
  // has a name, so the rule that turns empty nodes into nullopt does not hide the error.
  EXPECT_THROW(from_dict<GQLRepository>(js(R"({"name": "r", "owner": {}})")), GithubPayloadError);
  EXPECT_THROW(from_dict<GQLRepository>(js(R"({"name": "r", "owner": null})")), GithubPayloadError);
  EXPECT_THROW(from_dict<GQLRepository>(js(R"({"name": "r"})")), GithubPayloadError);
}

TEST(GithubSimpleRecords, ReadIssuesAndPullRequestsInShort) {
  const json::value issue = js(R"({"id": "I", "title": "t", "parent": null,
      "projectItems": {"nodes": []}, "projectsV2": {"nodes": [{"id": "P", "number": 1, "title": "B", "url": "u"}]}})");
  const GQLIssueSimple simple = *from_dict<GQLIssueSimple>(issue);
  EXPECT_EQ(simple.parent_number, std::nullopt);
  // One filled list is enough for project_details to exist. The empty projectItems then shows up
  // as an empty list inside it.
  ASSERT_TRUE(simple.project_details);
  EXPECT_TRUE(simple.project_details->project_items.empty());
  EXPECT_EQ(simple.project_details->projects.size(), 1u);
  // The parent's url and number are read independently: a parent with only a url gives parent_url
  // "u" and leaves parent_number unset.
  EXPECT_EQ(from_dict<GQLIssueSimple>(js(R"({"id": "I", "title": "t", "parent": {"url": "u"}})"))
                ->parent_url,
            "u");
  EXPECT_EQ(from_dict<GQLIssueSimple>(js(R"({"id": "I", "title": "t", "parent": {"url": "u"}})"))
                ->parent_number,
            std::nullopt);
  // With nothing in either project list the record holds nullopt. GQLProjectDetails::from_dict on
  // its own would give a record with two empty lists for a filled node, so this collapse belongs
  // to the records that embed it.
  EXPECT_EQ(
      from_dict<GQLIssueSimple>(js(R"({"id": "I", "title": "t", "projectsV2": {"nodes": []}})"))
          ->project_details,
      std::nullopt);

  const GQLPullRequestSimple pr = *from_dict<GQLPullRequestSimple>(pull_request_node());
  // Of "a", null, an empty login and "b", the two real logins remain, in their order.
  EXPECT_EQ(pr.assignees, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pr.author, "octo");
  // closedAt is read although the fixture says closed is false, so the date does not depend on the
  // flag. Z and +00:00 parse to equal values.
  EXPECT_EQ(pr.closed_at, parse_iso8601("2024-05-01T10:00:00+00:00"));
  EXPECT_EQ(pr.merged_at, std::nullopt);
  ASSERT_TRUE(pr.labels);
  EXPECT_EQ(pr.labels->size(), 1u);
  EXPECT_EQ(pr.project_details, std::nullopt);
  EXPECT_EQ(pr.draft, true);

  // Both lists here hold entries, but every entry is skipped. The record decides after skipping,
  // so the result is nullopt and not an empty list. The innermost call changes author, the next
  // assignees, the outermost labels.
  const GQLPullRequestSimple bare = *from_dict<GQLPullRequestSimple>(
      with(with(with(pull_request_node(), "author", nullptr), "assignees",
                js(R"({"nodes": [null, {"login": ""}]})")),
           "labels", js(R"({"nodes": [null]})")));
  EXPECT_EQ(bare.author, std::nullopt);
  EXPECT_EQ(bare.assignees, std::nullopt) << "no empty list reaches the record";
  EXPECT_EQ(bare.labels, std::nullopt);
  // Each round drops one member from a fresh fixture, so the throw can only come from that member.
  for (const char* required : {"body", "bodyHTML", "bodyText", "closed", "number", "title", "url",
                               "state", "createdAt", "updatedAt"})
    EXPECT_THROW(from_dict<GQLPullRequestSimple>(without(pull_request_node(), required)),
                 GithubPayloadError)
        << required;
  // An empty text counts as no date. An optional date accepts that, as closedAt of the milestone
  // does, but createdAt is required here and so the record fails.
  EXPECT_THROW(from_dict<GQLPullRequestSimple>(with(pull_request_node(), "createdAt", "")),
               GithubPayloadError);
}

TEST(GithubProjectDetailsRecords, ReadNumbersAndProjectLinks) {
  // One node serves both record types, since the issue and the pull request fragment read the same
  // three members.
  const json::value node =
      json::object{{"number", 4},
                   {"projectItems", json::object{{"nodes", json::array{item_node()}}}},
                   {"projectsV2", json::object{{"nodes", json::array()}}}};
  const GQLIssueProjectDetails issue = *from_dict<GQLIssueProjectDetails>(node);
  EXPECT_EQ(issue.number, 4);
  ASSERT_TRUE(issue.project_details);
  EXPECT_EQ(issue.project_details->project_items.size(), 1u);
  EXPECT_TRUE(issue.project_details->projects.empty());
  // The two records share one type for project_details, so their values can be compared directly.
  EXPECT_EQ(from_dict<GQLPullRequestProjectDetails>(node)->project_details, issue.project_details);
  EXPECT_EQ(from_dict<GQLIssueProjectDetails>(js(R"({"number": 4, "projectItems": {"nodes": []}})"))
                ->project_details,
            std::nullopt);
  EXPECT_THROW(from_dict<GQLIssueProjectDetails>(js(R"({"projectItems": {}})")),
               GithubPayloadError);
  // A number given as text is not converted: "4" is refused although the integer 4 is accepted
  // above.
  EXPECT_THROW(from_dict<GQLPullRequestProjectDetails>(js(R"({"number": "4"})")),
               GithubPayloadError);
}

TEST(GithubIssueRecord, ReadsTheFullIssue) {
  const GQLIssue issue = *from_dict<GQLIssue>(issue_node());
  EXPECT_EQ(issue.assignees, std::vector<std::string>{"a"});
  EXPECT_EQ(issue.parent_number, 3);
  EXPECT_EQ(issue.closed_at, std::nullopt);
  EXPECT_EQ(issue.created_at.to_iso(), "2024-05-06T07:08:09+00:00");
  ASSERT_TRUE(issue.labels);
  EXPECT_EQ(issue.labels->size(), 2u) << "null entries are skipped";
  ASSERT_TRUE(issue.closed_by);
  EXPECT_EQ(issue.closed_by->front().number, 7);
  ASSERT_TRUE(issue.milestone);
  EXPECT_EQ(issue.milestone->title, "v1");
  ASSERT_TRUE(issue.project_details);
  EXPECT_EQ(issue.project_details->projects.front().number, 3);
  // The first pair of braces initialises the base class part of the aggregate, followed by name
  // and owner.
  EXPECT_EQ(issue.repository, (GQLRepository{{}, "r", "o"}));
  EXPECT_EQ(issue.comments, 0);
  EXPECT_EQ(issue.author, "octo");

  // Each case changes one thing in the full issue and checks the field it affects. The empty forms
  // differ by field: assignees becomes an empty vector whether the list is empty or absent, while
  // labels and closed_by become nullopt. A label list of null and {} counts as empty, because both
  // entries are skipped.
  struct Case {
    const char* name;
    json::value node;
    std::function<void(const GQLIssue&)> check;
  } cases[] = {
      {"parent null", with(issue_node(), "parent", nullptr),
       [](const GQLIssue& i) { EXPECT_EQ(i.parent_url, std::nullopt); }},
      {"parent missing", without(issue_node(), "parent"),
       [](const GQLIssue& i) { EXPECT_EQ(i.parent_number, std::nullopt); }},
      {"no assignees", with(issue_node(), "assignees", js(R"({"nodes": []})")),
       [](const GQLIssue& i) { EXPECT_EQ(i.assignees, std::vector<std::string>{}); }},
      {"assignees missing", without(issue_node(), "assignees"),
       [](const GQLIssue& i) { EXPECT_EQ(i.assignees, std::vector<std::string>{}); }},
      {"labels empty", with(issue_node(), "labels", js(R"({"nodes": []})")),
       [](const GQLIssue& i) { EXPECT_EQ(i.labels, std::nullopt); }},
      {"labels only null", with(issue_node(), "labels", js(R"({"nodes": [null, {}]})")),
       [](const GQLIssue& i) { EXPECT_EQ(i.labels, std::nullopt); }},
      {"no closing pull requests",
       with(issue_node(), "closedByPullRequestsReferences", js(R"({"nodes": []})")),
       [](const GQLIssue& i) { EXPECT_EQ(i.closed_by, std::nullopt); }},
      {"author null", with(issue_node(), "author", nullptr),
       [](const GQLIssue& i) { EXPECT_EQ(i.author, std::nullopt); }},
      {"author login empty", with(issue_node(), "author", js(R"({"login": ""})")),
       [](const GQLIssue& i) { EXPECT_EQ(i.author, std::nullopt); }},
      {"no projects",
       with(with(issue_node(), "projectItems", js("{}")), "projectsV2", js(R"({"nodes": []})")),
       [](const GQLIssue& i) { EXPECT_EQ(i.project_details, std::nullopt); }},
      {"repository null", with(issue_node(), "repository", nullptr),
       [](const GQLIssue& i) { EXPECT_EQ(i.repository, std::nullopt); }},
      {"milestone null", with(issue_node(), "milestone", nullptr),
       [](const GQLIssue& i) { EXPECT_EQ(i.milestone, std::nullopt); }},
      {"closed", with(issue_node(), "closedAt", "2024-05-08T00:00:00Z"),
       [](const GQLIssue& i) {
         EXPECT_EQ(i.closed_at, parse_iso8601("2024-05-08T00:00:00+00:00"));
       }},
  };
  // The trace puts the case name into a failure message, since the lambdas do not name their case.
  // Dereferencing the result relies on every case node being filled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(*from_dict<GQLIssue>(c.node));
  }
  // comments is required as well, although the record keeps only its totalCount as a number.
  for (const char* required :
       {"createdAt", "id", "number", "body", "state", "title", "url", "comments"})
    EXPECT_THROW(from_dict<GQLIssue>(without(issue_node(), required)), GithubPayloadError)
        << required;
  // Null entries and empty logins are skipped in the pull request fixture, but a filled assignee
  // object without a login member is an error.
  EXPECT_THROW(
      from_dict<GQLIssue>(with(issue_node(), "assignees", js(R"({"nodes": [{"name": "x"}]})"))),
      GithubPayloadError)
      << "an assignee without login";
  // The milestone has an id, so it is not an empty node that reads as nullopt. Its mapping runs,
  // misses the other members, and the error passes up through the issue.
  EXPECT_THROW(from_dict<GQLIssue>(with(issue_node(), "milestone", js(R"({"id": "M"})"))),
               GithubPayloadError)
      << "a bad nested record fails the issue";
}

TEST(GithubPullRequestRecord, ExtendsTheSimpleRecord) {
  json::value node = pull_request_node();
  // The members added here are the ones the full record reads beyond the simple fixture. They are
  // set on one node step by step, and the later checks vary copies of it.
  node.as_object()["closingIssuesReferences"] =
      js(R"({"nodes": [{"id": "I1", "title": "a"}, null, {"id": "I2", "title": "b"}]})");
  node.as_object()["repository"] = js(R"({"name": "r", "owner": {"login": "o"}})");
  node.as_object()["comments"] = js(R"({"totalCount": 5})");
  node.as_object()["projectItems"] = json::object{{"nodes", json::array{item_node()}}};
  const GQLPullRequest pr = *from_dict<GQLPullRequest>(node);
  // Reading number through the base reference shows that the simple record is a real base of the
  // full one, filled by the same from_dict call.
  EXPECT_EQ(static_cast<const GQLPullRequestSimple&>(pr).number, 7);
  ASSERT_EQ(pr.closing_issues_references.size(), 2u);
  // The null between the two issues leaves no gap, so the second one is at index 1.
  EXPECT_EQ(pr.closing_issues_references[1].id, "I2");
  EXPECT_EQ(pr.comments, 5);
  ASSERT_TRUE(pr.project_details);
  EXPECT_EQ(pr.project_details->project_items.size(), 1u) << "this fragment selects project items";

  // An empty, absent or all-null list gives an empty vector here, unlike labels, where nothing
  // left means nullopt.
  EXPECT_TRUE(
      from_dict<GQLPullRequest>(with(node, "closingIssuesReferences", js(R"({"nodes": []})")))
          ->closing_issues_references.empty());
  EXPECT_TRUE(from_dict<GQLPullRequest>(without(node, "closingIssuesReferences"))
                  ->closing_issues_references.empty());
  EXPECT_TRUE(
      from_dict<GQLPullRequest>(with(node, "closingIssuesReferences", js(R"({"nodes": [null]})")))
          ->closing_issues_references.empty());
  EXPECT_EQ(from_dict<GQLPullRequest>(with(node, "repository", nullptr))->repository, std::nullopt);
  EXPECT_EQ(from_dict<GQLPullRequest>(with(node, "comments", js(R"({"totalCount": 0})")))->comments,
            0);
  EXPECT_THROW(from_dict<GQLPullRequest>(without(node, "comments")), GithubPayloadError);

  // Boost.JSON objects iterate in insertion order, so the key list shows the order in which dump
  // writes the fields. Index 16 is the seventeenth key: adding or removing a field ahead of
  // project_details moves it and this number must follow.
  const json::value dumped = rec::dump(pr);
  std::vector<std::string> fields;
  for (const auto& member : dumped.as_object()) fields.emplace_back(member.key());
  EXPECT_EQ(fields.front(), "assignees");
  EXPECT_EQ(fields.back(), "comments");
  EXPECT_EQ(fields[16], "project_details") << "the simple record's fields first";
}

TEST(GithubProjectRecords, ReadItemsFieldValuesAndRoundTrip) {
  // The project types are read through their own static from_dict here, and the empty node rule
  // holds there too.
  EXPECT_EQ(GQLProjectBasic::from_dict(js("null")), std::nullopt);
  EXPECT_EQ(GQLProjectItemBasic::from_dict(js("{}")), std::nullopt);
  EXPECT_THROW(GQLProjectBasic::from_dict(js(R"({"id": "P", "number": 1, "title": "t"})")),
               GithubPayloadError);

  const GQLProjectItemBasic item = *GQLProjectItemBasic::from_dict(item_node());
  // Kept values stay in node order and close up over dropped ones. The third node is dropped, so
  // Due, the fourth, lands at index 2, Start at 3, Points at 4 and Notes at 5.
  ASSERT_EQ(item.field_values.size(), 6u);
  const auto& select = std::get<GQLProjectItemFieldSingleSelectValue>(item.field_values[0]);
  EXPECT_EQ(select.value, "Todo");
  EXPECT_EQ(select.option_id, "opt1");
  EXPECT_EQ(std::get<GQLProjectItemFieldTextValue>(item.field_values[1]).value, "Todo");
  const auto& due = std::get<GQLProjectItemFieldDateValue>(item.field_values[2]);
  EXPECT_EQ(due.value, parse_iso8601("2024-06-01T00:00:00"))
      << "a bare date is midnight without zone";
  EXPECT_EQ(std::get<GQLProjectItemFieldDateValue>(item.field_values[3]).value->offset_minutes, 0);
  EXPECT_EQ(std::get<GQLProjectItemFieldNumberValue>(item.field_values[4]).value, 3.0);
  // A null text still makes a text value, one without content. The presence of the text key
  // selects the kind, not what it holds.
  EXPECT_EQ(std::get<GQLProjectItemFieldTextValue>(item.field_values[5]).value, std::nullopt);
  EXPECT_EQ(item.created_at.offset_minutes, 0);

  // This node has both optionId and text. The single-select kind wins, so the order in which the
  // kinds are tried matters.
  const json::value both = js(R"({"id": "X", "type": "ISSUE", "createdAt": "2024-05-01T10:00:00Z",
      "updatedAt": "2024-05-01T10:00:00Z", "fieldValues": {"nodes": [{"optionId": "o", "text": "t", "name": "n",
      "field": {"name": "F"}}]}})");
  EXPECT_TRUE(std::holds_alternative<GQLProjectItemFieldSingleSelectValue>(
      GQLProjectItemBasic::from_dict(both)->field_values.front()));
  EXPECT_TRUE(
      GQLProjectItemBasic::from_dict(without(item_node(), "fieldValues"))->field_values.empty());
  EXPECT_TRUE(
      GQLProjectItemBasic::from_dict(with(item_node(), "fieldValues", js(R"({"nodes": null})")))
          ->field_values.empty());
  EXPECT_EQ(*GQLProjectItemBasic::from_dict(with(item_node(), "content", js(R"({"title": "t"})"))),
            item)
      << "content is not read";
  // A node with a null optionId is not dropped like one of an unknown kind. It fails the whole
  // item, and so does a date that does not parse.
  EXPECT_THROW(GQLProjectItemBasic::from_dict(
                   with(item_node(), "fieldValues",
                        js(R"({"nodes": [{"optionId": null, "field": {"name": "F"}}]})"))),
               GithubPayloadError);
  EXPECT_THROW(GQLProjectItemBasic::from_dict(
                   with(item_node(), "fieldValues",
                        js(R"({"nodes": [{"date": "June", "field": {"name": "F"}}]})"))),
               GithubPayloadError);

  // Single-select and text values of one name and value keep their kinds through the JSON form.
  const json::value same = js(R"({"id": "X", "type": "ISSUE", "createdAt": "2024-05-01T10:00:00Z",
      "updatedAt": "2024-05-01T10:00:00Z", "fieldValues": {"nodes": [
        {"name": "Todo", "optionId": "o", "field": {"name": "Status"}}, {"text": "Todo", "field": {"name": "Status"}}]}})");
  const GQLProjectItemBasic original = *GQLProjectItemBasic::from_dict(same);
  const json::value form = rec::dump(original);
  EXPECT_EQ(form.at("created_at"), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(form.at("field_values").at(1).at("field_type"), "text");
  EXPECT_EQ(rec::validate<GQLProjectItemBasic>(form), original);

  EXPECT_EQ(GQLProjectItemFieldTextValue{}.field_type, "text");
  // The tag of a concrete kind is fixed: it may be left out and is then filled in, but another
  // kind's tag is refused.
  EXPECT_THROW(
      rec::validate<GQLProjectItemFieldTextValue>(js(R"({"name": "n", "field_type": "date"})")),
      rec::ValidationError);
  EXPECT_EQ(rec::validate<GQLProjectItemFieldTextValue>(js(R"({"name": "n"})")).field_type, "text");

  // The generic value takes a value of any kind, but only the four kinds' tags.
  const auto generic = rec::validate<GQLProjectItemFieldValue>(
      js(R"({"name": "n", "value": [1, "a"], "field_type": "number"})"));
  EXPECT_EQ(generic.value, js(R"([1, "a"])"));
  // A missing value reads as JSON null, so value is optional in the generic form.
  EXPECT_EQ(
      rec::validate<GQLProjectItemFieldValue>(js(R"({"name": "n", "field_type": "date"})")).value,
      nullptr);
  // The three inputs fail for an unknown tag, a missing tag and a missing name. Unlike the
  // concrete kinds, the generic value has no tag to fall back on.
  for (const char* bad : {R"({"name": "n", "field_type": "iteration"})", R"({"name": "n"})",
                          R"({"field_type": "text"})"})
    EXPECT_THROW(rec::validate<GQLProjectItemFieldValue>(js(bad)), rec::ValidationError) << bad;
}

TEST(GithubProjectDetails, KeepsBothListsAndRoundTrips) {
  EXPECT_EQ(GQLProjectDetails::from_dict(js("null")), std::nullopt);
  EXPECT_EQ(GQLProjectDetails::from_dict(js("{}")), std::nullopt);
  // Any member makes the node count as filled, even number, which is not part of this record. That
  // is the difference from the {} above, which gives nullopt.
  const GQLProjectDetails none = *GQLProjectDetails::from_dict(js(R"({"number": 3})"));
  EXPECT_TRUE(none.project_items.empty() && none.projects.empty())
      << "a record with two empty lists";
  // A null project is skipped and a null nodes member reads as an empty list, so neither costs the
  // record its valid project.
  const GQLProjectDetails projects_only = *GQLProjectDetails::from_dict(
      json::object{{"projectsV2", json::object{{"nodes", json::array{nullptr, project_node()}}}},
                   {"projectItems", json::object{{"nodes", nullptr}}}});
  EXPECT_EQ(projects_only.projects.size(), 1u);
  EXPECT_TRUE(projects_only.project_items.empty());

  const GQLProjectDetails full = *GQLProjectDetails::from_dict(
      json::object{{"projectItems", json::object{{"nodes", json::array{item_node(), item_node()}}}},
                   {"projectsV2", json::object{{"nodes", json::array{project_node()}}}}});
  EXPECT_EQ(rec::validate<GQLProjectDetails>(rec::dump(full)), full);
  // The entry has an id but lacks the other project members, so it is an error and not skipped
  // like null.
  EXPECT_THROW(GQLProjectDetails::from_dict(json::object{
                   {"projectsV2", json::object{{"nodes", json::array{js(R"({"id": "x"})")}}}}}),
               GithubPayloadError);

  // validate accepts {} and fills in empty lists, whereas from_dict treats {} as no record.
  // Changing one record must not show in the other, so the default lists may not be shared.
  GQLProjectDetails a = rec::validate<GQLProjectDetails>(js("{}"));
  const GQLProjectDetails b = rec::validate<GQLProjectDetails>(js("{}"));
  a.projects.push_back(GQLProjectBasic{"P", 1, "t", "u"});
  EXPECT_TRUE(b.projects.empty());
}

TEST(GithubIssueFilterAndOrder, GiveTheQueryVariables) {
  // Fields that are not set leave no key at all, so an empty filter sends no variables instead of
  // nulls.
  EXPECT_TRUE(rec::validate<GQLIssueFilter>(js("{}")).to_dict().empty());
  // Comparing the serialized text pins the key order too: createdBy comes out first although the
  // input names states first. The snake case names become camel case on the way.
  EXPECT_EQ(json::serialize(
                rec::validate<GQLIssueFilter>(js(R"({"states": ["OPEN"], "created_by": "octo"})"))
                    .to_dict()),
            R"({"createdBy":"octo","states":["OPEN"]})");
  // Here objects are compared, and their equality ignores key order. milestone_number is text and
  // stays text, and since is passed on without being checked as a date.
  EXPECT_EQ(
      rec::validate<GQLIssueFilter>(js(R"({"milestone_number": "12", "since": "x"})")).to_dict(),
      js(R"({"milestoneNumber": "12", "since": "x"})").as_object());
  EXPECT_THROW(rec::validate<GQLIssueFilter>(js(R"({"states": ["MERGED"]})")),
               rec::ValidationError);
  // The integer 12 is refused where the text "12" was accepted, so no conversion takes place.
  EXPECT_THROW(rec::validate<GQLIssueFilter>(js(R"({"milestone_number": 12})")),
               rec::ValidationError);

  EXPECT_EQ(rec::validate<GQLIssueOrder>(js(R"({"field": "CREATED_AT", "direction": "ASC"})"))
                .to_variable(),
            js(R"({"field": "CREATED_AT", "direction": "ASC"})").as_object());
  // direction may be left out, which gives nullopt as checked next, but a null that is present is
  // refused.
  EXPECT_THROW(rec::validate<GQLIssueOrder>(js(R"({"field": "CREATED_AT", "direction": null})")),
               rec::ValidationError);
  EXPECT_EQ(rec::validate<GQLIssueOrder>(js(R"({"field": "CREATED_AT"})")).direction, std::nullopt);
  EXPECT_THROW(rec::validate<GQLIssueOrder>(js(R"({"field": "NAME"})")), rec::ValidationError);
  EXPECT_EQ(gql_direction_from("DESC"), GQLDirection::DESC);
  // These converters match the exact enum text, so the lower case form is unknown. They throw
  // std::invalid_argument and not the ValidationError of the record checks.
  EXPECT_THROW(gql_issue_order_by_from("created_at"), std::invalid_argument);
}

TEST(GithubCursorMeta, NeedsAllSixFields) {
  // A cursor may be null but its key must be there: this input passes, and the one below fails
  // only because forwards_cursor is missing.
  const auto meta =
      rec::validate<GithubApiCursorMeta>(js(R"({"total": 0, "total_page": 0, "has_next": false,
      "has_prev": false, "backwards_cursor": null, "forwards_cursor": null})"));
  // A default-built record equals zero counts, false flags and no cursors.
  EXPECT_EQ(meta, (GithubApiCursorMeta{}));
  EXPECT_THROW(
      rec::validate<GithubApiCursorMeta>(js(R"({"total": 0, "total_page": 0, "has_next": false,
      "has_prev": false, "backwards_cursor": null})")),
      rec::ValidationError);
  EXPECT_EQ(rec::json_schema<GithubApiCursorMeta>().at("description"), "Github API Cursor Meta.");
}

TEST(GithubIssueDocuments, JoinFragmentsOnceAndFillThePage) {
  const std::string& list = GQL_GET_LIST_ISSUE_QUERY();
  // Position 0 means the document opens with the label fragment, then a blank line, then the
  // milestone fragment.
  EXPECT_EQ(list.find(std::string(LABEL_FRAGMENT) + "\n\n" + std::string(MILESTONE_FRAGMENT)), 0u);
  EXPECT_EQ(&list, &GQL_GET_LIST_ISSUE_QUERY()) << "assembled once";
  // The page text begins with a comma and directly follows the bracket. GraphQL ignores commas, so
  // the query stays valid. Without a cursor there is no after argument.
  EXPECT_NE(with_page_query(list, construct_page_query(false, 30, std::nullopt))
                .find("issues(, first: 30, orderBy: $orderBy, filterBy: $filterBy)"),
            std::string::npos);
  // A given cursor is added as a quoted string literal in the query text, not as a variable.
  EXPECT_NE(with_page_query(GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY(),
                            construct_page_query(false, 100, "c1"))
                .find("issues(, first: 100, after: \"c1\")"),
            std::string::npos);
  // The query for a single issue has no page placeholder, so it is complete without
  // with_page_query.
  EXPECT_EQ(GQL_GET_ISSUE_QUERY().find("{page_query}"), std::string::npos);
  EXPECT_EQ(GQL_GET_ISSUE_QUERY().find("content {"), std::string::npos)
      << "the contentless item fragment";
  // The fragment's outer whitespace is pinned: the 38 characters are a newline, four spaces and
  // the 33 of the header, and the last six are four spaces, the brace and a newline.
  EXPECT_EQ(LABEL_FRAGMENT.substr(0, 38), "\n    fragment LabelFragment on Label {");
  EXPECT_EQ(LABEL_FRAGMENT.substr(LABEL_FRAGMENT.size() - 6), "    }\n");
}

}  // namespace
}  // namespace kivo::github
