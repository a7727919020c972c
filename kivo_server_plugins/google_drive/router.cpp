/*
 * Registers the Drive plugin's four route groups on the router found in the context.
 */
#include "kivo_server_plugins/google_drive/router.h"

#include "kivo_server_plugins/google_drive/routes/convert.h"
#include "kivo_server_plugins/google_drive/routes/download.h"
#include "kivo_server_plugins/google_drive/routes/files.h"
#include "kivo_server_plugins/google_drive/routes/permissions.h"

namespace kivo::google_drive {

void GoogleDriveApiRoutes::_init_routes() {
  auto& router = *context.router;
  // Each group is handed this object, through which the convert and download groups get the
  // caller's credentials; it must stay alive as long as they do.
  kivo::handler::make_route_group<routes::GoogleDriveFilesRoutes>(router, *this);
  kivo::handler::make_route_group<routes::GoogleDrivePermissionsRoutes>(router, *this);
  kivo::handler::make_route_group<routes::GoogleDriveDownloadRoutes>(router, *this);
  kivo::handler::make_route_group<routes::GoogleDriveConvertRoutes>(router, *this);
}

}  // namespace kivo::google_drive
