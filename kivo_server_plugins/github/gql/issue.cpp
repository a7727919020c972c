/*
 * Builds the issue query documents, sends them and converts the answers to records. Each document
 * joins the fragments it needs with one operation; for the paged ones, a placeholder stands where
 * the paging arguments go. Filter and order models are turned into query variables, while the
 * paging text is spliced into the document itself. A single issue and a single page are fetched
 * directly, and the project details of a whole repository are gathered by a page walker that hands
 * over one batch of nodes at a time.
 */
#include "kivo_server_plugins/github/gql/issue.h"

#include <cctype>

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"
#include "kivo_server_plugins/github/gql/fragments/issue_project_details.h"
#include "kivo_server_plugins/github/gql/project.h"
#include "kivo_server_plugins/github/gql/query_support.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/connect.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// Must match the marker in the operations below character for character, or the marker would be
// sent as it stands.
constexpr std::string_view PAGE_QUERY_PLACEHOLDER = "{page_query}";

constexpr std::string_view ISSUE_OPERATION = R"(
    query Issue($owner: String!, $repo: String!, $issueId: Int!) {
        repository(owner: $owner, name: $repo) {
            issue(number: $issueId) {
                ...Issue
            }
        }
    }
)";

// `$orderBy` is non-null, so the caller has to send an order, whereas `$filterBy` may be null.
constexpr std::string_view ISSUES_OPERATION = R"(
    query Issues($owner: String!, $repo: String!, $orderBy: IssueOrder!, $filterBy: IssueFilters) {
        repository(owner: $owner, name: $repo) {
            issues({page_query}, orderBy: $orderBy, filterBy: $filterBy) {
                totalCount
                nodes {
                    ...Issue
                }
                pageInfo {
                    hasNextPage
                    hasPreviousPage
                    startCursor
                    endCursor
                }
            }
        }
    }
)";

// Asks for only the two page fields that a forward walk needs: whether a next page exists and
// where it starts.
constexpr std::string_view ISSUE_PROJECT_DETAILS_OPERATION = R"(
    query IssueProjectDetails($owner: String!, $repo: String!) {
        repository(owner: $owner, name: $repo) {
            issues({page_query}) {
                nodes {
                    ...IssueProjectDetails
                }
                pageInfo {
                    hasNextPage
                    endCursor
                }
            }
        }
    }
)";

// The separator goes in front of a piece once there is text before it, so the result neither
// starts nor ends with an added blank line.
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) {
    if (!out.empty()) out += "\n\n";
    out += piece;
  }
  return out;
}

// Keeps the first word as it is and capitalizes each later one. For `created_by`, the first pass
// takes `created` up to index 7, the second takes `by` from index 8 and makes it `By`, and the
// start then becomes 11, past the length of 10, which ends the loop with `createdBy`.
std::string camel_case(std::string_view name) {
  std::string out;
  bool first_word = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find('_', start), name.size());
    std::string word(name.substr(start, end - start));
    // The emptiness test guards `word[0]`: a doubled or trailing underscore gives an empty word,
    // which adds nothing.
    if (!first_word && !word.empty()) {
      // The cast to unsigned char is required because the ctype functions are undefined for
      // negative values other than EOF.
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    out += word;
    first_word = false;
    start = end + 1;
  }
  return out;
}

// Used as the `before` hook of both order fields; it throws on null and leaves other values
// unchanged.
void refuse_null(json::value& value) {
  if (value.is_null()) throw kivo::record::ValueError("a value is required here, not null");
}

}  // namespace

std::string_view to_string(GQLIssueState value) {
  // Everything other than OPEN gives `CLOSED`, so a new enumerator would need its own branch.
  return value == GQLIssueState::OPEN ? "OPEN" : "CLOSED";
}

void GQLIssueFilter::describe(kivo::record::Binder<GQLIssueFilter>& b) {
  using T = GQLIssueFilter;
  b.name("GQLIssueFilter").description("Issue filter model.");
  b.field("assignee", &T::assignee).description("Filter by assignee");
  b.field("created_by", &T::created_by).description("Filter by created by");
  b.field("mentioned", &T::mentioned).description("Filter by mentioned");
  b.field("labels", &T::labels).description("Filter by labels");
  b.field("milestone", &T::milestone).description("Filter by milestone");
  b.field("milestone_number", &T::milestone_number).description("Filter by milestone number");
  b.field("since", &T::since)
      .description("Filter by since (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)");
  b.field("states", &T::states).description("Filter by states");
}

json::object GQLIssueFilter::to_dict() const {
  // Held in a named value because the loop walks a reference into it.
  const json::value full = kivo::record::dump(*this);
  json::object out;
  for (const auto& member : full.as_object()) {
    // Null members are dropped, so a filter with nothing set gives an empty object, and
    // `milestone_number` is sent as `milestoneNumber`.
    if (!member.value().is_null()) out[camel_case(member.key())] = member.value();
  }
  return out;
}

void GQLIssueOrder::describe(kivo::record::Binder<GQLIssueOrder>& b) {
  b.name("GQLIssueOrder").description("Issue order model.");
  b.field("field", &GQLIssueOrder::field).before(refuse_null).description("Field to order by");
  b.field("direction", &GQLIssueOrder::direction)
      .before(refuse_null)
      .description("Direction to order by");
}

json::object GQLIssueOrder::to_variable() const { return kivo::record::dump(*this).as_object(); }

const std::string& GQL_GET_ISSUE_QUERY() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe. GraphQL requires spread fragments to be defined and defined ones to be used, so
  // this list must follow the spreads, nested ones included.
  static const std::string document =
      join({LABEL_FRAGMENT, MILESTONE_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT,
            REPOSITORY_FRAGMENT, PULL_REQUEST_SIMPLE_FRAGMENT, ISSUE_FRAGMENT, ISSUE_OPERATION});
  return document;
}

const std::string& GQL_GET_LIST_ISSUE_QUERY() {
  // Same fragments as the single-issue document; a fragment newly spread by ISSUE_FRAGMENT has to
  // be added to both lists.
  static const std::string document =
      join({LABEL_FRAGMENT, MILESTONE_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT,
            REPOSITORY_FRAGMENT, PULL_REQUEST_SIMPLE_FRAGMENT, ISSUE_FRAGMENT, ISSUES_OPERATION});
  return document;
}

const std::string& GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY() {
  static const std::string document =
      join({CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, ISSUE_PROJECT_DETAILS_FRAGMENT,
            ISSUE_PROJECT_DETAILS_OPERATION});
  return document;
}

std::string with_page_query(const std::string& document, std::string_view page_query) {
  // Works on a copy, since the documents passed in are shared statics.
  std::string out = document;
  // The search resumes behind the inserted text, so a marker inside `page_query` is not expanded
  // again and cannot keep the loop running.
  for (auto at = out.find(PAGE_QUERY_PLACEHOLDER); at != std::string::npos;
       at = out.find(PAGE_QUERY_PLACEHOLDER, at + page_query.size())) {
    out.replace(at, PAGE_QUERY_PLACEHOLDER.size(), page_query);
  }
  return out;
}

std::optional<GQLIssue> gql_get_issue(const kivo::auth::AuthenticationScheme& auth_scheme,
                                      const std::string& owner, const std::string& repo,
                                      std::int64_t issue_id) {
  // The member names must equal the operation's variable names. `issueId` carries the issue's
  // number within the repository, not its node id.
  const json::object data =
      query_github_gql(auth_scheme, GQL_GET_ISSUE_QUERY(),
                       json::object{{"owner", owner}, {"repo", repo}, {"issueId", issue_id}});
  return from_dict<GQLIssue>(answer::member_of(answer::object_member(data, "repository"), "issue"));
}

std::pair<std::vector<std::optional<GQLIssue>>, GithubApiCursorMeta> gql_list_issues(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, const GqlListIssuesOptions& options) {
  // Computed once, so that the page query and the cursor metadata use the same page size.
  const long long per_page = get_sanitized_per_page(options.per_page);
  const std::string order_by =
      options.order_by && !options.order_by->empty() ? *options.order_by : "UPDATED_AT";
  const std::string direction =
      options.direction && !options.direction->empty() ? *options.direction : "DESC";
  const GQLIssueOrder order{gql_issue_order_by_from(order_by), direction};
  // Starts as JSON null and becomes an object only when a filter is given, so no filter and an
  // empty filter are sent differently.
  json::value filter_by = nullptr;
  if (options.filter_by) filter_by = options.filter_by->to_dict();
  const json::object variables{{"owner", owner},
                               {"repo", repo},
                               {"orderBy", order.to_variable()},
                               {"filterBy", std::move(filter_by)}};
  const json::object data = query_github_gql(
      auth_scheme,
      with_page_query(GQL_GET_LIST_ISSUE_QUERY(),
                      construct_page_query(options.from_last, per_page, options.cursor)),
      variables);
  // Refers to the answer, so `data` must stay alive until the metadata and the nodes have been
  // read.
  const json::object& issues = gql_query::repository_connection(data, "issues");
  GithubApiCursorMeta meta = gql_query::cursor_meta(issues, per_page);
  std::vector<std::optional<GQLIssue>> records;
  // Results are added without testing them, which keeps each record at the position of its node.
  for (const json::value& node : answer::array_member(issues, "nodes"))
    records.push_back(from_dict<GQLIssue>(node));
  return {std::move(records), std::move(meta)};
}

std::vector<std::optional<GQLIssueProjectDetails>> gql_get_all_issues_project_details(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo) {
  std::vector<std::optional<GQLIssueProjectDetails>> out;
  // The document is passed with its placeholder still in place, and the variables hold only owner
  // and repository. The callback captures `out` by reference and appends to it, so batches
  // accumulate in the order they are delivered.
  gql_query::walk_pages(auth_scheme, GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY(),
                        json::object{{"owner", owner}, {"repo", repo}}, "issues",
                        [&](const json::array& nodes) {
                          for (const json::value& node : nodes)
                            out.push_back(from_dict<GQLIssueProjectDetails>(node));
                        });
  return out;
}

}  // namespace kivo::github

// Defined outside `kivo::github` because a member of a `kivo::record` specialization has to be
// defined in a namespace that encloses it.
void kivo::record::Describe<kivo::github::GQLIssueState>::describe(
    kivo::record::EnumBinder<kivo::github::GQLIssueState>& b) {
  using kivo::github::GQLIssueState;
  b.name("GQLIssueState").description("Issue state enum.");
  // These texts are the same as those of `to_string`; a new state must be added in both places.
  b.value(GQLIssueState::OPEN, "OPEN", "OPEN").value(GQLIssueState::CLOSED, "CLOSED", "CLOSED");
}
