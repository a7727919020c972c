/*
 * Declares the handler class for the draft endpoints. An instance carries just the function that
 * turns request headers into credentials, so its const handlers share no mutable data of their
 * own.
 */
#pragma once
// The drafts of the caller's mailbox.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/drafts.h"
#include "kivo_server_plugins/google_mail/router.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_mail::routes {

class GoogleMailDraftsRoutes {
 public:
  explicit GoogleMailDraftsRoutes(GetAuthScheme get_auth_scheme)
      : get_auth_scheme_(std::move(get_auth_scheme)) {}
  // Static because it fills the table with member pointers and needs no instance; the handlers
  // themselves run on one.
  static void declare_routes(kivo::handler::RouteTable<GoogleMailDraftsRoutes>& routes);

  using Headers = kivo::handler::ExposedDefaultHeaders;
  boost::json::object create_draft(const requests::CreateDraftRequest& request,
                                   const Headers& http_headers) const;
  boost::json::object list_drafts(const requests::ListDraftRequest& request,
                                  const Headers& http_headers) const;
  boost::json::object send_draft(const requests::SendDraftRequest& request,
                                 const Headers& http_headers) const;
  boost::json::object get_draft(const requests::GetDraftRequest& request,
                                const Headers& http_headers) const;
  boost::json::object modify_draft(const requests::ModifyDraftRequest& request,
                                   const Headers& http_headers) const;

 private:
  // Called inside const handlers, so the type must be callable when const. Its result is
  // dereferenced to get the credentials.
  const GetAuthScheme get_auth_scheme_;
};

}  // namespace kivo::google_mail::routes
