/*
 * Turns one issue node of a GraphQL answer into a validated GQLIssue. from_dict calls mapping,
 * which reads the camelCase members, maps the nested nodes and writes a flat snake_case object
 * into the caller's storage; validation then fills the record by the names given in describe. The
 * two functions therefore share one set of keys and must change together, as must the selection in
 * ISSUE_FRAGMENT.
 */
#include "kivo_server_plugins/github/gql/fragments/issue.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

// The names here must equal the keys written by mapping. Validation ignores entries naming no
// field, so a misspelt optional key would silently lose its value.
void GQLIssue::describe(kivo::record::Binder<GQLIssue>& b) {
  using T = GQLIssue;
  b.name("GQLIssue").description("Issue model.");
  b.field("id", &T::id).required().description("The ID of the issue");
  b.field("assignees", &T::assignees).description("The assignees of the issue");
  b.field("number", &T::number).required().description("The number of the issue");
  b.field("body", &T::body).required().description("The body of the issue");
  b.field("state", &T::state).required().description("The state of the issue");
  b.field("closed_at", &T::closed_at).description("The date and time the issue was closed");
  b.field("closed_by", &T::closed_by).description("The pull requests that closed the issue");
  b.field("labels", &T::labels).description("The labels of the issue");
  b.field("milestone", &T::milestone).description("The milestone of the issue");
  b.field("project_details", &T::project_details).description("The project details of the issue");
  b.field("author", &T::author).description("The author of the issue");
  b.field("created_at", &T::created_at)
      .required()
      .description("The date and time the issue was created");
  b.field("updated_at", &T::updated_at)
      .required()
      .description("The date and time the issue was updated");
  b.field("title", &T::title).required().description("The title of the issue");
  b.field("url", &T::url).required().description("The URL of the issue");
  b.field("parent_number", &T::parent_number)
      .description("The number of the parent issue if it exists");
  b.field("parent_url", &T::parent_url).description("The URL of the parent issue if it exists");
  b.field("repository", &T::repository).description("The repository of the issue");
  b.field("comments", &T::comments).required().description("The number of comments on the issue");
}

json::object GQLIssue::mapping(const json::object& data, json::storage_ptr sp) {
  // Reading in another order gives the same values, but each miss of the expected next member
  // costs a search by name.
  Members m(data);  // read in the fragment's order
  const json::value* id = m["id"];
  const json::value* number = m["number"];
  const json::value* url = m["url"];
  const json::value* assignee_connection = m["assignees"];
  const json::value* body = m["body"];
  const json::value* state = m["state"];
  const json::value* closed_at = m["closedAt"];
  const json::value* parent = m["parent"];
  const json::value* author = m["author"];
  const json::value* created_at = m["createdAt"];
  const json::value* updated_at = m["updatedAt"];
  const json::value* title = m["title"];
  const json::value* comments = m["comments"];
  const json::value* labels = m["labels"];
  const json::value* closing = m["closedByPullRequestsReferences"];
  const json::value* milestone = m["milestone"];
  // This read falls back to a search: after milestone the next member is projectItems, as neither
  // project connection is read here.
  const json::value* repository = m["repository"];
  const bool has_parent = !is_empty(parent) && parent->is_object();

  json::array assignees(sp);  // never none: an issue without assignees has an empty list
  if (const json::value* nodes = object_or_empty(assignee_connection).if_contains("nodes");
      nodes && nodes->is_array()) {
    assignees.reserve(nodes->get_array().size());
    // Entries are not skipped as nested_nodes does: each yields one element, so logins "a" and "b"
    // give ["a", "b"], and an entry that is no object gives null.
    for (const json::value& entry : nodes->get_array())
      assignees.push_back(entry.is_object() ? take(entry.get_object(), "login", sp)
                                            : json::value(nullptr));
  }
  // The nested records in this order, so that a bad node fails the same way whatever else is bad.
  json::array label_records = nested_nodes<GQLLabel>(labels, sp);
  // Null or {} gives nothing, but a non-empty value that is no object makes as_object throw, which
  // fails the whole issue.
  auto milestone_record = nested<GQLMilestone>(milestone, sp);
  json::array closed_by = nested_nodes<GQLPullRequestSimple>(closing, sp);
  // Takes the whole node because the project connections are direct members of the issue.
  auto project_details = GQLProjectDetails::record_mapping(data, sp);
  auto repository_record = nested<GQLRepository>(repository, sp);

  // Written in field order.
  json::object out(sp);
  // Room for all 19 fields, so the table never regrows; in a monotonic arena, outgrown tables
  // would stay allocated until the end.
  out.reserve(19);
  // An absent member is written as null, so the key still reaches validation.
  out.emplace("id", copy_or_null(id, sp));
  out.emplace("assignees", std::move(assignees));
  out.emplace("number", copy_or_null(number, sp));
  out.emplace("body", copy_or_null(body, sp));
  out.emplace("state", copy_or_null(state, sp));
  put_datetime(out, "closed_at", closed_at);
  // Unlike assignees, empty lists write no key. The array already lives in sp, so the move hands
  // over its memory without copying elements.
  if (!closed_by.empty()) out.emplace("closed_by", std::move(closed_by));
  if (!label_records.empty()) out.emplace("labels", std::move(label_records));
  if (milestone_record) out.emplace("milestone", std::move(*milestone_record));
  if (project_details) out.emplace("project_details", std::move(*project_details));
  // An author that is null or has an empty login leaves the key out.
  if (const json::value* login = login_of(author)) out.emplace("author", *login);
  // "2024-01-02T03:04:05Z" becomes "2024-01-02T03:04:05+00:00". An empty value writes no key,
  // although this field is required.
  put_datetime(out, "created_at", created_at);
  put_datetime(out, "updated_at", updated_at);
  out.emplace("title", copy_or_null(title, sp));
  out.emplace("url", copy_or_null(url, sp));
  // Both parent keys are written even without a parent, then as null.
  out.emplace("parent_number",
              has_parent ? take(parent->get_object(), "number", sp) : json::value(nullptr));
  out.emplace("parent_url",
              has_parent ? take(parent->get_object(), "url", sp) : json::value(nullptr));
  if (repository_record) out.emplace("repository", std::move(*repository_record));
  // take keeps a count of 0, which is_empty would treat as missing; without the connection the
  // result is null.
  out.emplace("comments", take(object_or_empty(comments), "totalCount", sp));
  return out;
}

// The template body is visible just to record sources, so other callers need this instantiation to
// link.
template std::optional<GQLIssue> from_dict<GQLIssue>(const json::value&);

}  // namespace kivo::github
