#pragma once
// Google Drive's own resources as the Drive routes pass them on (member names in snake_case),
// after Drive's published description (v3 File and Permission); Drive sends the members the
// request's fields ask for, so all but the ID are optional, and nested resources the routes do
// not look into stay objects.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/types.h"
#include "platform/record/record.h"

namespace kivo::google_drive::responses {

struct DriveFile {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> description;
  std::optional<bool> starred;
  std::optional<bool> trashed;
  std::optional<std::vector<std::string>> parents;
  std::optional<std::string> web_view_link;
  std::optional<std::string> web_content_link;
  std::optional<std::string> icon_link;
  std::optional<std::string> created_time;
  std::optional<std::string> modified_time;
  std::optional<std::string> viewed_by_me_time;
  std::optional<std::string> modified_by_me_time;
  std::optional<std::string> size;
  std::optional<bool> shared;
  std::optional<std::string> drive_id;
  std::optional<std::vector<boost::json::object>> owners;
  std::optional<boost::json::object> last_modifying_user;
  std::optional<std::vector<boost::json::object>> permissions;
  static void describe(kivo::record::Binder<DriveFile>& b);
};

struct DrivePermission {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> type;
  std::optional<std::string> role;
  std::optional<std::string> email_address;
  std::optional<std::string> domain;
  std::optional<std::string> display_name;
  std::optional<std::string> expiration_time;
  std::optional<bool> allow_file_discovery;
  std::optional<bool> deleted;
  std::optional<bool> pending_owner;
  static void describe(kivo::record::Binder<DrivePermission>& b);
};

// Drive's answer to a deletion: nothing.
struct DriveNothing {
  static void describe(kivo::record::Binder<DriveNothing>& b);
};

// Counts by file type ("documents", "spreadsheets", ...); while a worker still counts, the
// processing marker with empty counts.
struct FolderSummary {
  std::string folder_id;
  std::optional<bool> is_processing;
  std::map<std::string, std::int64_t> summary;
  static void describe(kivo::record::Binder<FolderSummary>& b);
};

struct TotalSummary {
  std::optional<bool> is_processing;
  std::map<std::string, std::int64_t> total_all_files;
  std::map<std::string, std::int64_t> total_my_drive_files;
  std::map<std::string, std::int64_t> total_shared_with_me_files;
  static void describe(kivo::record::Binder<TotalSummary>& b);
};

struct MarkdownContent {
  std::string filename;
  std::string markdown;
  static void describe(kivo::record::Binder<MarkdownContent>& b);
};

// The declared results of the routes.
kivo::handler::TypeRef file_result();
kivo::handler::TypeRef file_page_result();
kivo::handler::TypeRef files_result();
kivo::handler::TypeRef permission_result();
kivo::handler::TypeRef permission_page_result();
kivo::handler::TypeRef nothing_result();
kivo::handler::TypeRef folder_summary_result();
kivo::handler::TypeRef total_summary_result();
kivo::handler::TypeRef markdown_result();

}  // namespace kivo::google_drive::responses
