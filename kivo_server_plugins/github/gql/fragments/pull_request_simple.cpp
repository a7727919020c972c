#include "kivo_server_plugins/github/gql/fragments/pull_request_simple.h"

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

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

json::object GQLPullRequestSimple::mapping(const json::object& data) {
  json::object out{{"body", take(data, "body")},          {"body_html", take(data, "bodyHTML")},
                   {"body_text", take(data, "bodyText")}, {"closed", take(data, "closed")},
                   {"draft", take(data, "isDraft")},      {"number", take(data, "number")},
                   {"title", take(data, "title")},        {"url", take(data, "url")},
                   {"state", take(data, "state")}};
  put_datetime(out, "closed_at", member(data, "closedAt"));
  put_datetime(out, "created_at", member(data, "createdAt"));
  put_datetime(out, "updated_at", member(data, "updatedAt"));
  put_datetime(out, "merged_at", member(data, "mergedAt"));
  if (const json::value* login = login_of(member(data, "author"))) out["author"] = *login;

  const json::value* assignee_nodes =
      object_or_empty(member(data, "assignees")).if_contains("nodes");
  if (!is_empty(assignee_nodes) && assignee_nodes->is_array()) {
    json::array logins;
    for (const json::value& entry : assignee_nodes->get_array()) {
      if (const json::value* login = login_of(&entry)) logins.push_back(*login);
    }
    if (!logins.empty()) out["assignees"] = std::move(logins);
  }
  json::array labels = nested_nodes<GQLLabel>(member(data, "labels"));
  if (!labels.empty()) out["labels"] = std::move(labels);
  if (auto project_details = GQLProjectDetails::record_mapping(data))
    out["project_details"] = std::move(*project_details);
  return out;
}

template std::optional<GQLPullRequestSimple> from_dict<GQLPullRequestSimple>(const json::value&);

}  // namespace kivo::github
