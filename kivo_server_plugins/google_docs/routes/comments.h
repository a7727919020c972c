#pragma once
// Comment routes: one page of a document's comments, and their summary.
#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/google_docs/requests/comments.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_docs::routes {

using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;

class GoogleDocsCommentsRoutes {
 public:
  explicit GoogleDocsCommentsRoutes(const kivo::google::GoogleApiRoutes& router)
      : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleDocsCommentsRoutes>& routes);

  HandlerResult list_comments(const requests::ListCommentsRequest& request,
                              const ExposedDefaultHeaders& http_headers) const;
  HandlerResult summarize_comments(const requests::SummarizeCommentsRequest& request,
                                   const ExposedDefaultHeaders& http_headers) const;

 private:
  const kivo::google::GoogleApiRoutes& router_;
};

}  // namespace kivo::google_docs::routes
