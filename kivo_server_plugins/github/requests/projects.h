// Request bodies of the Projects V2 routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::github {

// Shared by several describe() functions so that the same field reads alike across the requests.
// Being inline, the constants can sit in a header that many sources include.
inline constexpr const char* ORGANIZATION_DESCRIPTION = "The organization that owns the project.";
inline constexpr const char* PROJECT_NUMBER_DESCRIPTION = "The number of the project.";

// The order of the enumerators carries no meaning, as the texts are assigned one by one. A new
// enumerator needs its text in both to_string() and the matching Describe specialisation.
enum class OrderByDirection { ASC, DESC };
enum class OrderByField { CREATED_AT, NUMBER, TITLE, UPDATED_AT };
enum class ContentType { ISSUE, PULL_REQUEST };

// The returned views point at string literals, so they stay valid for the whole run and can be
// kept without a copy.
std::string_view to_string(OrderByDirection value);  // "asc", "desc"
std::string_view to_string(OrderByField value);      // "created_at", "number", ...
std::string_view to_string(ContentType value);       // "Issue", "PullRequest"

struct GithubProjectBaseRequest : kivo::handler::BaseRequestModel {
  std::string organization;
  // The 0 only keeps the member initialised; describe() makes the key required.
  std::int64_t number = 0;
  // Optional even though describe() sets a default, so a struct filled in by hand, without the
  // binder, can have it empty.
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
  std::optional<bool> force_new;

  static void describe(kivo::record::Binder<GithubProjectBaseRequest>& b);
};

struct GithubListProjectCardsRequest : GithubProjectBaseRequest {
  std::optional<std::string> status;
  std::optional<std::string> type_;  // "type"
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  std::optional<bool> summarize;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;

  // Static and hiding the parent's describe(), not overriding it. The parent's fields come in
  // through the inherit<>() call in the body, which must stay.
  static void describe(kivo::record::Binder<GithubListProjectCardsRequest>& b);
};

struct GithubListProjectsRequest : kivo::handler::BaseRequestModel {
  std::string organization;
  std::optional<std::string> query;
  std::optional<bool> force_new;
  std::optional<OrderByField> order_by;
  std::optional<OrderByDirection> direction;
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;

  static void describe(kivo::record::Binder<GithubListProjectsRequest>& b);
};

struct GithubAddProjectItemRequest : kivo::handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::string repository;
  // Not a default for callers: content_type is required, and ISSUE merely gives a fresh struct a
  // defined value.
  ContentType content_type = ContentType::ISSUE;
  std::int64_t content_number = 0;

  static void describe(kivo::record::Binder<GithubAddProjectItemRequest>& b);
};

struct GithubGetProjectItemRequest : kivo::handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::int64_t item_id = 0;
  std::optional<bool> force_new;

  static void describe(kivo::record::Binder<GithubGetProjectItemRequest>& b);
};

// Single field update for a project item. `value` keeps its JSON kind: text, integer, fraction
// number or null.
struct FieldUpdate : kivo::handler::BaseRequestModel {
  std::int64_t id = 0;
  // Limited to text, number or null by the hook in describe(), not by this type. A FieldUpdate
  // filled in directly can hold an array or object, since that hook is not run.
  boost::json::value value;

  static void describe(kivo::record::Binder<FieldUpdate>& b);
};

struct GithubUpdateProjectItemRequest : kivo::handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::int64_t item_id = 0;
  // Non-empty once read through describe(); empty in a default-constructed request.
  std::vector<FieldUpdate> fields;

  static void describe(kivo::record::Binder<GithubUpdateProjectItemRequest>& b);
};

struct GithubListProjectFieldsRequest : kivo::handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<bool> force_new;

  static void describe(kivo::record::Binder<GithubListProjectFieldsRequest>& b);
};

}  // namespace kivo::github

// These specialisations are declared in the header so that sources binding the enums see them
// before first use, as C++ requires of an explicit specialisation. They stand outside kivo::github
// because a template can be specialised only from a namespace that encloses it.
template <>
struct kivo::record::Describe<kivo::github::OrderByDirection> {
  static void describe(kivo::record::EnumBinder<kivo::github::OrderByDirection>& b);
};
template <>
struct kivo::record::Describe<kivo::github::OrderByField> {
  static void describe(kivo::record::EnumBinder<kivo::github::OrderByField>& b);
};
template <>
struct kivo::record::Describe<kivo::github::ContentType> {
  static void describe(kivo::record::EnumBinder<kivo::github::ContentType>& b);
};
