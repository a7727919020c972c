/*
 * Turns a GitHub commit payload into a Commit record by checking and rebuilding its nested parts
 * from the inside out. Commit::from_dict builds the git details first, then the accounts,
 * statistics, changed files, top-level texts and parents, and stores each nested record as the
 * plain object its to_dict returns. The fields() lists say which members a record has and which of
 * them must be present. The steps run in a fixed order, which decides the fault that is reported
 * when a payload has several.
 */
#include "kivo_server_plugins/github/entities/commit.h"

#include <array>

namespace kivo::github {
namespace {

namespace json = boost::json;
using plain::member_or_null;
using plain::pick;
using plain::required;
using plain::required_member;
using plain::required_object;
using plain::with_optional;

// Indexed by the numeric value of FileStatus, so the order must match the enum: RENAMED is 3 and
// entry 3 is "renamed". A new status needs an entry at the same position in both, and a larger
// array size.
constexpr std::array<std::string_view, 7> FILE_STATUS_TEXTS = {
    "added", "removed", "modified", "renamed", "copied", "changed", "unchanged"};

// Builds the author or committer as git recorded it, which is a name, an email and a date rather
// than an account. The member itself must be present, but null or an empty object gives null. In a
// filled object the date is required, while a missing name or email becomes null.
json::value git_user(const json::object& commit, std::string_view key) {
  const json::value& v = required_member(commit, key, "CommitDetails");
  if (v.is_null() || (v.is_object() && v.get_object().empty())) return nullptr;
  if (!v.is_object())
    throw GithubPayloadError("CommitDetails member '" + std::string(key) + "' is not an object");
  const json::object& user = v.get_object();
  return build_plain<GitUser>(
             json::object{
                 {"date", plain::timestamp(required_member(user, "date", "GitUser"), "date")},
                 {"name", member_or_null(user, "name")},
                 {"email", member_or_null(user, "email")}})
      .to_dict();
}

// Builds the GitHub account linked to the commit. Unlike in git_user, a missing member is accepted
// and gives null, and an empty object is not treated as null but handed to SimpleUser.
json::value account(const json::object& data, std::string_view key) {
  const json::value* v = data.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object())
    throw GithubPayloadError("Commit member '" + std::string(key) + "' is not an object");
  return SimpleUser::from_dict(v->get_object()).to_dict();
}

}  // namespace

std::string_view to_string(FileStatus value) {
  return FILE_STATUS_TEXTS[static_cast<std::size_t>(value)];
}

// Linear search whose index is the enum value. The comparison is exact, so "Added" is rejected
// although "added" is known.
FileStatus file_status_from(std::string_view text) {
  for (std::size_t i = 0; i < FILE_STATUS_TEXTS.size(); ++i)
    if (FILE_STATUS_TEXTS[i] == text) return static_cast<FileStatus>(i);
  throw GithubPayloadError("'" + std::string(text) + "' is not a valid FileStatus");
}

const std::vector<PlainField>& TreeInfo::fields() {
  // Built once, at the first call, and shared by later calls; the other fields() methods here do
  // the same.
  static const std::vector<PlainField> list = required({"sha", "url"});
  return list;
}
const std::vector<PlainField>& Verification::fields() {
  static const std::vector<PlainField> list =
      with_optional(required({"verified", "reason"}), {"signature", "payload", "verified_at"});
  return list;
}
const std::vector<PlainField>& CommitDetails::fields() {
  static const std::vector<PlainField> list =
      with_optional(required({"url", "message", "tree", "comment_count", "verification"}),
                    {"author", "committer"});
  return list;
}
const std::vector<PlainField>& CommitParent::fields() {
  static const std::vector<PlainField> list = with_optional(required({"sha", "url"}), {"html_url"});
  return list;
}
const std::vector<PlainField>& CommitStats::fields() {
  static const std::vector<PlainField> list = required({"additions", "deletions", "total"});
  return list;
}
const std::vector<PlainField>& DiffEntry::fields() {
  static const std::vector<PlainField> list =
      with_optional(required({"sha", "filename", "status", "additions", "deletions", "changes",
                              "blob_url", "raw_url", "contents_url"}),
                    {"patch", "previous_filename"});
  return list;
}
const std::vector<PlainField>& Commit::fields() {
  // Lists the members that from_dict may leave out, stats and files, as optional; a name moved to
  // the required part would make payloads without it fail.
  static const std::vector<PlainField> list = with_optional(
      required({"url", "sha", "node_id", "html_url", "comments_url", "commit", "parents"}),
      {"author", "committer", "stats", "files"});
  return list;
}

Commit Commit::from_dict(const json::object& data) {
  // Both references point into the caller's data, so data must outlive this call's use of them;
  // nothing is copied until pick.
  const json::object& git = required_object(data, "commit", "Commit");
  const json::object& tree = required_object(git, "tree", "CommitDetails");
  const json::object tree_info =
      build_plain<TreeInfo>(pick(tree, {"sha", "url"}, {}, "TreeInfo")).to_dict();

  const json::object& verification_data = required_object(git, "verification", "CommitDetails");
  json::object verification =
      pick(verification_data, {"verified", "reason"}, {"signature", "payload"}, "Verification");
  // Set to null first so that the member exists even when GitHub sends no verification time; a
  // time that is set then replaces it in normalised form. It is left out of the pick above because
  // pick would copy the text unconverted.
  verification["verified_at"] = nullptr;
  if (plain::is_set(verification_data, "verified_at"))
    verification["verified_at"] =
        plain::timestamp(verification_data.at("verified_at"), "verified_at");

  json::object details = pick(git, {"url", "message"}, {}, "CommitDetails");
  // Both users are converted before comment_count is read, so a bad author is reported ahead of a
  // missing comment_count.
  json::value author = git_user(git, "author");
  json::value committer = git_user(git, "committer");
  details["tree"] = tree_info;
  details["comment_count"] = required_member(git, "comment_count", "CommitDetails");
  details["verification"] = build_plain<Verification>(verification).to_dict();
  details["author"] = std::move(author);
  details["committer"] = std::move(committer);

  json::object named;
  named["commit"] = build_plain<CommitDetails>(details).to_dict();
  named["author"] = account(data, "author");
  named["committer"] = account(data, "committer");
  // An absent stats member stays absent in named and is left to the field's default, but a stats
  // member that is present and null is rejected as a non-object.
  if (const json::value* stats = data.if_contains("stats")) {
    if (!stats->is_object()) throw GithubPayloadError("Commit member 'stats' is not an object");
    named["stats"] =
        build_plain<CommitStats>(
            pick(stats->get_object(), {"additions", "deletions", "total"}, {}, "CommitStats"))
            .to_dict();
  }
  if (const json::value* files = data.if_contains("files")) {
    json::array list;
    for (const json::value& f : files->as_array()) {
      if (!f.is_object()) throw GithubPayloadError("Commit member 'files' holds a non-object");
      json::object entry = pick(f.get_object(),
                                {"sha", "filename", "status", "additions", "deletions", "changes",
                                 "blob_url", "raw_url", "contents_url"},
                                {"patch", "previous_filename"}, "DiffEntry");
      const json::value& status = entry.at("status");
      if (!status.is_string()) throw GithubPayloadError("DiffEntry status is not a text");
      // The round trip through the enum checks the text without changing it: "renamed" becomes
      // RENAMED and then "renamed" again, while an unknown text such as "moved" throws.
      entry["status"] = to_string(file_status_from(status.get_string()));
      list.push_back(build_plain<DiffEntry>(entry).to_dict());
    }
    named["files"] = std::move(list);
  }
  // These members are copied as they come: presence is checked, their kind is not.
  for (const char* k : {"url", "sha", "node_id", "html_url", "comments_url"})
    named[k] = required_member(data, k, "Commit");
  // Keeps the order GitHub sent. An empty list is accepted, as a root commit has no parents.
  json::array parents;
  for (const json::value& p : required_member(data, "parents", "Commit").as_array()) {
    if (!p.is_object()) throw GithubPayloadError("Commit member 'parents' holds a non-object");
    parents.push_back(build_plain<CommitParent>(
                          pick(p.get_object(), {"sha", "url"}, {"html_url"}, "CommitParent"))
                          .to_dict());
  }
  named["parents"] = std::move(parents);
  return build_plain<Commit>(named);
}

}  // namespace kivo::github
