/*
 * Binds the download and Markdown conversion bodies to their keys and help texts. No defaults or
 * limits are declared here, so an optional member the client leaves out has no value supplied by
 * these bindings.
 */
#include "kivo_server_plugins/google_drive/requests/download.h"

namespace kivo::google_drive::requests {

namespace rec = kivo::record;

// The string in field() is the key clients send, while the member pointer is internal: renaming a
// member leaves the request format alone, renaming a key changes it.
void DownloadFileRequest::describe(rec::Binder<DownloadFileRequest>& b) {
  using R = DownloadFileRequest;
  b.name("DownloadFileRequest").description("Download file request model.");
  b.field("id", &R::id).description("ID of the file to download.");
  // Takes an extension such as "pdf", whereas Drive's export works with MIME types such as
  // "application/pdf".
  b.field("export_format", &R::export_format)
      .description(
          "File export format as a filename extension (without dot `.`).             e.g., "
          "`pdf`, `md`, `rdt`, etc.");
  b.field("revision_id", &R::revision_id)
      .description(
          "The ID of the revision to download. This field can only be set when downloading blob "
          "files, Google Docs, and Google Sheets. Returns `INVALID_ARGUMENT` if downloading a "
          "specific revision on the file is unsupported.");
  b.field("acknowledge_abuse", &R::acknowledge_abuse)
      .description(
          "Whether the user is acknowledging the risk of downloading known malware or other "
          "abusive files. This is only applicable when the `alt` parameter is set to `media` "
          "and the user is the owner of the file or an organizer of the shared drive in which "
          "the file resides.");
  b.field("supports_all_drives", &R::supports_all_drives)
      .description(
          "Indicates whether the requesting application supports both My Drives and shared "
          "drives.");
}

void ConvertMarkdownRequest::describe(rec::Binder<ConvertMarkdownRequest>& b) {
  b.name("ConvertMarkdownRequest").description("Convert file to markdown request model.");
  b.field("id", &ConvertMarkdownRequest::id).description("ID of the file to convert to markdown.");
}

}  // namespace kivo::google_drive::requests
