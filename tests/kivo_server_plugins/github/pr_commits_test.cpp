// The commit search's pure parts: field records, the search query and the author match.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

const json::value RAW = json::parse(R"({"sha": "abc", "html_url": "https://github.invalid/c/abc",
  "author": {"login": "Alice"},
  "commit": {"message": "Fix", "author": {"name": "alice", "email": "a@x.invalid",
  "date": "2024-01-02T03:04:05Z"}}})");

TEST(GithubCommitRecordsOfASearch, TakeTheRequestedFieldsInOrder) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> fields;
    const char* record;
  } cases[] = {
      {"default", std::nullopt,
       R"({"sha":"abc","message":"Fix","author_name":"alice","author_email":"a@x.invalid",)"
       R"("author_date":"2024-01-02T03:04:05Z","html_url":"https://github.invalid/c/abc","repository":"o/r"})"},
      {"empty is default", std::vector<std::string>{}, nullptr},
      {"sha and pr_state", std::vector<std::string>{"sha", "pr_state"}, R"({"sha":"abc"})"},
      {"pr_number only", std::vector<std::string>{"pr_number"}, "{}"},
      {"url", std::vector<std::string>{"url"}, R"({"url":"https://github.invalid/c/abc"})"},
      {"repeated name keeps its place", std::vector<std::string>{"message", "sha", "message"},
       R"({"message":"Fix","sha":"abc"})"},
      {"unknown names ignored", std::vector<std::string>{"nope", "sha"}, R"({"sha":"abc"})"},
  };
  const std::string defaults = json::serialize(_extract_commit_data(RAW, "o/r"));
  for (const auto& c : cases)
    EXPECT_EQ(json::serialize(_extract_commit_data(RAW, "o/r", c.fields)),
              c.record ? c.record : defaults)
        << c.name;

  std::ostringstream log;
  spdlog::drop("kivo_server_plugins.github.tasks.get_all_pr_commits_task");
  auto logger =
      std::make_shared<spdlog::logger>("kivo_server_plugins.github.tasks.get_all_pr_commits_task",
                                       std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  logger->set_pattern("%l %v");
  spdlog::register_logger(logger);
  const json::value no_author = json::parse(R"({"sha": "s", "commit": {"message": null}})");
  EXPECT_EQ(json::serialize(_extract_commit_data(no_author, "o/r")),
            R"({"sha":"s","repository":"o/r"})");
  EXPECT_TRUE(log.str().empty()) << "absent keys are no failure";
  const json::value null_author = json::parse(R"({"sha": "s", "commit": {"author": null}})");
  EXPECT_EQ(json::serialize(_extract_commit_data(null_author, "o/r")),
            R"({"sha":"s","repository":"o/r"})");
  for (const char* field : {"author_name", "author_email", "author_date"})
    EXPECT_NE(log.str().find(std::string("warning Could not extract field ") + field + ": "),
              std::string::npos)
        << field;
  spdlog::drop("kivo_server_plugins.github.tasks.get_all_pr_commits_task");
}

TEST(GithubCommitRecordsOfASearch, QueryAndAuthorMatch) {
  const auto at = [](const char* t) { return kivo::datetime::parse_iso8601(t); };
  struct Case {
    std::optional<std::string> author;
    std::optional<kivo::datetime::DateTime> since, until;
    const char* query;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "repo:octo/widgets is:pr"},
      {"", std::nullopt, std::nullopt, "repo:octo/widgets is:pr"},
      {"alice", at("2024-01-01"), at("2024-01-31T23:00:00"),
       "repo:octo/widgets is:pr author:alice created:2024-01-01..2024-01-31"},
      {"alice", std::nullopt, at("2024-03-31"),
       "repo:octo/widgets is:pr author:alice created:<=2024-03-31"},
      {std::nullopt, at("2024-03-01"), std::nullopt,
       "repo:octo/widgets is:pr created:>=2024-03-01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_build_pr_search_query("octo/widgets", c.author, c.since, c.until), c.query);

  EXPECT_FALSE(_is_author_match(std::string("Alice"), RAW, "ALICE"));
  EXPECT_TRUE(_is_author_match(std::string("Alice"), RAW, "Alice"));
  EXPECT_TRUE(_is_author_match(std::nullopt, RAW, "alice")) << "the git author name";
  EXPECT_FALSE(_is_author_match(std::nullopt, RAW, "a@x.invalid")) << "never the e-mail";
  EXPECT_FALSE(_is_author_match(std::nullopt, json::parse(R"({"author": null})"), "alice"));
  EXPECT_EQ(commit_field_from("pr_state"), CommitFields::PR_STATE);
  EXPECT_EQ(commit_field_from("PR_STATE"), std::nullopt);
}

}  // namespace
}  // namespace kivo::github
