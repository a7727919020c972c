// Request records of the pull-request routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/pull_request.h"
#include "kivo_server_plugins/github/helper/model/common.h"
#include "kivo_server_plugins/github/requests/repositories.h"
#include "kivo_server_plugins/github/tasks/search_pull_requests_task.h"

namespace kivo::github::requests {

// Typed bodies for searching, fetching and listing pull requests. Each record pairs plain members
// with a static describe, which receives a Binder for its own type so that names, defaults and
// limits can be tied to the members. The two single-repository records inherit owner and repo from
// BasicRepositoryRequest, whereas the search takes an optional list of repositories instead. An
// optional member can hold no value, which is a different state from false or an empty list.
struct SearchPullRequestsRequest : kivo::handler::BaseRequestModel {
  std::optional<std::vector<std::string>> repositories;
  std::optional<bool> merged;
  std::optional<bool> draft;
  std::optional<std::string> author;
  std::optional<std::vector<std::string>> labels;
  std::optional<PrState> state;
  std::optional<PrOrderBy> sort;
  std::optional<Direction> direction;
  std::optional<std::vector<PullRequestFields>> fields;
  std::optional<bool> summarize;
  std::optional<std::string> since;  // zero-padded YYYY-MM-DD once validated
  std::optional<std::string> until;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;

  static void describe(kivo::record::Binder<SearchPullRequestsRequest>& b);
};

struct GetPullRequestRequest : BasicRepositoryRequest {
  std::int64_t pull_number = 0;  // any integer

  static void describe(kivo::record::Binder<GetPullRequestRequest>& b);
};

struct GQLListPullRequestsRequest : BasicRepositoryRequest {
  std::optional<GQLIssueOrderBy> order_by;
  std::optional<GQLDirection> direction;
  std::optional<std::int64_t> per_page;
  std::optional<std::vector<GQLPullRequestState>> states;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> head;
  std::optional<std::string> base;
  std::optional<std::string> cursor;
  std::optional<bool> from_last;

  static void describe(kivo::record::Binder<GQLListPullRequestsRequest>& b);
};

}  // namespace kivo::github::requests

// Specialized at global scope because a template can only be specialized in a namespace that
// encloses it. It must be declared before code instantiates Describe for this enum.
template <>
struct kivo::record::Describe<kivo::github::GQLPullRequestState> {
  static void describe(kivo::record::EnumBinder<kivo::github::GQLPullRequestState>& b);
};
