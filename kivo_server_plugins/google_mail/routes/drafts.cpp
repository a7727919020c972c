/*
 * Binds the draft endpoints to their handlers and defines those handlers as thin adapters. A call
 * resolves the caller's credentials from the HTTP headers, builds a drafts service for that one
 * request and hands it, with the parsed request, to the helper function of the same name. The
 * helper's JSON object goes back unchanged, so the result types declared here have to agree with
 * what the helpers build.
 */
#include "kivo_server_plugins/google_mail/routes/drafts.h"

#include "kivo_server_plugins/google_mail/helper/drafts.h"
#include "kivo_server_plugins/google_mail/responses/drafts.h"
#include "kivo_server_plugins/google_mail/routes/docs.h"

namespace kivo::google_mail::routes {

namespace json = boost::json;
using kivo::handler::type_of;
using DraftRoutes = GoogleMailDraftsRoutes;

void GoogleMailDraftsRoutes::declare_routes(kivo::handler::RouteTable<DraftRoutes>& routes) {
  // The names follow the order of the handlers' parameters, request first and headers second. One
  // list serves the whole table because the five handlers share that signature.
  const std::vector<kivo::handler::Param> params{"request", "http_headers"};
  routes
      .post("/create_draft", "create_draft",
            route_doc("Create a new draft.",
                      "            Note: To create a draft, you need to provide either the "
                      "recipient's\n            email address, subject, or the body of the email."),
            &DraftRoutes::create_draft, params)
      .result_type(type_of<responses::DraftResponse>());
  routes
      .post("/list_drafts", "list_drafts", route_doc("List drafts in the user's mailbox."),
            &DraftRoutes::list_drafts, params)
      .result_type(type_of<responses::ListDraftResponse>());
  routes
      .post("/send_draft", "send_draft",
            route_doc("Send a draft.",
                      "            Note: To send a draft, the draft should be have a valid "
                      "Recipient Email Address."),
            &DraftRoutes::send_draft, params)
      .result_type(type_of<responses::SendDraftResponse>());
  routes.post("/get_draft", "get_draft", route_doc("Get a draft."), &DraftRoutes::get_draft, params)
      .result_type(type_of<responses::GetDraftResponse>());
  routes
      .post("/modify_draft", "modify_draft", route_doc("Update a draft."),
            &DraftRoutes::modify_draft, params)
      .result_type(type_of<responses::ModifyDraftResponse>());
}

// NAME is used twice, as the method being defined and as the helper it calls, so both must exist
// under one name: get_draft becomes DraftRoutes::get_draft and calls helper::get_draft. The
// credentials are declared before the service and so are destroyed after it.
#define GMAIL_DRAFT_ROUTE(NAME, REQUEST)                                                       \
  json::object DraftRoutes::NAME(const requests::REQUEST& request,                             \
                                 const DraftRoutes::Headers& http_headers) const {             \
    const auto credentials = get_auth_scheme_(http_headers);                                   \
    auto attachments = std::make_shared<services::GoogleMailAttachmentsService>(*credentials); \
    services::GoogleMailDraftsService service(*credentials, std::move(attachments));           \
    return helper::NAME(request, service);                                                     \
  }

// Each pair must match a declaration in the class, or the expansion defines an undeclared member
// and fails to compile.
GMAIL_DRAFT_ROUTE(create_draft, CreateDraftRequest)
GMAIL_DRAFT_ROUTE(list_drafts, ListDraftRequest)
GMAIL_DRAFT_ROUTE(send_draft, SendDraftRequest)
GMAIL_DRAFT_ROUTE(get_draft, GetDraftRequest)
GMAIL_DRAFT_ROUTE(modify_draft, ModifyDraftRequest)

#undef GMAIL_DRAFT_ROUTE

}  // namespace kivo::google_mail::routes
