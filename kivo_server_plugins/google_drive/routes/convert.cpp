/*
 * Serves the Markdown conversion of a Drive file: the handler resolves the caller's credentials,
 * builds the services from them and leaves the work to the helper. The route is declared with its
 * documentation text and result type. Nothing is kept between calls, as the services are locals of
 * each request.
 */
#include "kivo_server_plugins/google_drive/routes/convert.h"

#include "kivo_server_plugins/google_drive/helper/convert_markdown.h"
#include "kivo_server_plugins/google_drive/responses.h"
#include "kivo_server_plugins/google_drive/routes/common.h"

namespace kivo::google_drive::routes {

using ConvertSelf = GoogleDriveConvertRoutes;

namespace {
const char* const GET_MARKDOWN_CONTENT_DOC =
    "Convert a Google Drive file to Markdown.\n"
    "\n"
    "            Args:\n"
    "                request: Request model containing file id and options.\n"
    "                http_headers: HTTP headers for auth.\n"
    "\n"
    "            Returns:\n"
    "                Dict with filename and markdown content.\n"
    "            ";
}

void GoogleDriveConvertRoutes::declare_routes(kivo::handler::RouteTable<ConvertSelf>& routes) {
  // The listed names follow the order of the handler's parameters, so a change to its signature
  // needs the same change here.
  routes
      .post("/get_markdown_content", "get_markdown_content", GET_MARKDOWN_CONTENT_DOC,
            &ConvertSelf::get_markdown_content, {"request", "http_headers"})
      .result_type(responses::markdown_result());
}

HandlerResult ConvertSelf::get_markdown_content(const requests::ConvertMarkdownRequest& request,
                                                const ExposedDefaultHeaders& http_headers) const {
  // Declared before the services built from it, so it is destroyed after them.
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService files(*credentials);
  services::GoogleDriveDownloadService downloads(*credentials);
  const services::MarkdownConverterService converters;
  return boost::json::value(helper::get_markdown_content(files, downloads, converters, request.id));
}

}  // namespace kivo::google_drive::routes
