/*
 * Request bodies for searching, reading, creating, updating, copying, deleting and summarizing
 * Drive files and folders. Plain members hold what an operation cannot do without, such as an ID;
 * std::optional members keep "not sent" distinct from an empty string or false. Each struct
 * declares a static describe that binds its members to request keys, so a new member also needs a
 * binding there. The corpora enum is described through a specialization at the end.
 */
#pragma once
// This module contains the files request models for the Google Drive plugin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/handler/input.h"
#include "kivo_server_plugins/handler/model.h"
#include "platform/record/record.h"

namespace kivo::google_drive::requests {

// Const objects at namespace scope have internal linkage by default; extern gives these one shared
// definition, in the .cpp, which must include this header to match.
extern const std::string_view OCR_LANGUAGE_DESCRIPTION;
extern const std::string_view KEEP_REVISION_FOREVER_DESCRIPTION;
extern const std::string_view PERMISSIONS_FOR_SUPPORT_ALL_DRIVES;
extern const std::string_view PERMISSIONS_FOR_VIEW_DESCRIPTION;
extern const std::string_view PERMISSIONS_FOR_INCLUDE_LABELS;

// Enum for corpora. Values are what Drive receives.
enum class CorporaEnum { USER, DOMAIN, DRIVE, ALL_DRIVES };
// The view refers to a string literal, so it stays valid for the whole run and nobody owns it.
// Throws std::logic_error for a value outside the enum.
std::string_view to_string(CorporaEnum value);

struct SearchFileRequest : kivo::handler::BaseRequestModel {
  // Empty until set; the default of 100 comes from describe.
  std::optional<std::int64_t> page_size;
  // Empty for the first page, then the nextPageToken of the previous response.
  std::optional<std::string> page_token;
  std::optional<std::string> query;
  std::optional<std::string> order_by;
  std::optional<CorporaEnum> corpora;
  std::optional<std::string> drive_id;
  std::optional<bool> include_items_from_all_drives;
  std::optional<std::string> spaces;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;
  static void describe(kivo::record::Binder<SearchFileRequest>& b);
};

struct GetFileRequest : kivo::handler::BaseRequestModel {
  std::string id;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;
  static void describe(kivo::record::Binder<GetFileRequest>& b);
};

// Read from a multipart form.
struct CreateFileRequest : kivo::handler::BaseRequestModel {
  // Not optional, in contrast to the update form's file.
  kivo::handler::InputFile file;
  std::optional<bool> resumeable;  // the create form's spelling
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> description;
  std::optional<bool> use_content_as_indexable_text;
  std::optional<bool> ignore_default_visibility;
  std::optional<bool> keep_revision_forever;
  std::optional<std::string> ocr_language;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;
  static void describe(kivo::record::Binder<CreateFileRequest>& b);
};

struct CreateFolderRequest : kivo::handler::BaseRequestModel {
  std::string name;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> description;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;
  static void describe(kivo::record::Binder<CreateFolderRequest>& b);
};

// Read from a multipart form; also built in code (id and file only).
struct UpdateFileRequest : kivo::handler::BaseRequestModel {
  std::string id;
  // When empty, update_file sends no media and the existing content stays.
  std::optional<kivo::handler::InputFile> file;
  std::optional<bool> resumable = false;  // the update form's spelling
  std::optional<std::string> name;
  std::optional<std::string> description;
  // One string of comma-separated IDs, not a list; update_file hands it to Drive as addParents
  // without splitting it.
  std::optional<std::string> add_parents;
  std::optional<std::string> remove_parents;
  std::optional<bool> keep_revision_forever;
  std::optional<std::string> ocr_language;
  std::optional<bool> use_content_as_indexable_text;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;
  static void describe(kivo::record::Binder<UpdateFileRequest>& b);
};

struct UpdateFolderRequest : kivo::handler::BaseRequestModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> add_parents;
  std::optional<std::string> remove_parents;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;
  static void describe(kivo::record::Binder<UpdateFolderRequest>& b);
};

// A plain record: no response shaping.
struct DeleteFileRequest : kivo::record::Model {
  std::string id;
  std::optional<bool> supports_all_drives;
  static void describe(kivo::record::Binder<DeleteFileRequest>& b);
};

struct CopyFileRequest : kivo::handler::BaseRequestModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> parent_folder_id;
  std::optional<bool> keep_revision_forever;
  std::optional<bool> ignore_default_visibility;
  std::optional<std::string> ocr_language;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;
  static void describe(kivo::record::Binder<CopyFileRequest>& b);
};

// Input for the per-type count of one folder's files, with the result either returned or posted to
// callback URLs.
struct GetFolderTotalFileByTypeSummaryRequest : kivo::handler::BaseRequestModel {
  std::string folder_id;
  // A missing list and an empty one are different values here, though neither names a URL to post
  // to.
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;
  static void describe(kivo::record::Binder<GetFolderTotalFileByTypeSummaryRequest>& b);
};

struct GetAllFilesTotalByTypeSummaryRequest : kivo::handler::BaseRequestModel {
  std::optional<bool> waiting;
  static void describe(kivo::record::Binder<GetAllFilesTotalByTypeSummaryRequest>& b);
};

}  // namespace kivo::google_drive::requests

// Has to be visible wherever CorporaEnum is bound: using the primary template for this type before
// the specialization is declared would make the program ill-formed. It stands outside the requests
// namespace because a specialization must be declared in a namespace enclosing its template.
template <>
struct kivo::record::Describe<kivo::google_drive::requests::CorporaEnum> {
  static void describe(kivo::record::EnumBinder<kivo::google_drive::requests::CorporaEnum>& b);
};
