/*
 * Maps a GraphQL pull request node to the short pull request record, which the full record also
 * builds on. Values are first looked up in the order of the fragment, then written in the order of
 * the fields, with nested logins and labels flattened or converted on the way. Absent people,
 * labels and project details are left out of the result instead of being written as empty values,
 * which works because their fields are not required.
 */
#include "kivo_server_plugins/github/gql/fragments/pull_request_simple.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

// Fields without `required()` correspond to the optional members of the struct; keep the two in
// step when changing either.
void GQLPullRequestSimple::describe(kivo::record::Binder<GQLPullRequestSimple>& b) {
  using T = GQLPullRequestSimple;
  b.name("GQLPullRequestSimple");
  b.field("assignees", &T::assignees).description("The assignees of the pull request");
  b.field("author", &T::author).description("The author of the pull request");
  b.field("body", &T::body).required().description("The body of the pull request");
  b.field("body_html", &T::body_html).required().description("The HTML body of the pull request");
  b.field("body_text", &T::body_text).required().description("The text body of the pull request");
  b.field("closed", &T::closed).required().description("Whether the pull request is closed");
  b.field("draft", &T::draft).description("Whether the pull request is a draft");
  b.field("closed_at", &T::closed_at).description("The date and time the pull request was closed");
  b.field("created_at", &T::created_at)
      .required()
      .description("The date and time the pull request was created");
  b.field("updated_at", &T::updated_at)
      .required()
      .description("The date and time the pull request was updated");
  b.field("merged_at", &T::merged_at).description("The date and time the pull request was merged");
  b.field("number", &T::number).required().description("The number of the pull request");
  b.field("title", &T::title).required().description("The title of the pull request");
  b.field("url", &T::url).required().description("The URL of the pull request");
  b.field("state", &T::state).required().description("The state of the pull request");
  b.field("labels", &T::labels).description("The labels of the pull request");
  b.field("project_details", &T::project_details)
      .description("The project details of the pull request");
}

json::object GQLPullRequestSimple::mapping(const json::object& data, json::storage_ptr sp) {
  // The lookups yield pointers, which may be null and are used only within this call while `data`
  // is alive.
  Members m(data);  // read in the fragment's order
  const json::value* assignees = m["assignees"];
  const json::value* author = m["author"];
  const json::value* body = m["body"];
  const json::value* body_html = m["bodyHTML"];
  const json::value* body_text = m["bodyText"];
  const json::value* closed = m["closed"];
  const json::value* draft = m["isDraft"];
  const json::value* closed_at = m["closedAt"];
  const json::value* created_at = m["createdAt"];
  const json::value* updated_at = m["updatedAt"];
  const json::value* merged_at = m["mergedAt"];
  const json::value* number = m["number"];
  const json::value* title = m["title"];
  const json::value* url = m["url"];
  const json::value* state = m["state"];
  const json::value* labels = m["labels"];

  // Written in field order.
  json::object out(sp);
  // One slot for each field of this record; a derived mapping that adds keys may make the table
  // grow.
  out.reserve(17);
  const json::value* assignee_nodes = object_or_empty(assignees).if_contains("nodes");
  // `if_contains` gives a null pointer when the key is absent, so the emptiness test must come
  // before the dereference.
  if (!is_empty(assignee_nodes) && assignee_nodes->is_array()) {
    json::array logins(sp);
    for (const json::value& entry : assignee_nodes->get_array()) {
      // Entries without a login are skipped, so two nodes of which one has a login give a list of
      // one.
      if (const json::value* login = login_of(&entry)) logins.emplace_back(*login);
    }
    // Without a single login the key is omitted, so the record holds no list instead of an empty
    // one. Both containers use `sp`, which lets the move hand over the elements without copying
    // them.
    if (!logins.empty()) out.emplace("assignees", std::move(logins));
  }
  // Flattens the author object to its login; when none is found the key is left out.
  if (const json::value* login = login_of(author)) out.emplace("author", *login);
  out.emplace("body", copy_or_null(body, sp));
  out.emplace("body_html", copy_or_null(body_html, sp));
  out.emplace("body_text", copy_or_null(body_text, sp));
  out.emplace("closed", copy_or_null(closed, sp));
  out.emplace("draft", copy_or_null(draft, sp));
  put_datetime(out, "closed_at", closed_at);
  put_datetime(out, "created_at", created_at);
  put_datetime(out, "updated_at", updated_at);
  put_datetime(out, "merged_at", merged_at);
  out.emplace("number", copy_or_null(number, sp));
  out.emplace("title", copy_or_null(title, sp));
  out.emplace("url", copy_or_null(url, sp));
  out.emplace("state", copy_or_null(state, sp));
  // Each label node goes through the mapping of GQLLabel; as with the assignees, an empty result
  // writes no key.
  json::array label_records = nested_nodes<GQLLabel>(labels, sp);
  if (!label_records.empty()) out.emplace("labels", std::move(label_records));
  // Takes the whole node because the project connections sit beside the other fields, not inside
  // an object of their own.
  if (auto project_details = GQLProjectDetails::record_mapping(data, sp))
    out.emplace("project_details", std::move(*project_details));
  return out;
}

template std::optional<GQLPullRequestSimple> from_dict<GQLPullRequestSimple>(const json::value&);

}  // namespace kivo::github
