#include "kivo_server_plugins/google_docs/router.h"

#include "kivo_server_plugins/google_docs/routes/comments.h"
#include "kivo_server_plugins/google_docs/routes/documents.h"

namespace kivo::google_docs {

void GoogleDocsApiRoutes::_init_routes() {
  auto& router = *context.router;
  kivo::handler::make_route_group<routes::GoogleDocsDocumentsRoutes>(router, *this);
  kivo::handler::make_route_group<routes::GoogleDocsCommentsRoutes>(router, *this);
}

}  // namespace kivo::google_docs
