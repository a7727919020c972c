/*
 * Declares the handler class for threads, which lists, reads and relabels them. It keeps the
 * credential resolver and nothing of any request.
 */
#pragma once
// The conversation threads of the caller's mailbox.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/threads.h"
#include "kivo_server_plugins/google_mail/router.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_mail::routes {

class GoogleMailThreadsRoutes {
 public:
  explicit GoogleMailThreadsRoutes(GetAuthScheme get_auth_scheme)
      : get_auth_scheme_(std::move(get_auth_scheme)) {}
  // Needs no instance, as it registers pointers to the methods below.
  static void declare_routes(kivo::handler::RouteTable<GoogleMailThreadsRoutes>& routes);

  using Headers = kivo::handler::ExposedDefaultHeaders;
  boost::json::object list_threads(const requests::ListThreadsRequest& request,
                                   const Headers& http_headers) const;
  boost::json::object thread_details(const requests::GetThreadDetailsRequest& request,
                                     const Headers& http_headers) const;
  boost::json::object modify_thread(const requests::ModifyThreadLabelsRequest& request,
                                    const Headers& http_headers) const;

 private:
  // Each handler calls this with its own request's headers, so different callers can be served by
  // the same object.
  const GetAuthScheme get_auth_scheme_;
};

}  // namespace kivo::google_mail::routes
