/*
 * Declares the handler class for single messages. The static method describes the routes, while an
 * instance serves them using the credential resolver given at construction. Handlers take the
 * parsed request and the exposed headers and return a plain JSON object.
 */
#pragma once
// Google Mail Routes: the messages of the caller's mailbox.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/emails.h"
#include "kivo_server_plugins/google_mail/router.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_mail::routes {

using kivo::handler::ExposedDefaultHeaders;

// Google Mail Emails Route.
class GoogleMailEmailsRoutes {
 public:
  // Takes the resolver by value and moves it into the member, so a caller may pass a temporary
  // without a further copy.
  explicit GoogleMailEmailsRoutes(GetAuthScheme get_auth_scheme)
      : get_auth_scheme_(std::move(get_auth_scheme)) {}
  // Route paths and result types are set here; a new handler needs both a declaration below and an
  // entry in this table.
  static void declare_routes(kivo::handler::RouteTable<GoogleMailEmailsRoutes>& routes);

  boost::json::object send_email(const requests::CreateEmailsRequest& request,
                                 const ExposedDefaultHeaders& http_headers) const;
  boost::json::object list_emails(const requests::ListEmailsRequest& request,
                                  const ExposedDefaultHeaders& http_headers) const;
  boost::json::object get_email_details(const requests::GetEmailDetailsRequest& request,
                                        const ExposedDefaultHeaders& http_headers) const;
  boost::json::object modify_email(const requests::ModifyEmailRequest& request,
                                   const ExposedDefaultHeaders& http_headers) const;
  boost::json::object delete_email(const requests::DeleteEmailRequest& request,
                                   const ExposedDefaultHeaders& http_headers) const;
  boost::json::object trash_email(const requests::TrashEmailRequest& request,
                                  const ExposedDefaultHeaders& http_headers) const;
  boost::json::object untrash_email(const requests::UntrashEmailRequest& request,
                                    const ExposedDefaultHeaders& http_headers) const;

 private:
  // Const, so it is fixed for the life of the object and the class cannot be assigned.
  const GetAuthScheme get_auth_scheme_;
};

}  // namespace kivo::google_mail::routes
