#include "kivo_server_plugins/github/gql/fragments/issue.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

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

json::object GQLIssue::mapping(const json::object& data) {
  const json::value* parent = member(data, "parent");
  const bool has_parent = !is_empty(parent) && parent->is_object();

  json::array assignees;  // never none: an issue without assignees has an empty list
  if (const json::value* nodes = object_or_empty(member(data, "assignees")).if_contains("nodes");
      nodes && nodes->is_array()) {
    for (const json::value& entry : nodes->get_array())
      assignees.push_back(entry.is_object() ? take(entry.get_object(), "login")
                                            : json::value(nullptr));
  }
  json::object out{
      {"id", take(data, "id")},
      {"assignees", std::move(assignees)},
      {"number", take(data, "number")},
      {"body", take(data, "body")},
      {"state", take(data, "state")},
      {"title", take(data, "title")},
      {"url", take(data, "url")},
      {"parent_url", has_parent ? take(parent->get_object(), "url") : json::value(nullptr)},
      {"parent_number", has_parent ? take(parent->get_object(), "number") : json::value(nullptr)},
      {"comments", take(object_or_empty(member(data, "comments")), "totalCount")}};
  put_datetime(out, "closed_at", member(data, "closedAt"));
  put_datetime(out, "created_at", member(data, "createdAt"));
  put_datetime(out, "updated_at", member(data, "updatedAt"));
  if (const json::value* login = login_of(member(data, "author"))) out["author"] = *login;

  json::array labels = nested_nodes<GQLLabel>(member(data, "labels"));
  if (!labels.empty()) out["labels"] = std::move(labels);
  if (auto milestone = nested<GQLMilestone>(member(data, "milestone")))
    out["milestone"] = std::move(*milestone);
  json::array closed_by =
      nested_nodes<GQLPullRequestSimple>(member(data, "closedByPullRequestsReferences"));
  if (!closed_by.empty()) out["closed_by"] = std::move(closed_by);
  if (auto project_details = GQLProjectDetails::record_mapping(data))
    out["project_details"] = std::move(*project_details);
  if (auto repository = nested<GQLRepository>(member(data, "repository")))
    out["repository"] = std::move(*repository);
  return out;
}

template std::optional<GQLIssue> from_dict<GQLIssue>(const json::value&);

}  // namespace kivo::github
