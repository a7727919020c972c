/*
 * Converts GitHub issue payloads, with their nested users, labels, milestone and pull-request
 * reference, into plain records. The from_dict methods of Issue and Milestone work on a copy of
 * the payload: they normalise the timestamps, replace nested objects by their converted plain
 * form, and then build the record from the result. Label and PullRequest have no nested parts and
 * are built directly from the payload. Members that are not set skip conversion, so whether they
 * may be missing is decided by the fields() lists.
 */
#include "kivo_server_plugins/github/entities/issue.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using plain::is_set;
using plain::required;
using plain::with_optional;

// Returns a reference into data, not a copy, so data must live as long as the result is used. The
// record name serves the error text alone.
const json::object& as_payload(const json::value& data, std::string_view record) {
  if (!data.is_object()) throw GithubPayloadError(std::string(record) + " needs an object");
  return data.get_object();
}

// Timestamp rule on the members that are set.
void convert_timestamps(json::object& data, std::initializer_list<const char*> keys) {
  // Members that are missing or not set stay as they are and are not added here, so a missing
  // required date is still noticed when the record is built.
  for (const char* key : keys)
    if (is_set(data, key)) data[key] = plain::timestamp(data.at(key), key);
}

json::value user_of(const json::value& v) {
  return SimpleUser::from_dict(as_payload(v, "SimpleUser")).to_dict();
}

// Applies convert to the entries in order and returns a new array. The first entry that convert
// rejects ends the whole conversion with its exception. convert is a plain function pointer, so a
// lambda passed here cannot capture anything.
json::array list_of(const json::value& v, std::string_view what,
                    json::value (*convert)(const json::value&)) {
  if (!v.is_array())
    throw GithubPayloadError("Issue member '" + std::string(what) + "' is not a list");
  json::array out;
  for (const json::value& entry : v.get_array()) out.push_back(convert(entry));
  return out;
}

}  // namespace

const std::vector<PlainField>& Label::fields() {
  static const std::vector<PlainField> list = with_optional(
      required({"id", "node_id", "url", "name", "color", "default"}), {"description"});
  return list;
}

Label Label::from_dict(const json::value& data) {
  return build_plain<Label>(as_payload(data, NAME));
}

const std::vector<PlainField>& PullRequest::fields() {
  static const std::vector<PlainField> list =
      required({"url", "html_url", "diff_url", "patch_url"});
  return list;
}

PullRequest PullRequest::from_dict(const json::value& data) {
  return build_plain<PullRequest>(as_payload(data, NAME));
}

const std::vector<PlainField>& Milestone::fields() {
  static const std::vector<PlainField> list = with_optional(
      required({"id", "node_id", "number", "state", "title", "open_issues", "closed_issues",
                "created_at", "updated_at", "url", "html_url", "labels_url"}),
      {"description", "creator", "closed_at", "due_on"});
  return list;
}

// Null means the issue has no milestone and gives no value; other values that are not objects
// throw.
std::optional<Milestone> Milestone::from_dict(const json::value& data) {
  if (data.is_null()) return std::nullopt;
  // A copy, because the steps below overwrite members and the caller's payload is const.
  json::object named = as_payload(data, NAME);
  convert_timestamps(named, {"created_at", "updated_at", "closed_at", "due_on"});
  // The creator is replaced by its plain form under the same key, so the record holds a checked
  // user instead of GitHub's raw object.
  if (is_set(named, "creator")) named["creator"] = user_of(named.at("creator"));
  return build_plain<Milestone>(named);
}

const std::vector<PlainField>& LicenseSimple::fields() {
  static const std::vector<PlainField> list =
      with_optional(required({"key", "name", "node_id"}), {"url", "spdx_id", "html_url"});
  return list;
}

const std::vector<PlainField>& Repository::fields() {
  static const std::vector<PlainField> list =
      with_optional(required({"id",
                              "node_id",
                              "name",
                              "full_name",
                              "owner",
                              "private",
                              "html_url",
                              "fork",
                              "url",
                              "archive_url",
                              "assignees_url",
                              "blobs_url",
                              "branches_url",
                              "collaborators_url",
                              "comments_url",
                              "commits_url",
                              "compare_url",
                              "contents_url",
                              "contributors_url",
                              "deployments_url",
                              "downloads_url",
                              "events_url",
                              "forks"}),
                    {"description", "license", "permissions"});
  return list;
}

const std::vector<PlainField>& Issue::fields() {
  // Plain values need just an entry here. A member holding a nested record also needs a conversion
  // step in from_dict, otherwise it keeps the form GitHub sent.
  static const std::vector<PlainField> list = with_optional(
      required({"id", "node_id", "number", "state", "title", "locked", "comments", "created_at",
                "updated_at", "author_association", "url", "repository_url", "labels_url",
                "comments_url", "events_url", "html_url", "labels"}),
      {"body", "user", "assignee", "assignees", "milestone", "active_lock_reason", "pull_request",
       "closed_at", "closed_by", "state_reason", "body_html", "body_text", "timeline_url",
       "repository", "draft"});
  return list;
}

std::optional<Issue> Issue::from_dict(const json::value& data) {
  if (data.is_null()) return std::nullopt;
  json::object named = as_payload(data, NAME);
  // Dates are converted before the nested records, so a bad date is reported ahead of a bad user
  // or label.
  convert_timestamps(named, {"created_at", "updated_at", "closed_at"});
  for (const char* key : {"user", "assignee"})
    if (is_set(named, key)) named[key] = user_of(named.at(key));
  // Handled apart from the single users above because it is a list; user_of runs on each entry.
  if (is_set(named, "assignees"))
    named["assignees"] = list_of(named.at("assignees"), "assignees", user_of);
  if (is_set(named, "closed_by")) named["closed_by"] = user_of(named.at("closed_by"));
  // labels is a required member, but this step passes over a missing one and leaves that fault to
  // the build at the end.
  if (is_set(named, "labels"))
    named["labels"] =
        list_of(named.at("labels"), "labels",
                [](const json::value& v) -> json::value { return Label::from_dict(v).to_dict(); });
  if (is_set(named, "milestone"))
    named["milestone"] = Milestone::from_dict(named.at("milestone"))->to_dict();
  if (is_set(named, "pull_request"))
    named["pull_request"] = PullRequest::from_dict(named.at("pull_request")).to_dict();
  return build_plain<Issue>(named);
}

}  // namespace kivo::github
