/*
 * Keeps a flat list of items and builds each listing by scanning it, so the tree exists only
 * through the parent ids. A test fills it, installs the route and later reads back the log of
 * listed folders and the time spent. The route checks the bearer token, then passes the request to
 * answer, which other handlers can also call directly. That method picks the kind of listing from
 * the text of q, collects the matches and cuts one page out of them. One mutex guards the items,
 * the failing folders and the log.
 */
#pragma once
// A Drive folder tree behind the fake's files.list: answers the four listings the file-type
// summaries send (children of a folder, child folders, the items directly in "root", every
// file), in pages of the requested size, and fails the listings of chosen folders.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/web/response.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google_drive::testing {

inline constexpr const char* FOLDER = "application/vnd.google-apps.folder";

struct DriveItem {
  std::string id;
  std::string mime_type;
  // An item may have several parents. The listing of a folder matches any of them, the "root"
  // listing just the first.
  std::vector<std::string> parents;
  bool trashed = false;
};

class DriveTree {
 public:
  explicit DriveTree(std::string root_id = "root-id") : root_id_(std::move(root_id)) {}

  void add(std::string id, std::string mime_type, std::vector<std::string> parents,
           bool trashed = false) {
    std::lock_guard lock(mutex_);
    // Listings scan the items in the order they were added, so this order also decides which page
    // an item falls on.
    items_.push_back({std::move(id), std::move(mime_type), std::move(parents), trashed});
  }
  void fail_listing_of(std::string folder_id) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::move(folder_id));
  }
  // Folder ids whose children were listed, in order (one entry per page).
  std::vector<std::string> listed() const {
    std::lock_guard lock(mutex_);
    return listed_;
  }
  const std::string& root_id() const { return root_id_; }

  void install(kivo::testing::FakeGoogle& fake) {
    // The handler keeps the addresses of this tree and of the fake, so both must live as long as
    // the route is served.
    fake.route("GET", "/drive/v3/files", [this, &fake](web::Request& r) {
      const auto start = std::chrono::steady_clock::now();
      if (auto denied = fake.check_bearer(r)) return *denied;
      auto response = answer(r);
      serving_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
      return response;
    });
  }
  // Time spent making the listings' answers, summed over every request.
  std::chrono::nanoseconds serving_time() const { return std::chrono::nanoseconds(serving_ns_); }
  void reset_serving_time() { serving_ns_ = 0; }

 private:
  // The text between the quotes that start at `at`, backslash escapes undone.
  static std::string quoted(const std::string& q, std::size_t at) {
    std::string out;
    for (std::size_t i = at + 1; i < q.size() && q[i] != '\''; ++i) {
      // Steps over the backslash and takes the next character as it is, so an escaped quote
      // belongs to the id instead of ending it.
      if (q[i] == '\\' && i + 1 < q.size()) ++i;
      out += q[i];
    }
    return out;
  }
  static std::size_t quoted_end(const std::string& q, std::size_t at) {
    std::size_t i = at + 1;
    while (i < q.size() && q[i] != '\'') i += q[i] == '\\' ? 2 : 1;
    return i + 1;
  }

 public:
  // The answer to a files.list request in one of the forms above.
  web::Response answer(web::Request& r) {
    const std::string q = r.query_param("q").value_or("");
    const std::size_t page_size = std::stoul(r.query_param("pageSize").value_or("100"));
    // The page token is simply the index of the page's first match, written in decimal.
    const std::size_t offset = std::stoul(r.query_param("pageToken").value_or("0"));
    // Held to the end, because found points into items_ and an add in between could move the
    // items.
    std::lock_guard lock(mutex_);
    std::vector<const DriveItem*> found;
    std::string fields;
    // The two fixed queries are compared whole before the general form. They contain quotes too,
    // and would otherwise be read as listings of a folder named "root" or named after the folder
    // type.
    if (q == "'root' in parents") {
      for (const auto& item : items_)
        if (!item.parents.empty() && item.parents[0] == root_id_) found.push_back(&item);
      fields = "parents";
    } else if (q == "trashed = false and mimeType != 'application/vnd.google-apps.folder'") {
      for (const auto& item : items_)
        if (!item.trashed && item.mime_type != FOLDER) found.push_back(&item);
      fields = "mimeType,parents";
    } else {
      const std::size_t open = q.find('\'');
      if (open == std::string::npos) return web::json_response(400, {{"error", "bad q " + q}});
      const std::string parent = quoted(q, open);
      const std::string rest = q.substr(quoted_end(q, open));
      const bool folders_only =
          q.find("mimeType = 'application/vnd.google-apps.folder'") != std::string::npos;
      // Logged for the first page alone, so a folder read in three pages appears once. It is
      // logged before the failure check, so a failing folder appears as well.
      if (offset == 0) listed_.push_back(parent);
      if (failing_.contains(parent))
        return kivo::testing::google_error(500, "Backend error", "backendError", "INTERNAL");
      for (const auto& item : items_)
        if (!item.trashed &&
            std::find(item.parents.begin(), item.parents.end(), parent) != item.parents.end() &&
            (!folders_only || item.mime_type == FOLDER))
          found.push_back(&item);
      fields = folders_only ? "id" : "id,mimeType";
      (void)rest;
    }
    boost::json::array files;
    for (std::size_t i = offset; i < found.size() && i < offset + page_size; ++i) {
      boost::json::object file;
      // A plain substring search is enough here because "id" occurs in neither "mimeType" nor
      // "parents".
      if (fields.find("id") != std::string::npos) file["id"] = found[i]->id;
      if (fields.find("mimeType") != std::string::npos) file["mimeType"] = found[i]->mime_type;
      if (fields.find("parents") != std::string::npos) {
        boost::json::array parents;
        for (const auto& p : found[i]->parents) parents.emplace_back(p);
        if (!parents.empty()) file["parents"] = std::move(parents);
      }
      files.push_back(std::move(file));
    }
    boost::json::object page{
        {"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", std::move(files)}};
    // Five matches in pages of two give the tokens "2" and "4" and then none. Four matches end
    // after the second page, without an empty third one.
    if (offset + page_size < found.size())
      page["nextPageToken"] = std::to_string(offset + page_size);
    return web::json_response(200, page);
  }

 private:
  std::string root_id_;
  mutable std::mutex mutex_;
  std::vector<DriveItem> items_;
  std::set<std::string> failing_;
  std::vector<std::string> listed_;
  // Atomic because the route adds to it after answer has released the mutex.
  std::atomic<long long> serving_ns_{0};
};

}  // namespace kivo::google_drive::testing
