// Bodies of POST "/list_commits" and "/search_commits".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/github/requests/repositories.h"
#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"

namespace kivo::github::requests {

// `since` and `until` must be ISO 8601 when set; they stay the texts sent.
struct GetCommitsRequest : BasicRepositoryRequest {
  std::optional<std::string> sha;
  std::optional<std::string> path;
  std::optional<std::string> author;
  std::optional<std::string> committer;  // accepted, not handed to the listing
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
  std::optional<std::string> since;
  std::optional<std::string> until;

  static void describe(kivo::record::Binder<GetCommitsRequest>& b);
};

struct SearchCommitsRequest : kivo::handler::BaseRequestModel {
  std::optional<std::vector<std::string>> repositories;
  std::optional<std::string> author;
  std::optional<std::vector<CommitFields>> fields;
  std::optional<bool> summarize;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<bool> waiting;

  static void describe(kivo::record::Binder<SearchCommitsRequest>& b);
};

}  // namespace kivo::github::requests
