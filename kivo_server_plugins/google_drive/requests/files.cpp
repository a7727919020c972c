/*
 * Describes the Drive file requests to the record layer: each describe function names its record
 * or enum and binds keys or values to C++ members, together with defaults, limits and help texts.
 * Parameters that recur across requests draw on shared description constants, so their wording is
 * changed in one place. The corpora spellings appear both in to_string and in the enum binding at
 * the end, and the two have to agree.
 */
#include "kivo_server_plugins/google_drive/requests/files.h"

#include <stdexcept>

#include "kivo_server_plugins/common/callback.h"

namespace kivo::google_drive::requests {

namespace rec = kivo::record;
using kivo::handler::BaseRequestModel;

// The string_view constructor is constexpr, so these constants are ready before dynamic
// initialization starts and can be used from other files' static initializers.
const std::string_view OCR_LANGUAGE_DESCRIPTION =
    "A language hint for OCR processing during image import (ISO 639-1 code).";
const std::string_view KEEP_REVISION_FOREVER_DESCRIPTION =
    "Whether to set the 'keepForever' field in the new head revision. This is only applicable "
    "to files with binary content in Google Drive. Only 200 revisions for the file can be kept "
    "forever. If the limit is reached, try deleting pinned revisions.";
const std::string_view PERMISSIONS_FOR_SUPPORT_ALL_DRIVES =
    "Indicates whether the requesting application supports both My Drives and shared drives.";
const std::string_view PERMISSIONS_FOR_VIEW_DESCRIPTION =
    "Specifies which additional view's permissions to include in the response. Only 'published' "
    "is supported.";
const std::string_view PERMISSIONS_FOR_INCLUDE_LABELS =
    "A comma-separated list of IDs of labels to include in the `labelInfo` part of the response.";

namespace {

// Used by the create and copy requests alone, hence local to this file and not declared in the
// header.
const char* const IGNORE_DEFAULT_VISIBILITY_DESCRIPTION =
    "Indicates whether to ignore the domain's default visibility settings for the created file. "
    "Domain administrators can choose to make all uploaded files visible to the domain by "
    "default; this parameter bypasses that behavior for the request. Permissions are still "
    "inherited from parent folders.";

// Adjacent literals join into one string; the explicit \n ends each key's entry, so a new key
// needs its own or it runs into the next.
const char* const ORDER_BY_DESCRIPTION =
    "A comma-separated list of sort keys. Valid keys are:\n"
    "`createdTime`: When the file was created.\n"
    "`folder`: The folder ID. This field is sorted using alphabetical ordering.\n"
    "`modifiedByMeTime`: The last time the file was modified by the user.\n"
    "`modifiedTime`: The last time the file was modified by anyone.\n"
    "`name`: The name of the file. This field is sorted using alphabetical ordering, so 1, 12, "
    "2, 22.\n"
    "`name_natural`: The name of the file. This field is sorted using natural sort ordering, so "
    "1, 2, 12, 22.\n"
    "`quotaBytesUsed`: The number of storage quota bytes used by the file.\n"
    "`recency`: The most recent timestamp from the file's date-time fields.\n"
    "`sharedWithMeTime`: When the file was shared with the user, if applicable.\n"
    "`starred`: Whether the user has starred the file.\n"
    "`viewedByMeTime`: The last time the file was viewed by the user.\n"
    "Each key sorts ascending by default, but can be reversed with the 'desc' modifier. "
    "Example usage: ?orderBy=folder,modifiedTime desc,name.";

const char* const CORPORA_DESCRIPTION =
    "Bodies of items (files/documents) to which the query applies. Supported bodies are 'user', "
    "'domain', 'drive', and 'allDrives'. Prefer 'user' or 'drive' to 'allDrives' for "
    "efficiency. By default, corpora is set to 'user'. However, this can change depending on "
    "the filter set through the 'q' parameter.";

// Shared by both summary requests. An unset value and false mean the same here: background mode.
const char* const WAITING_DESCRIPTION =
    "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or "
    "None, process in background and return immediately (background mode).";

// A string_view does not convert implicitly to std::string, so the shared constants are copied
// through this helper before they go to description(). The const char* texts are passed directly.
std::string text(std::string_view s) { return std::string(s); }

}  // namespace

// Gives the spelling Drive receives, which differs from the enumerator's name: ALL_DRIVES becomes
// "allDrives", not "all_drives". A new enumerator needs a case here and a value in the enum
// binding below.
std::string_view to_string(CorporaEnum value) {
  switch (value) {
    case CorporaEnum::USER:
      return "user";
    case CorporaEnum::DOMAIN:
      return "domain";
    case CorporaEnum::DRIVE:
      return "drive";
    case CorporaEnum::ALL_DRIVES:
      return "allDrives";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum. Leaving out
  // a default label lets compilers warn about an enumerator without a case.
  throw std::logic_error("unknown corpora");
}

// The one request here with a numeric range. Its fields are bound independently of one another;
// combinations such as corpora with drive_id are not checked in these declarations.
void SearchFileRequest::describe(rec::Binder<SearchFileRequest>& b) {
  using R = SearchFileRequest;
  b.inherit<BaseRequestModel>().name("SearchFileRequest").description("Search file request model.");
  // The limits are inclusive: 1 and 1000 fit, 0 and 1001 do not. The default of 100 lives in this
  // binding and not in the struct, so a request built in code starts with an empty page_size.
  b.field("page_size", &R::page_size)
      .default_value(100)
      .ge(1)
      .le(1000)
      .description(
          "The maximum number of files to return per page. Acceptable values are 1 to 1000, "
          "inclusive.");
  b.field("page_token", &R::page_token)
      .description(
          "The token for continuing a previous list request on the next page. This should be set "
          "to the value of 'nextPageToken' from the previous response.");
  b.field("query", &R::query)
      .description(
          "A query for filtering the file results. See the 'Search for files and folders' guide "
          "for supported syntax: https://developers.google.com/drive/api/guides/search-files");
  b.field("order_by", &R::order_by).description(ORDER_BY_DESCRIPTION);
  b.field("corpora", &R::corpora).description(CORPORA_DESCRIPTION);
  // Goes with corpora "drive", where Drive needs to know which shared drive to search.
  b.field("drive_id", &R::drive_id).description("ID of the shared drive to search.");
  b.field("include_items_from_all_drives", &R::include_items_from_all_drives)
      .description("Whether both My Drive and shared drive items should be included in results.");
  b.field("spaces", &R::spaces)
      .description(
          "A comma-separated list of spaces to query within the corpora. Supported values are "
          "'drive' and 'appDataFolder'.");
  b.field("supports_all_drives", &R::supports_all_drives)
      .description("Whether the requesting application supports both My Drives and shared drives.");
  b.field("include_permissions_for_view", &R::include_permissions_for_view)
      .description("Specifies which additional view's permissions to include in the response.");
  b.field("include_labels", &R::include_labels)
      .description(
          "A comma-separated list of IDs of labels to include in the labelInfo part of the "
          "response.");
}

// The id is a plain string, while the three parameters after it are optional and have no default
// here.
void GetFileRequest::describe(rec::Binder<GetFileRequest>& b) {
  using R = GetFileRequest;
  b.inherit<BaseRequestModel>().name("GetFileRequest").description("Get file request model.");
  b.field("id", &R::id).description("ID of the file to retrieve.");
  b.field("supports_all_drives", &R::supports_all_drives)
      .description("Whether the requesting application supports both My Drives and shared drives.");
  b.field("include_permissions_for_view", &R::include_permissions_for_view)
      .description(text(PERMISSIONS_FOR_VIEW_DESCRIPTION));
  b.field("include_labels", &R::include_labels).description(text(PERMISSIONS_FOR_INCLUDE_LABELS));
}

// Binds the upload form. Unlike the update and copy requests it has no name field, and unlike the
// update form its file is not optional, since there is nothing to create without content.
void CreateFileRequest::describe(rec::Binder<CreateFileRequest>& b) {
  using R = CreateFileRequest;
  b.inherit<BaseRequestModel>()
      .name("CreateFileRequest")
      .description("Create file request model from multipart/form-data.");
  b.field("file", &R::file).description("The file to upload.");
  // The key is "resumeable" here but "resumable" in the update form. Clients depend on both
  // spellings, so making them uniform would change the form's format.
  b.field("resumeable", &R::resumeable)
      .default_value(false)
      .description("Whether to use resumable upload. Defaults to False.");
  b.field("parent_folder_id", &R::parent_folder_id)
      .description("The ID of the parent folder where the file will be created.");
  b.field("description", &R::description).description("A description of the file.");
  // Defaults to false here, whereas the update form declares no default and so keeps "not sent"
  // apart from false.
  b.field("use_content_as_indexable_text", &R::use_content_as_indexable_text)
      .default_value(false)
      .description("Whether to use the uploaded content as indexable text.");
  b.field("ignore_default_visibility", &R::ignore_default_visibility)
      .description(IGNORE_DEFAULT_VISIBILITY_DESCRIPTION);
  b.field("keep_revision_forever", &R::keep_revision_forever)
      .description(text(KEEP_REVISION_FOREVER_DESCRIPTION));
  b.field("ocr_language", &R::ocr_language).description(text(OCR_LANGUAGE_DESCRIPTION));
  b.field("supports_all_drives", &R::supports_all_drives)
      .description(text(PERMISSIONS_FOR_SUPPORT_ALL_DRIVES));
  b.field("include_permissions_for_view", &R::include_permissions_for_view)
      .description(text(PERMISSIONS_FOR_VIEW_DESCRIPTION));
  b.field("include_labels", &R::include_labels).description(text(PERMISSIONS_FOR_INCLUDE_LABELS));
}

// The name is a plain string here but optional when a folder is updated, where leaving it out is a
// normal case.
void CreateFolderRequest::describe(rec::Binder<CreateFolderRequest>& b) {
  using R = CreateFolderRequest;
  b.inherit<BaseRequestModel>()
      .name("CreateFolderRequest")
      .description("Create folder request model.");
  b.field("name", &R::name).description("The name of the folder.");
  b.field("parent_folder_id", &R::parent_folder_id)
      .description("The ID of the parent folder where the folder will be created.");
  b.field("description", &R::description).description("A description of the folder.");
  b.field("supports_all_drives", &R::supports_all_drives)
      .description(text(PERMISSIONS_FOR_SUPPORT_ALL_DRIVES));
  b.field("include_permissions_for_view", &R::include_permissions_for_view)
      .description(text(PERMISSIONS_FOR_VIEW_DESCRIPTION));
  // Written out here and in the search request, without the backticks of the shared constant;
  // editing that constant does not change these two texts.
  b.field("include_labels", &R::include_labels)
      .description(
          "A comma-separated list of IDs of labels to include in the labelInfo part of the "
          "response.");
}

// Everything but the id is optional, so one form covers new content, new metadata, a move between
// folders, or a mix of them.
void UpdateFileRequest::describe(rec::Binder<UpdateFileRequest>& b) {
  using R = UpdateFileRequest;
  b.inherit<BaseRequestModel>()
      .name("UpdateFileRequest")
      .description("Update file request model from multipart/form-data.");
  b.field("id", &R::id).description("The ID of the file to update.");
  b.field("file", &R::file)
      .description("The file to upload. If not provided, only metadata will be updated.");
  // The struct's initializer also sets false, so a request built in code starts with the same
  // value as one read from a form.
  b.field("resumable", &R::resumable)
      .default_value(false)
      .description("Whether to use resumable upload. Defaults to False.");
  b.field("name", &R::name).description("The new name for the file.");
  b.field("description", &R::description).description("The new description for the file.");
  // Used together with remove_parents this moves a file in one request: add_parents "B" with
  // remove_parents "A" takes it from folder A to folder B. Several IDs are joined as "B,C".
  b.field("add_parents", &R::add_parents)
      .description("A comma-separated list of parent IDs to add.");
  b.field("remove_parents", &R::remove_parents)
      .description("A comma-separated list of parent IDs to remove.");
  b.field("keep_revision_forever", &R::keep_revision_forever)
      .description(text(KEEP_REVISION_FOREVER_DESCRIPTION));
  b.field("ocr_language", &R::ocr_language).description(text(OCR_LANGUAGE_DESCRIPTION));
  b.field("use_content_as_indexable_text", &R::use_content_as_indexable_text)
      .description("Indicates whether to use the content of the file as indexable text.");
  b.field("supports_all_drives", &R::supports_all_drives)
      .description(text(PERMISSIONS_FOR_SUPPORT_ALL_DRIVES));
  b.field("include_permissions_for_view", &R::include_permissions_for_view)
      .description(text(PERMISSIONS_FOR_VIEW_DESCRIPTION));
  b.field("include_labels", &R::include_labels).description(text(PERMISSIONS_FOR_INCLUDE_LABELS));
}

// Carries the file update's metadata and parent fields, without those that concern content: file,
// resumable, revision, OCR and indexable text.
void UpdateFolderRequest::describe(rec::Binder<UpdateFolderRequest>& b) {
  using R = UpdateFolderRequest;
  b.inherit<BaseRequestModel>()
      .name("UpdateFolderRequest")
      .description("Update folder request model.");
  b.field("id", &R::id).description("The ID of the folder to update.");
  b.field("name", &R::name).description("The new name for the folder.");
  b.field("description", &R::description).description("The new description for the folder.");
  b.field("add_parents", &R::add_parents)
      .description("A comma-separated list of parent IDs to add.");
  b.field("remove_parents", &R::remove_parents)
      .description("A comma-separated list of parent IDs to remove.");
  b.field("supports_all_drives", &R::supports_all_drives)
      .description(text(PERMISSIONS_FOR_SUPPORT_ALL_DRIVES));
  b.field("include_permissions_for_view", &R::include_permissions_for_view)
      .description(text(PERMISSIONS_FOR_VIEW_DESCRIPTION));
  b.field("include_labels", &R::include_labels).description(text(PERMISSIONS_FOR_INCLUDE_LABELS));
}

// No inherit<BaseRequestModel>() here, in line with the struct, which derives from the plain
// record Model. The two must change together.
void DeleteFileRequest::describe(rec::Binder<DeleteFileRequest>& b) {
  using R = DeleteFileRequest;
  b.name("DeleteFileRequest").description("Delete file request model.");
  b.field("id", &R::id).description("The ID of the file to delete.");
  b.field("supports_all_drives", &R::supports_all_drives)
      .description(text(PERMISSIONS_FOR_SUPPORT_ALL_DRIVES));
}

// The id names the source file; name, description and parent_folder_id concern the copy. No upload
// field is bound, because the content comes from the source.
void CopyFileRequest::describe(rec::Binder<CopyFileRequest>& b) {
  using R = CopyFileRequest;
  b.inherit<BaseRequestModel>().name("CopyFileRequest").description("Copy file request model.");
  b.field("id", &R::id).description("The ID of the file to copy.");
  b.field("name", &R::name)
      .description(
          "The name of the new file that will be created as a result of the copy operation.");
  b.field("description", &R::description)
      .description("The description of the new file that will be copied from the source file.");
  b.field("parent_folder_id", &R::parent_folder_id)
      .description("The ID of the parent folder that will be copied from the source file.");
  b.field("keep_revision_forever", &R::keep_revision_forever)
      .description(text(KEEP_REVISION_FOREVER_DESCRIPTION));
  b.field("ignore_default_visibility", &R::ignore_default_visibility)
      .description(IGNORE_DEFAULT_VISIBILITY_DESCRIPTION);
  b.field("ocr_language", &R::ocr_language).description(text(OCR_LANGUAGE_DESCRIPTION));
  b.field("supports_all_drives", &R::supports_all_drives)
      .description(text(PERMISSIONS_FOR_SUPPORT_ALL_DRIVES));
  b.field("include_permissions_for_view", &R::include_permissions_for_view)
      .description(text(PERMISSIONS_FOR_VIEW_DESCRIPTION));
  b.field("include_labels", &R::include_labels).description(text(PERMISSIONS_FOR_INCLUDE_LABELS));
}

// Both callback_urls and waiting can be sent in one request; no rule between them is declared
// here, so the folder summary code has to settle which one counts.
void GetFolderTotalFileByTypeSummaryRequest::describe(
    rec::Binder<GetFolderTotalFileByTypeSummaryRequest>& b) {
  using R = GetFolderTotalFileByTypeSummaryRequest;
  b.inherit<BaseRequestModel>()
      .name("GetFolderTotalFileByTypeSummaryRequest")
      .description("Get total file by type summary request model.");
  b.field("folder_id", &R::folder_id).description("The ID of the folder to get the summary for.");
  // The description is set first and the resulting field then goes to the common callback helper,
  // which finishes the binding.
  kivo::common::callback::callback_urls_field(
      b.field("callback_urls", &R::callback_urls)
          .description("Optional list of URLs to be called back upon completion."));
  b.field("waiting", &R::waiting).description(WAITING_DESCRIPTION);
}

// Has neither a folder ID nor callback URLs: the caller can choose just between waiting and
// background mode.
void GetAllFilesTotalByTypeSummaryRequest::describe(
    rec::Binder<GetAllFilesTotalByTypeSummaryRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("GetAllFilesTotalByTypeSummaryRequest")
      .description("Get all files total by type summary request model.");
  b.field("waiting", &GetAllFilesTotalByTypeSummaryRequest::waiting)
      .description(WAITING_DESCRIPTION);
}

}  // namespace kivo::google_drive::requests

// Defined outside the requests namespace because it belongs to a specialization in kivo::record.
// As a member of an explicit specialization it takes no template<> prefix.
void kivo::record::Describe<kivo::google_drive::requests::CorporaEnum>::describe(
    kivo::record::EnumBinder<kivo::google_drive::requests::CorporaEnum>& b) {
  using kivo::google_drive::requests::CorporaEnum;
  b.name("CorporaEnum").description("Enum for corpora.");
  // Each entry holds the enumerator, its symbolic name and its outside value. For ALL_DRIVES that
  // value is "allDrives", the same text to_string returns; if they drifted apart, the accepted
  // value and the one sent to Drive would differ.
  b.value(CorporaEnum::USER, "USER", "user")
      .value(CorporaEnum::DOMAIN, "DOMAIN", "domain")
      .value(CorporaEnum::DRIVE, "DRIVE", "drive")
      .value(CorporaEnum::ALL_DRIVES, "ALL_DRIVES", "allDrives");
}
