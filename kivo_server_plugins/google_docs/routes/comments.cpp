#include "kivo_server_plugins/google_docs/routes/comments.h"

#include <utility>

#include "kivo_server_plugins/google/response/pagination.h"
#include "kivo_server_plugins/google/services/user_info.h"
#include "kivo_server_plugins/google_docs/helper/list_comment.h"
#include "kivo_server_plugins/google_docs/helper/summarize_comment.h"
#include "kivo_server_plugins/google_docs/responses.h"
#include "kivo_server_plugins/google_docs/routes/common.h"
#include "kivo_server_plugins/google_drive/services/comments.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_docs::routes {

namespace json = boost::json;
using CommentsSelf = GoogleDocsCommentsRoutes;
using google_drive::services::GoogleDriveCommentsService;
using google_drive::services::GoogleDriveFileService;

void GoogleDocsCommentsRoutes::declare_routes(kivo::handler::RouteTable<CommentsSelf>& routes) {
  routes
      .post(
          "/list_comments", "list_comments",
          route_doc("List comments in a Google Doc file.", "The list of comments in the document."),
          &CommentsSelf::list_comments, {"request", "http_headers"})
      .result_type(responses::comment_page_result());
  routes
      .post("/summarize_comments", "summarize_comments",
            route_doc("Summarize comments in a Google Doc file.",
                      "The summary of comments in the document."),
            &CommentsSelf::summarize_comments, {"request", "http_headers"})
      .result_type(responses::comment_summary_result());
}

HandlerResult CommentsSelf::list_comments(const requests::ListCommentsRequest& request,
                                          const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  GoogleDriveCommentsService service(*credentials);
  json::object answer = helper::list_comment(request, service);
  json::value meta = kivo::google::response::page_meta(answer);
  json::value items = kivo::google::response::page_items(answer, "comments");
  return HandlerResult(std::make_pair(std::move(items), std::move(meta)));
}

HandlerResult CommentsSelf::summarize_comments(const requests::SummarizeCommentsRequest& request,
                                               const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  GoogleDriveCommentsService comments(*credentials);
  GoogleDriveFileService files(*credentials);
  kivo::google::services::GoogleUserInfoService user_info(*credentials);
  return json::value(helper::summarize_comment(request, comments, files, user_info));
}

}  // namespace kivo::google_docs::routes
