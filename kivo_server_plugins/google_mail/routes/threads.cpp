/*
 * Registers the conversation endpoints and defines their handlers from one macro. The flow is
 * headers to credentials, credentials to a threads service for this request, then service and
 * request to the helper whose JSON is returned as is.
 */
#include "kivo_server_plugins/google_mail/routes/threads.h"

#include "kivo_server_plugins/google_mail/helper/threads.h"
#include "kivo_server_plugins/google_mail/responses/resources.h"
#include "kivo_server_plugins/google_mail/routes/docs.h"

namespace kivo::google_mail::routes {

namespace json = boost::json;
using kivo::handler::type_of;
using ThreadRoutes = GoogleMailThreadsRoutes;

void GoogleMailThreadsRoutes::declare_routes(kivo::handler::RouteTable<ThreadRoutes>& routes) {
  // Order matches the handler signature: request, then headers.
  const std::vector<kivo::handler::Param> params{"request", "http_headers"};
  routes
      .post("/list_threads", "list_threads", route_doc("List threads in the user's mailbox."),
            &ThreadRoutes::list_threads, params)
      .result_type(type_of<responses::GmailThreadList>());
  routes
      .post("/thread_details", "thread_details", route_doc("Get details of a specific thread."),
            &ThreadRoutes::thread_details, params)
      .result_type(type_of<responses::GmailThread>());
  // Declares the same result type as thread_details, a whole GmailThread, rather than a separate
  // modification response.
  routes
      .post("/modify_thread", "modify_thread", route_doc("Modify labels of a specific thread."),
            &ThreadRoutes::modify_thread, params)
      .result_type(type_of<responses::GmailThread>());
}

// NAME must exist both as a class method and in the helper namespace; thread_details, for example,
// calls helper::thread_details. The local credentials outlive the service built from them.
#define GMAIL_THREAD_ROUTE(NAME, REQUEST)                                            \
  json::object ThreadRoutes::NAME(const requests::REQUEST& request,                  \
                                  const ThreadRoutes::Headers& http_headers) const { \
    const auto credentials = get_auth_scheme_(http_headers);                         \
    services::GoogleMailThreadsService service(*credentials);                        \
    return helper::NAME(request, service);                                           \
  }

GMAIL_THREAD_ROUTE(list_threads, ListThreadsRequest)
GMAIL_THREAD_ROUTE(thread_details, GetThreadDetailsRequest)
GMAIL_THREAD_ROUTE(modify_thread, ModifyThreadLabelsRequest)

#undef GMAIL_THREAD_ROUTE

}  // namespace kivo::google_mail::routes
