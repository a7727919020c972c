/*
 * Builds a JSON summary of a document's comment threads from Drive's paged answers.
 * summarize_comment first checks the file type and fetches the requester's e-mail, then handles
 * one thread at a time. Authors of a comment and its replies gather in two OrderedSets, which are
 * poured into the run-wide Tally objects once the thread is complete. The resolved state is read
 * from the top comment and decides which counter the thread goes to. A malformed message throws,
 * so no partial summary is returned.
 */
#include "kivo_server_plugins/google_docs/helper/summarize_comment.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_server_plugins/google/services/user_info.h"
#include "kivo_server_plugins/google_docs/common/mimetype.h"
#include "kivo_server_plugins/google_drive/services/comments.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::google_docs::helper {

namespace json = boost::json;

namespace {

// Keys in the order of first insertion, with their counts.
class Tally {
 public:
  void add(const std::string& key) {
    // The size before insertion is the index the new entry is about to get. positions_ and
    // entries_ must grow together, or later counts would land on the wrong key.
    auto [it, inserted] = positions_.try_emplace(key, entries_.size());
    if (inserted) entries_.emplace_back(key, 0);
    ++entries_[it->second].second;
  }
  json::array to_json(std::string_view key_name) const {
    json::array out;
    out.reserve(entries_.size());
    for (const auto& [key, count] : entries_)
      out.push_back(json::object{{key_name, key}, {"count", count}});
    return out;
  }

 private:
  std::unordered_map<std::string, std::size_t> positions_;
  std::vector<std::pair<std::string, std::int64_t>> entries_;
};

// Distinct texts of one thread, in the order they were met.
class OrderedSet {
 public:
  void insert(std::string text) {
    // A linear search, meant for the few authors of a single thread; it also keeps the order of
    // first appearance without a second container.
    if (std::find(items_.begin(), items_.end(), text) == items_.end())
      items_.push_back(std::move(text));
  }
  void clear() { items_.clear(); }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// Being noreturn, it lets callers dereference the checked pointer right after the call.
[[noreturn]] void missing(std::string_view member, std::string_view where) {
  throw kivo_core::KivoException(
      "Drive answered a " + std::string(where) + " without \"" + std::string(member) + "\"", 502);
}

// The result may point into the object, so it is valid only while the object lives unchanged. A
// value that is not a string is treated like an absent one.
std::string_view text_or(const json::object& object, std::string_view key,
                         std::string_view fallback) {
  const auto* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : fallback;
}

// Adds the author's e-mail (or "Hidden") and display name to the thread's sets.
void record_author(const json::object& message, std::string_view where, OrderedSet& emails,
                   OrderedSet& names) {
  const auto* author = message.if_contains("author");
  if (author == nullptr || !author->is_object()) missing("author", where);
  const auto& fields = author->as_object();
  const auto* name = fields.if_contains("displayName");
  if (name == nullptr || !name->is_string()) missing("displayName", std::string(where) + " author");
  // Both checks come before the first insertion, so a message that throws leaves the sets
  // untouched. Authors without an address share the one key "Hidden": two of them in a thread add
  // 1 to that e-mail entry but 1 to each of their differing names.
  emails.insert(std::string(text_or(fields, "emailAddress", "Hidden")));
  names.insert(std::string(name->as_string()));
}

// Both keys must already hold numbers, because operator[] would create a missing one as null and
// to_number would throw on it.
void count(json::object& split, bool resolved) {
  auto& slot = split[resolved ? "resolved" : "unresolved"];
  slot = slot.to_number<std::int64_t>() + 1;
}

}  // namespace

void _prevent_from_accessing_not_google_docs_file(
    const std::string& file_id, google_drive::services::GoogleDriveFileService& files) {
  const auto file = files.get_file(json::object{{"fileId", file_id}});
  // This view points into file, which therefore has to stay alive through the loop. A missing type
  // becomes empty and is rejected.
  const auto type = text_or(file, "mimeType", "");
  for (const auto& accepted : GOOGLE_DOCS_SUPPORTED_MIME_TYPES)
    if (!type.empty() && type == accepted.value) return;
  throw std::invalid_argument("Unsupported file type. Only Google Docs files are supported.");
}

std::optional<std::string> _get_requester_email(
    kivo::google::services::GoogleUserInfoService& user_info) {
  const auto info = user_info.get_user_info();
  const auto* email = info.if_contains("email");
  if (email == nullptr || !email->is_string()) return std::nullopt;
  return std::string(email->as_string());
}

bool _is_mentioned_email_inside_the_comment_content(const std::optional<std::string>& email,
                                                    std::string_view comment_content) {
  // Without an address nothing counts as a mention, so both "for you" counters stay at 0.
  if (!email) return false;
  return comment_content.find("@" + *email) != std::string_view::npos;
}

json::object summarize_comment(const requests::SummarizeCommentsRequest& request,
                               google_drive::services::GoogleDriveCommentsService& comments,
                               google_drive::services::GoogleDriveFileService& files,
                               kivo::google::services::GoogleUserInfoService& user_info) {
  _prevent_from_accessing_not_google_docs_file(request.document_id, files);
  const auto requester_email = _get_requester_email(user_info);

  // Both counters start at 0 so that count finds a number and the result shows both keys even for
  // a document without comments.
  json::object all{{"resolved", 0}, {"unresolved", 0}};
  json::object for_you{{"resolved", 0}, {"unresolved", 0}};
  Tally by_email;
  Tally by_name;
  OrderedSet emails;
  OrderedSet names;

  auto pages = comments.list_comments_iterate(
      json::object{{"fileId", request.document_id}, {"pageSize", 100}, {"fields", "*"}});
  while (auto page = pages.next()) {
    const auto* listed = page->if_contains("comments");
    // A page without a comment list is skipped rather than taken as the end; only next() ends the
    // loop.
    if (listed == nullptr || !listed->is_array()) continue;
    for (const auto& item : listed->as_array()) {
      if (!item.is_object()) missing("author", "comment");
      const auto& comment = item.as_object();
      // The sets are reused across threads, and without clearing them earlier authors would be
      // counted again in this one.
      emails.clear();
      names.clear();
      const auto* flag = comment.if_contains("resolved");
      // An absent or non-boolean flag counts as unresolved.
      const bool resolved = flag != nullptr && flag->is_bool() && flag->as_bool();
      count(all, resolved);
      bool mentioned = _is_mentioned_email_inside_the_comment_content(
          requester_email, text_or(comment, "content", ""));
      record_author(comment, "comment", emails, names);
      if (const auto* replies = comment.if_contains("replies");
          replies != nullptr && replies->is_array()) {
        for (const auto& reply_value : replies->as_array()) {
          if (!reply_value.is_object()) missing("author", "reply");
          const auto& reply = reply_value.as_object();
          record_author(reply, "reply", emails, names);
          // One mention is enough, so later contents are not searched, but record_author above
          // still has to run for each reply.
          if (!mentioned)
            mentioned = _is_mentioned_email_inside_the_comment_content(
                requester_email, text_or(reply, "content", ""));
        }
      }
      // Tallied only after all replies: a comment by A with replies by B and A adds 1 to A and 1
      // to B, not 2 to A.
      for (const auto& email : emails.items()) by_email.add(email);
      for (const auto& name : names.items()) by_name.add(name);
      // Counted at most once per thread, under the same resolved state as in the overall total, so
      // neither "for you" counter can exceed its counterpart.
      if (mentioned) count(for_you, resolved);
    }
  }

  json::object result;
  result["all_comments"] = std::move(all);
  result["for_you_comments"] = std::move(for_you);
  result["summarized_contributors"] =
      json::object{{"by_email", by_email.to_json("email")}, {"by_name", by_name.to_json("name")}};
  return result;
}

}  // namespace kivo::google_docs::helper
