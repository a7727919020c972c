/*
 * Declares the route group that turns a Drive file into Markdown, with a static route declaration
 * and a const handler that borrows the plugin's router for credentials.
 */
#pragma once
// POST "/get_markdown_content": a Drive file (PDF, DOCX, PPTX) as Markdown.
#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/google_drive/requests/download.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_drive::routes {

using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;

class GoogleDriveConvertRoutes {
 public:
  explicit GoogleDriveConvertRoutes(const kivo::google::GoogleApiRoutes& router)
      : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleDriveConvertRoutes>& routes);

  HandlerResult get_markdown_content(const requests::ConvertMarkdownRequest& request,
                                     const ExposedDefaultHeaders& http_headers) const;

 private:
  // A reference, not owned: the router must outlive this group. It also makes the class impossible
  // to assign.
  const kivo::google::GoogleApiRoutes& router_;
};

}  // namespace kivo::google_drive::routes
