/*
 * Describes the answers of the Drive routes to the record layer and hands out the type references
 * the routes declare as their results. Each describe function binds the members of one struct to
 * snake_case names. Members that may be absent default to null, while required marks cover those
 * an answer can't do without. The functions at the end wrap these structs, alone, in a list or in
 * a list with pagination data, so that the route code needs no knowledge of the exact types.
 */
#include "kivo_server_plugins/google_drive/responses.h"

#include <utility>

#include "kivo_server_plugins/google/response/pagination.h"

namespace kivo::google_drive::responses {

using kivo::handler::type_of;

// Only the ID is required. An answer to a request for just the ID and name still fits, with null
// for the remaining members.
void DriveFile::describe(kivo::record::Binder<DriveFile>& b) {
  using F = DriveFile;
  b.name("DriveFile").description("A file or folder of Google Drive.");
  b.field("id", &F::id).required().description("The file's ID");
  b.field("kind", &F::kind).default_value(nullptr).description("drive#file");
  b.field("name", &F::name).default_value(nullptr).description("The file's name");
  b.field("mime_type", &F::mime_type).default_value(nullptr).description("Its MIME type");
  b.field("description", &F::description).default_value(nullptr).description("Its description");
  b.field("starred", &F::starred).default_value(nullptr).description("Starred by the user");
  b.field("trashed", &F::trashed).default_value(nullptr).description("In the trash");
  // A list of plain IDs; null says that the parents were not sent, which differs from an empty
  // list.
  b.field("parents", &F::parents).default_value(nullptr).description("The parent folders' IDs");
  b.field("web_view_link", &F::web_view_link)
      .default_value(nullptr)
      .description("Where to open it in a browser");
  b.field("web_content_link", &F::web_content_link)
      .default_value(nullptr)
      .description("Where to download it");
  b.field("icon_link", &F::icon_link).default_value(nullptr).description("Its icon");
  b.field("created_time", &F::created_time).default_value(nullptr).description("RFC 3339");
  b.field("modified_time", &F::modified_time).default_value(nullptr).description("RFC 3339");
  b.field("viewed_by_me_time", &F::viewed_by_me_time)
      .default_value(nullptr)
      .description("RFC 3339");
  b.field("modified_by_me_time", &F::modified_by_me_time)
      .default_value(nullptr)
      .description("RFC 3339");
  // Text and not a number, as Drive sends 64-bit integers as JSON strings: a reader that keeps
  // numbers as doubles would lose digits above 2^53.
  b.field("size", &F::size).default_value(nullptr).description("Bytes, as text");
  b.field("shared", &F::shared).default_value(nullptr).description("Shared with others");
  b.field("drive_id", &F::drive_id).default_value(nullptr).description("Its shared drive");
  // Owners, the last modifying user and the permissions are bound as raw JSON objects, so their
  // inner members pass without a description here. The permissions are therefore not
  // DrivePermission records.
  b.field("owners", &F::owners).default_value(nullptr).description("Its owners, Drive users");
  b.field("last_modifying_user", &F::last_modifying_user)
      .default_value(nullptr)
      .description("Who changed it last, a Drive user");
  b.field("permissions", &F::permissions)
      .default_value(nullptr)
      .description("Who may do what with it");
}

// Type and role are text here, not the enums of the requests. A role outside RoleEnum, such as the
// "published_reader" that belongs to a published view, can thus still be held.
void DrivePermission::describe(kivo::record::Binder<DrivePermission>& b) {
  using P = DrivePermission;
  b.name("DrivePermission").description("Who may do what with a file.");
  b.field("id", &P::id).required().description("The permission's ID");
  b.field("kind", &P::kind).default_value(nullptr).description("drive#permission");
  b.field("type", &P::type).default_value(nullptr).description("user, group, domain or anyone");
  b.field("role", &P::role)
      .default_value(nullptr)
      .description("owner, organizer, fileOrganizer, writer, commenter or reader");
  b.field("email_address", &P::email_address).default_value(nullptr).description("A user's");
  b.field("domain", &P::domain).default_value(nullptr).description("A domain's");
  b.field("display_name", &P::display_name).default_value(nullptr).description("Its name");
  b.field("expiration_time", &P::expiration_time).default_value(nullptr).description("RFC 3339");
  b.field("allow_file_discovery", &P::allow_file_discovery)
      .default_value(nullptr)
      .description("Findable through search");
  b.field("deleted", &P::deleted).default_value(nullptr).description("Its account is gone");
  b.field("pending_owner", &P::pending_owner)
      .default_value(nullptr)
      .description("Offered the ownership");
}

// Binds no fields, so the record has a name and a description but no members.
void DriveNothing::describe(kivo::record::Binder<DriveNothing>& b) {
  b.name("DriveNothing").description("Drive's empty answer: done.");
}

void FolderSummary::describe(kivo::record::Binder<FolderSummary>& b) {
  b.name("FolderSummary").description("A folder tree's files counted by type.");
  b.field("folder_id", &FolderSummary::folder_id).required().description("The folder");
  b.field("is_processing", &FolderSummary::is_processing)
      .default_value(nullptr)
      .description("True while the count is still running");
  // Required even while the count is still running: the map is then present but empty, and
  // is_processing tells this apart from a folder without files.
  b.field("summary", &FolderSummary::summary).required().description("Files by type");
}

void TotalSummary::describe(kivo::record::Binder<TotalSummary>& b) {
  b.name("TotalSummary").description("All the user's files counted by type.");
  b.field("is_processing", &TotalSummary::is_processing)
      .default_value(nullptr)
      .description("True while the count is still running");
  // The three maps are required for the same reason as in FolderSummary: a running count gives
  // empty maps, not missing ones. Each maps a file type to a number of files.
  b.field("total_all_files", &TotalSummary::total_all_files).required().description("All files");
  b.field("total_my_drive_files", &TotalSummary::total_my_drive_files)
      .required()
      .description("The user's own files");
  b.field("total_shared_with_me_files", &TotalSummary::total_shared_with_me_files)
      .required()
      .description("Files shared with the user");
}

void MarkdownContent::describe(kivo::record::Binder<MarkdownContent>& b) {
  b.name("MarkdownContent").description("A file converted to Markdown.");
  b.field("filename", &MarkdownContent::filename).required().description("The file's name");
  b.field("markdown", &MarkdownContent::markdown).required().description("Its content");
}

kivo::handler::TypeRef file_result() { return type_of<DriveFile>(); }

// The order in the pair matters: the files come first, the pagination data second. A handler that
// declares this result has to return its parts in that order.
kivo::handler::TypeRef file_page_result() {
  return type_of<std::pair<std::vector<DriveFile>, kivo::google::response::PaginationMeta>>();
}

// A bare list with no pagination part, for answers that don't come in pages.
kivo::handler::TypeRef files_result() { return type_of<std::vector<DriveFile>>(); }

kivo::handler::TypeRef permission_result() { return type_of<DrivePermission>(); }

// Same shape as file_page_result, with permissions as the items.
kivo::handler::TypeRef permission_page_result() {
  return type_of<std::pair<std::vector<DrivePermission>, kivo::google::response::PaginationMeta>>();
}

// Gives routes without a payload a declared type too, in place of no result type.
kivo::handler::TypeRef nothing_result() { return type_of<DriveNothing>(); }

kivo::handler::TypeRef folder_summary_result() { return type_of<FolderSummary>(); }

kivo::handler::TypeRef total_summary_result() { return type_of<TotalSummary>(); }

kivo::handler::TypeRef markdown_result() { return type_of<MarkdownContent>(); }

}  // namespace kivo::google_drive::responses
