#pragma once
// POST "/download_file": a Drive file's bytes as an attachment (HTTP only, no MCP tool).
#include <string>
#include <string_view>

#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/google_drive/requests/download.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_drive::routes {

using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;

// `attachment; filename="..."` with control characters dropped and `"`, `\` escaped; a name
// beyond ASCII comes first exactly as filename*=UTF-8''... and then with an ASCII stand-in
// ("_" per character) as filename (RFC 6266, RFC 8187).
std::string content_disposition(std::string_view file_name);

class GoogleDriveDownloadRoutes {
 public:
  explicit GoogleDriveDownloadRoutes(const kivo::google::GoogleApiRoutes& router)
      : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleDriveDownloadRoutes>& routes);

  HandlerResult download_file(const requests::DownloadFileRequest& request,
                              const ExposedDefaultHeaders& http_headers) const;

 private:
  const kivo::google::GoogleApiRoutes& router_;
};

}  // namespace kivo::google_drive::routes
