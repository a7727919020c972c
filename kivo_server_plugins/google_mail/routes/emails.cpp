/*
 * Registers the message endpoints and defines their handlers, which share one shape. Each resolves
 * credentials from the headers, creates an emails service on the stack and lets the helper of the
 * same name do the work with the request. The service lives for one call, so one caller's
 * credentials are not carried into the next by this layer.
 */
#include "kivo_server_plugins/google_mail/routes/emails.h"

#include "kivo_server_plugins/google_mail/helper/emails.h"
#include "kivo_server_plugins/google_mail/responses/emails.h"
#include "kivo_server_plugins/google_mail/routes/docs.h"

namespace kivo::google_mail::routes {

namespace json = boost::json;
using kivo::handler::type_of;
using EmailRoutes = GoogleMailEmailsRoutes;
using kivo::handler::ExposedDefaultHeaders;

void GoogleMailEmailsRoutes::declare_routes(kivo::handler::RouteTable<EmailRoutes>& routes) {
  // Names in the order of the handler parameters. A handler with another signature would need its
  // own list.
  const std::vector<kivo::handler::Param> params{"request", "http_headers"};
  routes
      .post("/send_email", "send_email", route_doc("Create a new email."), &EmailRoutes::send_email,
            params)
      .result_type(type_of<responses::SimpleEmailResponse>());
  routes
      .post("/list_emails", "list_emails", route_doc("List emails in the user's mailbox."),
            &EmailRoutes::list_emails, params)
      .result_type(type_of<responses::ListEmailsResponse>());
  // The route answers the message itself, the shape of Emails.
  routes
      .post("/get_email_details", "get_email_details", route_doc("Get email details by ID."),
            &EmailRoutes::get_email_details, params)
      .result_type(type_of<responses::Emails>());
  routes
      .post("/modify_email", "modify_email", route_doc("Modify email labels."),
            &EmailRoutes::modify_email, params)
      .result_type(type_of<responses::ModifyEmailResponse>());
  routes
      .post("/delete_email", "delete_email", route_doc("Delete email by ID."),
            &EmailRoutes::delete_email, params)
      .result_type(type_of<responses::DeleteEmailResponse>());
  routes
      .post("/trash_email", "trash_email", route_doc("Trash email by ID."),
            &EmailRoutes::trash_email, params)
      .result_type(type_of<responses::TrashEmailResponse>());
  // Declares the same result type as send_email, whereas trashing has a type of its own.
  routes
      .post("/untrash_email", "untrash_email", route_doc("Untrash email by ID."),
            &EmailRoutes::untrash_email, params)
      .result_type(type_of<responses::SimpleEmailResponse>());
}

// Expands to a complete handler: for trash_email it defines EmailRoutes::trash_email and calls
// helper::trash_email. Credentials are resolved first because the service constructor needs them;
// if that throws, neither the service nor the helper is reached. Unlike the draft routes, no
// attachments service is built.
#define GMAIL_EMAIL_ROUTE(NAME, REQUEST)                                            \
  json::object EmailRoutes::NAME(const requests::REQUEST& request,                  \
                                 const ExposedDefaultHeaders& http_headers) const { \
    const auto credentials = get_auth_scheme_(http_headers);                        \
    services::GoogleMailEmailsService service(*credentials);                        \
    return helper::NAME(request, service);                                          \
  }

// The request type need not follow the method name: send_email takes CreateEmailsRequest. The
// types here must equal those in the class declaration.
GMAIL_EMAIL_ROUTE(send_email, CreateEmailsRequest)
GMAIL_EMAIL_ROUTE(list_emails, ListEmailsRequest)
GMAIL_EMAIL_ROUTE(get_email_details, GetEmailDetailsRequest)
GMAIL_EMAIL_ROUTE(modify_email, ModifyEmailRequest)
GMAIL_EMAIL_ROUTE(delete_email, DeleteEmailRequest)
GMAIL_EMAIL_ROUTE(trash_email, TrashEmailRequest)
GMAIL_EMAIL_ROUTE(untrash_email, UntrashEmailRequest)

#undef GMAIL_EMAIL_ROUTE

}  // namespace kivo::google_mail::routes
