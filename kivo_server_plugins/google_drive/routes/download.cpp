/*
 * Serves a Drive file as an attachment. The handler fetches the file through the helper, builds
 * the headers and returns a streaming response that hands out the content piece by piece. The
 * content is already in memory by then, so streaming needs neither the services nor the
 * credentials.
 */
#include "kivo_server_plugins/google_drive/routes/download.h"

#include <memory>
#include <utility>

#include "kivo_server_plugins/google_drive/helper/download_file.h"
#include "kivo_server_plugins/google_drive/routes/common.h"
#include "kivo_server_plugins/handler/http_response.h"
#include "platform/codec/codec.h"

namespace kivo::google_drive::routes {

using DownloadSelf = GoogleDriveDownloadRoutes;

// For "é.txt" the bytes C3 A9 give one "_", so the result is attachment;
// filename*=UTF-8''%C3%A9.txt; filename="_.txt".
std::string content_disposition(std::string_view file_name) {
  std::string clean;
  for (const char c : file_name) {
    const auto u = static_cast<unsigned char>(c);
    // Drops CR and LF among others, which would otherwise break the header line.
    if (u < 0x20 || u == 0x7f) continue;
    clean += c;
  }
  bool ascii = true;
  std::string quoted;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const auto u = static_cast<unsigned char>(clean[i]);
    if (u >= 0x80) {
      ascii = false;
      // One stand-in per character: skip the continuation bytes of a UTF-8 sequence.
      if ((u & 0xC0) != 0x80) quoted += '_';
      continue;
    }
    // Unescaped, either character could end or alter the quoted string.
    if (clean[i] == '"' || clean[i] == '\\') quoted += '\\';
    quoted += clean[i];
  }
  const std::string fallback = "filename=\"" + quoted + "\"";
  if (ascii) return "attachment; " + fallback;
  // The exact name first: readers that take the first file name get it. Attribute characters
  // are the unreserved ones and these.
  return "attachment; filename*=UTF-8''" + kivo::codec::percent_encode(clean, "!#$&+^`|") + "; " +
         fallback;
}

void GoogleDriveDownloadRoutes::declare_routes(kivo::handler::RouteTable<DownloadSelf>& routes) {
  routes
      .post("/download_file", "download_file", route_doc("Download a file from Google Drive."),
            &DownloadSelf::download_file, {"request", "http_headers"})
      .result_type(kivo::handler::type_of<std::shared_ptr<kivo::handler::StreamingResponse>>())
      .exclude_from_mcp();
}

HandlerResult DownloadSelf::download_file(const requests::DownloadFileRequest& request,
                                          const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService files(*credentials);
  services::GoogleDriveDownloadService downloads(*credentials);
  auto file =
      std::make_shared<helper::DownloadedFile>(helper::download_file(request, files, downloads));
  kivo::handler::ResponseHeaders headers{
      {"Content-Disposition", content_disposition(file->filename)}};
  // A size of 0 sends no length header.
  if (file->size != 0) headers.emplace_back("Content-Length", std::to_string(file->size));
  // Pieces that each end at a newline byte, the rest last.
  auto offset = std::make_shared<std::size_t>(0);
  // Shared pointers keep the content alive after the handler returns and let copies of the
  // callable share one position. "a\nb" gives "a\n", then "b", then nullopt; empty content gives
  // nullopt at once.
  auto next = [file, offset]() -> std::optional<std::string> {
    if (*offset >= file->content.size()) return std::nullopt;
    const auto newline = file->content.find('\n', *offset);
    const std::size_t end = newline == std::string::npos ? file->content.size() : newline + 1;
    std::string piece = file->content.substr(*offset, end - *offset);
    *offset = end;
    return piece;
  };
  return std::make_shared<kivo::handler::StreamingResponse>(std::move(next), file->mimetype, 200,
                                                            std::move(headers));
}

}  // namespace kivo::google_drive::routes
