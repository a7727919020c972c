// The search date windows: GitHub timestamps in every form the searches meet, inclusive days.
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/tasks/search_dates.h"
#include "kivo_server_plugins/github/tasks/search_issues_task.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::datetime::DateTime;
using kivo::datetime::parse_iso8601;

// Fixture that swaps the logger registered under the issue search task's name for one writing into
// a string stream. The code under test looks its logger up by that name, so its warnings and debug
// lines end up in log_, where the tests can search them.
class GithubSearchDates : public ::testing::Test {
 protected:
  void SetUp() override {
    // spdlog throws when a name is registered twice, so an existing logger of this name has to go
    // before the new one is registered.
    spdlog::drop(LOGGER);
    auto logger = std::make_shared<spdlog::logger>(
        LOGGER, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    // Level name, a space, then the bare message: the tests search for texts such as "warning
    // Failed to parse", which a pattern with a timestamp between the two would break.
    logger->set_pattern("%l %v");
    // A new spdlog logger starts at info, which would swallow the debug lines about the added date
    // filters.
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  // The sink holds a reference to log_, so the registry must let go of the logger before the
  // fixture and its stream are destroyed.
  void TearDown() override { spdlog::drop(LOGGER); }
  static constexpr const char* LOGGER = "kivo_server_plugins.github.tasks.search_issues_task";
  std::ostringstream log_;
};

TEST_F(GithubSearchDates, ReadGithubTimestamps) {
  struct Case {
    json::value text;
    std::optional<const char*> iso;  // ISO text with offset of the result
  } cases[] = {
      {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30+00:00"},
      {"2024-03-05T10:20:30+07:00", "2024-03-05T10:20:30+07:00"},
      {"2024-03-05", "2024-03-05T00:00:00+00:00"},
      {"2024-03-05T10:20:30", "2024-03-05T10:20:30+00:00"},
      {"2024-3-5T10:20:30Z", "2024-03-05T10:20:30+00:00"},
      {"2024-3-5T1:2:3", "2024-03-05T01:02:03+00:00"},
      {"tomorrow", std::nullopt},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {42, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both searches have their own parser; the same value goes through each, and the pull request
    // result is compared with the issue result.
    const auto issue = issue_search::_parse_github_datetime(c.text);
    const auto pull = pull_request_search::_parse_github_datetime(c.text);
    ASSERT_EQ(issue.has_value(), c.iso.has_value()) << json::serialize(c.text);
    if (c.iso) {
      EXPECT_EQ(issue->to_iso(), *c.iso);
      EXPECT_EQ(*pull, *issue);
    }
  }
  const std::string log = log_.str();
  EXPECT_NE(log.find("warning Failed to parse GitHub datetime: tomorrow. Error: "),
            std::string::npos);
  // An empty text would show up as "datetime: . Error", so the absence of "datetime: . " proves
  // that it yields no date without a warning, unlike "tomorrow".
  EXPECT_EQ(log.find("datetime: . "), std::string::npos) << "no warning for an empty value";
  // Given a parsed DateTime, the function returns a DateTime directly, not an optional. A value
  // without a zone is taken as UTC; one with +02:00 keeps its offset.
  EXPECT_EQ(issue_search::_parse_github_datetime(parse_iso8601("2024-01-01T09:00:00")).to_iso(),
            "2024-01-01T09:00:00+00:00");
  EXPECT_EQ(
      issue_search::_parse_github_datetime(parse_iso8601("2024-01-01T09:00:00+02:00")).to_iso(),
      "2024-01-01T09:00:00+02:00");
}

TEST_F(GithubSearchDates, IssueWindowIsInclusiveAndStopsAfterUntil) {
  const auto [since, until] = issue_search::_prepare_date_filters(
      parse_iso8601("2024-01-01T00:00:00"), parse_iso8601("2024-01-31T00:00:00"));
  EXPECT_EQ(since->to_iso(), "2024-01-01T00:00:00+00:00");
  // The end day is widened by replacing the time of day, so 2024-01-31T00:00:00 becomes 23:59:59
  // and issues created during that day still count.
  EXPECT_EQ(until->to_iso(), "2024-01-31T23:59:59+00:00");
  EXPECT_NE(log_.str().find("debug Added since_date filter: 2024-01-01 00:00:00+00:00"),
            std::string::npos);
  EXPECT_NE(log_.str().find("debug Added until_date filter: 2024-01-31 23:59:59+00:00"),
            std::string::npos);
  // Hour, minute and second are replaced and nothing else: 08:00:00.5+02:00 becomes
  // 23:59:59.5+02:00.
  EXPECT_EQ(issue_search::_prepare_date_filters(std::nullopt,
                                                parse_iso8601("2024-01-31T08:00:00.5+02:00"))
                .second->to_iso(),
            "2024-01-31T23:59:59.500000+02:00")
      << "the fraction and zone stay";

  struct Case {
    json::value created;
    // Being too new both fails and stops, being too old fails without stopping, and a date that is
    // missing or unreadable passes. 2024-02-01T00:30:00+01:00 is 23:30 UTC on 31 January, hence
    // inside; 23:59:59.5Z is half a second past the end.
    bool passes, stops;
  } cases[] = {
      {"2024-01-31T23:59:59Z", true, false},
      {"2024-02-01T00:00:00Z", false, true},
      {"2024-01-01T00:00:00Z", true, false},
      {"2023-12-31T23:59:59Z", false, false},
      {nullptr, true, false},
      {"", true, false},
      {"garbage", true, false},
      {"2024-02-01T00:30:00+01:00", true, false},
      {"2024-01-31T23:59:59.5Z", false, true},
      {"2024-02-30T00:00:00Z", true, false},
  };
  for (const auto& c : cases) {
    const json::object issue{{"created_at", c.created}};
    EXPECT_EQ(issue_search::_passes_date_filters(issue, since, until), c.passes)
        << json::serialize(c.created);
    EXPECT_EQ(issue_search::_should_break_early(issue, true, until), c.stops)
        << json::serialize(c.created);
    // The join's own loop reads GitHub's form directly: the same outcome.
    const json::array kept = issue_search::_filter_issue(
        json::array{issue, json::object{{"number", 2}}}, "o/r", {"number"}, {},
        parse_iso8601("2024-01-01T00:00:00"), parse_iso8601("2024-01-31T00:00:00"));
    // The second issue has no created_at, so it passes whenever the loop reaches it. A stop on the
    // first leaves 0, a skipped first leaves 1, and a passing first leaves 2.
    EXPECT_EQ(kept.size(), c.stops ? 0u : c.passes ? 2u : 1u) << json::serialize(c.created);
  }
  for (const char* text : {"2024-03-05T10:20:30Z", "2024-02-29T23:59:59Z", "0001-01-01T00:00:00Z"})
    EXPECT_EQ(github_utc_instant(text), issue_search::_parse_github_datetime(text)->instant)
        << text;
  // The direct reader takes exactly the form YYYY-MM-DDTHH:MM:SSZ with real calendar and clock
  // values. A space for the T, a missing Z, a fraction or a stray letter gives no result.
  for (const char* text : {"2024-02-30T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-05T24:00:00Z",
                           "2024-03-05T10:20:60Z", "2024-03-05 10:20:30Z", "2024-03-05T10:20:30",
                           "2024-03-05T10:20:30.1Z", "2024-03-05T10:20:3aZ"})
    EXPECT_FALSE(github_utc_instant(text)) << text;
  EXPECT_TRUE(issue_search::_passes_date_filters({}, since, until));
  EXPECT_FALSE(issue_search::_should_break_early(
      json::object{{"created_at", "2030-01-01T00:00:00Z"}}, false, until))
      << "only since: never stops";
}

TEST_F(GithubSearchDates, PullRequestWindowFromDayTexts) {
  const auto both = pull_request_search::_prepare_date_filters(
      json::parse(R"({"since": "2024-01-01", "until": "2024-01-31"})").as_object());
  EXPECT_EQ(both.since_date->to_iso(), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(both.until_date->to_iso(), "2024-01-31T23:59:59+00:00");
  const auto none = pull_request_search::_prepare_date_filters({});
  EXPECT_FALSE(none.since_date || none.until_date);
  EXPECT_FALSE(pull_request_search::_prepare_date_filters(
                   json::parse(R"({"since": "2024-01-01"})").as_object())
                   .until_date);
  // An unreadable bound given by the caller is an error, whereas an unreadable created_at on an
  // issue lets that issue pass.
  EXPECT_THROW(pull_request_search::_prepare_date_filters(
                   json::parse(R"({"since": "31/01/2024"})").as_object()),
               std::invalid_argument);
}

TEST(GithubIssueSearchVocabulary, TextsSelectTheSameMembers) {
  EXPECT_EQ(issue_order_by_from("comments"), IssueOrderBy::COMMENTS);
  EXPECT_EQ(issue_order_by_from("popularity"), std::nullopt);
  EXPECT_EQ(issue_state_from("all"), IssueState::ALL);
  EXPECT_EQ(to_string(IssueFields::CREATOR), "creator");
  const std::vector<std::string>& core = CORE_FIELDS();
  ASSERT_EQ(core.size(), 15u);
  EXPECT_EQ(core[10], "assignees");
  EXPECT_EQ(core[11], "assignee");
  // The enum puts ASSIGNEE before ASSIGNEES while the core list has them the other way round, so
  // the list's order cannot be rebuilt by sorting on enum values.
  EXPECT_LT(static_cast<int>(IssueFields::ASSIGNEE), static_cast<int>(IssueFields::ASSIGNEES));
  for (const std::string& f : core) EXPECT_TRUE(issue_field_from(f)) << f;
}

}  // namespace
}  // namespace kivo::github
