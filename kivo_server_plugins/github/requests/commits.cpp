/*
 * Defines how the bodies for listing one repository's commits and for searching commits across
 * repositories are read: field names, defaults, limits and descriptions. Both models end with the
 * same hook, which checks their since and until texts once the fields are bound. Only the listing
 * has numbered paging; the search has a field selection, a summary switch and background delivery
 * instead.
 */
#include "kivo_server_plugins/github/requests/commits.h"

#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/requests/common.h"
#include "platform/record/record.h"

namespace kivo::github::requests {
namespace {

namespace rec = kivo::record;

// The author and date descriptions are shared by both models, so an edit here changes the
// documentation of both requests.
constexpr const char* COMMIT_AUTHOR_DESCRIPTION =
    R"(GitHub username or email address to use to filter by commit author.)";
constexpr const char* COMMIT_SINCE_DESCRIPTION =
    R"(Only show results since this date. This is a timestamp in ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ. Due to limitations of Git, timestamps must be between 1970-01-01 and 2099-12-31 (inclusive) or unexpected results may be returned.)";
constexpr const char* COMMIT_UNTIL_DESCRIPTION =
    R"(Only show results until this date. This is a timestamp in ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ. Due to limitations of Git, timestamps must be between 1970-01-01 and 2099-12-31 (inclusive) or unexpected results may be returned.)";

// Validate date format.
void validate_commit_dates(boost::json::object& record) {
  // The check looks members up with at(), which throws when one is missing. It therefore relies on
  // since and until being present in the record, with null standing for "not set"; null and empty
  // texts are skipped. The parsed times are discarded, so the record keeps the texts as sent.
  validate_fields_datetime_iso_8601(record, {"since", "until"});
}

}  // namespace

// Binds the repository fields of the base first, then the commit filters and paging. Every field
// added here has a default, so a body that satisfies the base request is enough.
void GetCommitsRequest::describe(rec::Binder<GetCommitsRequest>& b) {
  b.inherit<BasicRepositoryRequest>()
      .name("GetCommitsRequest")
      .description(
          R"(Request model for listing repository commits, based on the GitHub REST API.)");
  b.field("sha", &GetCommitsRequest::sha)
      .default_value(nullptr)
      .description(
          R"(SHA or branch to start listing commits from. Default: the repository’s default branch.)");
  b.field("path", &GetCommitsRequest::path)
      .default_value(nullptr)
      .description(R"(Only commits containing this file path will be returned.)");
  b.field("author", &GetCommitsRequest::author)
      .default_value(nullptr)
      .description(COMMIT_AUTHOR_DESCRIPTION);
  b.field("committer", &GetCommitsRequest::committer)
      .default_value(nullptr)
      .description(R"(GitHub username or email address to use to filter by commit committer.)");
  b.field("per_page", &GetCommitsRequest::per_page)
      .default_value(DEFAULT_ITEM_PER_PAGE)
      .ge(MINIMUM_ITEM_PER_PAGE)
      .le(MAXIMUM_ITEM_PER_PAGE)
      .description(per_page_description());
  // Pages count from 1, and a lower number is refused during validation.
  b.field("page", &GetCommitsRequest::page)
      .default_value(DEFAULT_PAGE)
      .ge(1)
      .description(R"(The page number of the results to fetch.)");
  // Null means no lower time limit. The format tag describes the text to clients, while the hook
  // at the end of this method reports a text that is not ISO 8601, naming the field.
  b.field("since", &GetCommitsRequest::since)
      .default_value(nullptr)
      .format("date-time")
      .description(COMMIT_SINCE_DESCRIPTION);
  b.field("until", &GetCommitsRequest::until)
      .default_value(nullptr)
      .format("date-time")
      .description(COMMIT_UNTIL_DESCRIPTION);
  // Registered for the whole record because one function covers both dates. A model that uses this
  // hook must bind both "since" and "until".
  b.after(validate_commit_dates);
}

// Builds on the plain request model, not on the repository one, since a search may span many
// repositories and names them in a list. Each field has a default, so an empty body is valid.
void SearchCommitsRequest::describe(rec::Binder<SearchCommitsRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("SearchCommitsRequest")
      .description(R"(Request model for searching repository commits.)");
  // "{DEFAULT_OWNER}" stands literally.
  b.field("repositories", &SearchCommitsRequest::repositories)
      .default_value(nullptr)
      .description(
          R"(List of repositories to search commits for. This support multiple format: 'OWNER/REPO' and 'REPO'. If using 'REPO' format, the repository will be searched in the default organization ({DEFAULT_OWNER}). If None, all repositories in the default organization ({DEFAULT_OWNER}) will be searched.)");
  b.field("author", &SearchCommitsRequest::author)
      .default_value(nullptr)
      .description(COMMIT_AUTHOR_DESCRIPTION);
  // Entries must be known CommitFields values; null stands for the full set of fields.
  b.field("fields", &SearchCommitsRequest::fields)
      .default_value(nullptr)
      .description(
          R"(List of fields to include in the response. If None, all fields will be included.)");
  b.field("summarize", &SearchCommitsRequest::summarize)
      .default_value(false)
      .description(
          R"(If True, the response will be summarized. This will limit the response to the first 5 commits.)");
  // The field gets its default and description first and is then handed to the shared callback
  // helper, so this request uses the same callback_urls handling as others that call it.
  kivo::common::callback::callback_urls_field(
      b.field("callback_urls", &SearchCommitsRequest::callback_urls)
          .default_value(nullptr)
          .description(
              R"(List of callback URLs to receive the response. After the task is completed, the response will be sent to the callback URLs as a POST request. If 'callback_urls' is provided, 'waiting' will be set to False.)"));
  b.field("since", &SearchCommitsRequest::since)
      .default_value(nullptr)
      .format("date-time")
      .description(COMMIT_SINCE_DESCRIPTION);
  b.field("until", &SearchCommitsRequest::until)
      .default_value(nullptr)
      .format("date-time")
      .description(COMMIT_UNTIL_DESCRIPTION);
  // The default is null, not false, which keeps "not stated" distinguishable from an explicit
  // choice; the description gives both the same background meaning.
  b.field("waiting", &SearchCommitsRequest::waiting)
      .default_value(nullptr)
      .description(
          R"(Waiting mode. If True, wait for completion and return actual data (sync mode). If False or None, process in background and return immediately (background mode).)");
  b.after(validate_commit_dates);
}

}  // namespace kivo::github::requests
