/*
 * Describes the Projects V2 request bodies to the record layer: a describe() names its model, ties
 * JSON keys to struct members and adds the defaults, bounds and texts that go with them. A request
 * built on another takes the parent's fields through inherit<>() before adding its own. Checks
 * that bounds can't express run as after() hooks, on one value in FieldUpdate and on the whole
 * JSON object for the card dates. The enums are spelled in two places, to_string() and the
 * Describe specialisations at the end, and both must give the same text.
 */
#include "kivo_server_plugins/github/requests/projects.h"

#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/requests/common.h"
#include "platform/kivo_core/path_segment.h"
#include "platform/record/record.h"

namespace kivo::github {
namespace {

namespace rec = kivo::record;

// Builds the limit into the per_page descriptions from the same constant that le() enforces, so
// the documented maximum follows the real one when the constant changes.
std::string max_text() { return std::to_string(MAXIMUM_ITEM_PER_PAGE); }

// Runs as the after() hook of GithubListProjectCardsRequest. The hook gets the JSON object and not
// the struct, so the dates are named by key; these strings must match the b.field() names there,
// and the compiler can't check that.
void validate_dates(boost::json::object& record) {
  validate_fields_datetime_iso_8601(
      record, {"created_at_from", "created_at_to", "updated_at_from", "updated_at_to"});
}

}  // namespace

// Anything other than ASC yields "desc", so a third enumerator would be written as "desc" without
// a warning.
std::string_view to_string(OrderByDirection value) {
  return value == OrderByDirection::ASC ? "asc" : "desc";
}

// The switch has no default label, which lets a compiler with switch warnings on point out an
// enumerator that was added but not spelled here.
std::string_view to_string(OrderByField value) {
  switch (value) {
    case OrderByField::CREATED_AT:
      return "created_at";
    case OrderByField::NUMBER:
      return "number";
    case OrderByField::TITLE:
      return "title";
    case OrderByField::UPDATED_AT:
      return "updated_at";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. It gives the same
  // field that the order_by description names as the default.
  return "number";
}

// The texts are in mixed case, unlike the enumerator names, and equal those bound in
// Describe<ContentType>. PULL_REQUEST is the fall-through case here.
std::string_view to_string(ContentType value) {
  return value == ContentType::ISSUE ? "Issue" : "PullRequest";
}

// Holds what a request about one numbered project shares. GithubListProjectCardsRequest inherits
// it, so a changed bound or default here changes the card listing too.
void GithubProjectBaseRequest::describe(rec::Binder<GithubProjectBaseRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GithubProjectBaseRequest")
      .description("Github Projects V2 Base Request.");
  kivo_core::path_segment_documented(
      b.field("organization", &GithubProjectBaseRequest::organization).required())
      .description(ORGANIZATION_DESCRIPTION);
  // In JSON Schema, "not" with "const" 0 rules out that one number: 5 and -5 both fit the
  // annotation. It is a narrower statement than the gt(0) that GithubListProjectFieldsRequest puts
  // on its project number.
  b.field("number", &GithubProjectBaseRequest::number)
      .required()
      .annotate("not", boost::json::object{{"const", 0}})  // the listing refuses 0 itself
      .description(PROJECT_NUMBER_DESCRIPTION);
  // ge() and le() are inclusive, so a request for exactly the maximum passes and one more is
  // refused.
  b.field("per_page", &GithubProjectBaseRequest::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description("The number of items to return per page (max " + max_text() + ").");
  // Pages count from 1; a caller that counts from 0 has its first request refused.
  b.field("page", &GithubProjectBaseRequest::page)
      .default_value(DEFAULT_PAGE)
      .ge(1)
      .description("The page number to return.");
  b.field("force_new", &GithubProjectBaseRequest::force_new)
      .default_value(false)
      .description("If True, forces a new query to the API and updates the cache.");
}

void GithubListProjectCardsRequest::describe(rec::Binder<GithubListProjectCardsRequest>& b) {
  b.inherit<GithubProjectBaseRequest>()
      .name("GithubListProjectCardsRequest")
      .description("Github List Project Cards Request Body.");
  using R = GithubListProjectCardsRequest;
  // The filters have neither required() nor a default value. Their members are optional, which
  // keeps "not given" apart from an empty string.
  b.field("status", &R::status).description("Status of the project item");
  // The JSON key is "type" while the member is type_; callers see only the key.
  b.field("type", &R::type_).description("Type of the project item");
  // The date-time format describes one field at a time. The check of the text is made for all four
  // dates together by validate_dates, hooked in at the end of this function.
  b.field("created_at_from", &R::created_at_from)
      .format("date-time")
      .description("Filter item created at from (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)");
  b.field("created_at_to", &R::created_at_to)
      .format("date-time")
      .description("Filter item created at to (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)");
  b.field("updated_at_from", &R::updated_at_from)
      .format("date-time")
      .description("Filter item updated at from (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)");
  b.field("updated_at_to", &R::updated_at_to)
      .format("date-time")
      .description("Filter item updated at to (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)");
  b.field("summarize", &R::summarize)
      .default_value(false)
      .description("Whether to summarize the project items");
  // The helper takes the field binder itself, so the key, member and description are set up in its
  // argument before it adds its own part.
  kivo::common::callback::callback_urls_field(
      b.field("callback_urls", &R::callback_urls)
          .description(
              "List of callback URLs to receive the response. After the task is completed, the "
              "response will be sent to the callback URLs as a POST request. If 'callback_urls' is "
              "provided, 'waiting' will be set to False."));
  // The three states give two behaviours: null and false both mean background, and only true
  // waits. Code that reads the optional must not take an empty value for true.
  b.field("waiting", &R::waiting)
      .description(
          "Waiting mode. If True, wait for completion and return actual data (sync mode). If "
          "False or None, process in background and return immediately (background mode).");
  // Hooked on the record instead of on a field because the one check covers four keys. A new date
  // filter needs its key added to validate_dates as well.
  b.after(validate_dates);
}

// Stands on BaseRequestModel and not on GithubProjectBaseRequest, since a listing of projects has
// no project number to require. The paging and force_new fields are therefore repeated, and a
// change to them in one place has to be made in the other by hand.
void GithubListProjectsRequest::describe(rec::Binder<GithubListProjectsRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GithubListProjectsRequest")
      .description("Github List Projects Request Body.");
  using R = GithubListProjectsRequest;
  kivo_core::path_segment_documented(b.field("organization", &R::organization).required())
      .description(ORGANIZATION_DESCRIPTION);
  b.field("query", &R::query).description("Query to search for");
  b.field("force_new", &R::force_new)
      .default_value(false)
      .description("If True, forces a new query to the API and updates the cache.");
  // The "number" default is stated in the text and not set through default_value(), so editing
  // this description doesn't change the sort that is applied.
  b.field("order_by", &R::order_by)
      .description(
          "Sorts the results by the given field. Available fields: created_at, number, title, "
          "updated_at.\n        If not provided, default to \"number\".");
  // As with order_by, "desc" is given here as text only; the member is an optional and can be
  // empty.
  b.field("direction", &R::direction)
      .description(
          "The direction in which to order the results by. Available directions: asc, desc.\n"
          "        If not provided, default to \"desc\".");
  b.field("per_page", &R::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description("The number of results per page (max " + max_text() + ").");
  b.field("page", &R::page)
      .default_value(DEFAULT_PAGE)
      .ge(1)
      .description("The page number to return.");
}

// Names a project by organization and project_number, and the thing to add by repository,
// content_type and content_number. All five are required, so the struct's initial values never
// stand in for a missing key.
void GithubAddProjectItemRequest::describe(rec::Binder<GithubAddProjectItemRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GithubAddProjectItemRequest")
      .description("Github Add Project Item Request Body.");
  using R = GithubAddProjectItemRequest;
  kivo_core::path_segment_documented(b.field("organization", &R::organization).required())
      .description(ORGANIZATION_DESCRIPTION);
  // The key is "project_number" here but "number" in GithubProjectBaseRequest, so a body written
  // for one request doesn't fit the other.
  b.field("project_number", &R::project_number).required().description(PROJECT_NUMBER_DESCRIPTION);
  kivo_core::path_segment_documented(b.field("repository", &R::repository).required())
      .description("The repository that owns the issue or pull request.");
  b.field("content_type", &R::content_type)
      .required()
      .description("The type of item to add to the project. Must be either Issue or PullRequest.");
  // GitHub numbers issues and pull requests from one sequence per repository, so 42 is either an
  // issue or a pull request there, and content_type has to agree with it.
  b.field("content_number", &R::content_number)
      .required()
      .description("The number of the Issue or Pull Request to add to the project item.");
}

void GithubGetProjectItemRequest::describe(rec::Binder<GithubGetProjectItemRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GithubGetProjectItemRequest")
      .description("Github Get Project Item Request Body.");
  using R = GithubGetProjectItemRequest;
  kivo_core::path_segment_documented(b.field("organization", &R::organization).required())
      .description(ORGANIZATION_DESCRIPTION);
  b.field("project_number", &R::project_number).required().description(PROJECT_NUMBER_DESCRIPTION);
  b.field("item_id", &R::item_id)
      .required()
      .description("The unique identifier of the project item.");
  b.field("force_new", &R::force_new)
      .default_value(false)
      .description("If True, forces a new query to the API and bypasses the cache.");
}

// Describes one element of the "fields" list in GithubUpdateProjectItemRequest.
void FieldUpdate::describe(rec::Binder<FieldUpdate>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("FieldUpdate")
      .description("Single field update for a project item.");
  b.field("id", &FieldUpdate::id)
      .required()
      .description("The ID of the project field to update (integer).");
  b.field("value", &FieldUpdate::value)
      // Any value read as it came (a union would turn 3.0 into 3), limited to these kinds.
      .type(rec::type::with_schema_hook(rec::type::any(),
                                        [](boost::json::object& schema) {
                                          // Replaces the open "any" schema with the four accepted
                                          // kinds. This changes the published schema only; the
                                          // hook below does the refusing, so the two lists must be
                                          // changed together.
                                          schema["anyOf"] =
                                              boost::json::array{{{"type", "string"}},
                                                                 {{"type", "integer"}},
                                                                 {{"type", "number"}},
                                                                 {{"type", "null"}}};
                                        }))
      .after([](boost::json::value& value) {
        // is_number() is true for signed, unsigned and floating values alike, so "3", 3, 3.0 and
        // null pass while true, [3] and {} throw. Null passes even though the field is required:
        // {"id": 7, "value": null} clears the field, but {"id": 7} is an error, so a forgotten
        // value can't clear anything.
        if (!(value.is_string() || value.is_number() || value.is_null()))
          throw rec::ValueError("value must be a string, a number or null");
      })
      .required()
      .description(
          "The new value for the field. Can be: String (for text fields), Number (int or float "
          "for number fields), None (to clear the field).");
}

void GithubUpdateProjectItemRequest::describe(rec::Binder<GithubUpdateProjectItemRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GithubUpdateProjectItemRequest")
      .description("Github Update Project Item Request Body.");
  using R = GithubUpdateProjectItemRequest;
  kivo_core::path_segment_documented(b.field("organization", &R::organization).required())
      .description(ORGANIZATION_DESCRIPTION);
  b.field("project_number", &R::project_number).required().description(PROJECT_NUMBER_DESCRIPTION);
  b.field("item_id", &R::item_id)
      .required()
      .description("The unique identifier of the project item.");
  // An empty list is refused, so an accepted update has at least one field to change.
  b.field("fields", &R::fields)
      .required()
      .min_length(1)
      .description(
          "List of field updates. Each field contains an 'id' (integer) and 'value' (string | "
          "number | null).");
}

void GithubListProjectFieldsRequest::describe(rec::Binder<GithubListProjectFieldsRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GithubListProjectFieldsRequest")
      .description("Github List Project Fields Request Body.");
  using R = GithubListProjectFieldsRequest;
  kivo_core::path_segment_documented(b.field("organization", &R::organization).required())
      .description(ORGANIZATION_DESCRIPTION);
  // gt(0) is exclusive: 1 is the lowest number accepted, and 0 and negatives are refused.
  b.field("project_number", &R::project_number)
      .required()
      .gt(0)
      .description(PROJECT_NUMBER_DESCRIPTION);
  b.field("per_page", &R::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description("Number of results per page (max " + max_text() + ").");
  // This listing pages by cursor, so it has "before" and "after" where the other listings have
  // "page". The cursors carry no default and no check of their own; they are meant to be handed
  // back as received.
  b.field("before", &R::before)
      .description(
          "A cursor from Link header. If specified, searches for results before this cursor.");
  b.field("after", &R::after)
      .description(
          "A cursor from Link header. If specified, searches for results after this cursor.");
  b.field("force_new", &R::force_new)
      .default_value(false)
      .description("If true, bypass cache and fetch fresh data.");
}

}  // namespace kivo::github

namespace rec = kivo::record;

// A value() call gives the enumerator, its name and its JSON text, in that order. The JSON text
// must stay equal to what to_string(OrderByDirection) returns.
void rec::Describe<kivo::github::OrderByDirection>::describe(
    rec::EnumBinder<kivo::github::OrderByDirection>& b) {
  using kivo::github::OrderByDirection;
  b.name("OrderByDirection").description("Order by direction.");
  b.value(OrderByDirection::ASC, "ASC", "asc").value(OrderByDirection::DESC, "DESC", "desc");
}

// The texts here are also listed by hand in the order_by description of GithubListProjectsRequest,
// so a new field has to be added there, here and in to_string().
void rec::Describe<kivo::github::OrderByField>::describe(
    rec::EnumBinder<kivo::github::OrderByField>& b) {
  using kivo::github::OrderByField;
  b.name("OrderByField").description("Order by field.");
  b.value(OrderByField::CREATED_AT, "CREATED_AT", "created_at")
      .value(OrderByField::NUMBER, "NUMBER", "number")
      .value(OrderByField::TITLE, "TITLE", "title")
      .value(OrderByField::UPDATED_AT, "UPDATED_AT", "updated_at");
}

// The JSON texts are "Issue" and "PullRequest", as the content_type description tells callers, and
// not the upper-case names beside them.
void rec::Describe<kivo::github::ContentType>::describe(
    rec::EnumBinder<kivo::github::ContentType>& b) {
  using kivo::github::ContentType;
  b.name("ContentType").description("Content type for project items.");
  b.value(ContentType::ISSUE, "ISSUE", "Issue")
      .value(ContentType::PULL_REQUEST, "PULL_REQUEST", "PullRequest");
}
