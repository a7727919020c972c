/*
 * Registers the label endpoints and implements their handlers. The plain label operations resolve
 * credentials, build a labels service and delegate to a helper. The statistics route takes another
 * path: it uses a user info service and the shared cache, and translates the helper's result into
 * a processing marker or a data and meta pair. The cache is therefore needed by that route alone.
 */
#include "kivo_server_plugins/google_mail/routes/labels.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "kivo_server_plugins/google/services/user_info.h"
#include "kivo_server_plugins/google_mail/helper/errors.h"
#include "kivo_server_plugins/google_mail/helper/labels.h"
#include "kivo_server_plugins/google_mail/responses/labels.h"
#include "kivo_server_plugins/google_mail/responses/resources.h"
#include "kivo_server_plugins/google_mail/routes/docs.h"
#include "kivo_server_plugins/handler/response/processing.h"
#include "platform/kivo_core/cache.h"

namespace kivo::google_mail::routes {

namespace json = boost::json;
using kivo::handler::type_of;
using LabelRoutes = GoogleMailLabelsRoutes;

void GoogleMailLabelsRoutes::declare_routes(kivo::handler::RouteTable<LabelRoutes>& routes) {
  const std::vector<kivo::handler::Param> params{"request", "http_headers"};
  // Passes its own parameter list, since list_labels takes headers and no request; the shared list
  // would name an argument the handler does not have.
  routes
      .post("/list_labels", "list_labels",
            route_doc("List all labels in the user's mailbox.", {}, false),
            &LabelRoutes::list_labels, {"http_headers"})
      .result_type(type_of<responses::GmailLabelList>());
  // The path and the handler name differ here: /total_email_perlabel is served by label_stats. The
  // declared tuple is data followed by meta, matching the pair built in that handler.
  routes
      .post("/total_email_perlabel", "label_stats",
            route_doc("Get total emails per label with optional waiting."),
            &LabelRoutes::label_stats, params)
      // The statistics by label position ("0", "1", ...), the processing marker while a worker
      // computes them, or null when that failed (meta says why).
      .result_type(kivo::handler::make_type(
          kivo::handler::TypeKind::Tuple, "",
          {kivo::handler::union_of({type_of<std::map<std::string, responses::LabelStatsResponse>>(),
                                    type_of<kivo::handler::response::Processing>(),
                                    kivo::handler::none_type()}),
           type_of<std::optional<json::object>>()}));
  routes
      .post("/get_label_details", "get_label_details", route_doc("Get label details by ID."),
            &LabelRoutes::get_label_details, params)
      .result_type(type_of<responses::GmailLabel>());
  routes
      .post("/create_labels", "create_labels", route_doc("Create a new label."),
            &LabelRoutes::create_labels, params)
      .result_type(type_of<responses::GmailLabel>());
  routes
      .post("/modify_labels", "modify_labels", route_doc("Modify an existing label."),
            &LabelRoutes::modify_labels, params)
      .result_type(type_of<responses::GmailLabel>());
  routes
      .post("/delete_labels", "delete_labels", route_doc("Delete a label by ID."),
            &LabelRoutes::delete_labels, params)
      .result_type(type_of<responses::LabelDeleted>());
}

json::object LabelRoutes::list_labels(const Headers& http_headers) const {
  const auto credentials = get_auth_scheme_(http_headers);
  services::GoogleMailLabelsService service(*credentials);
  return helper::list_labels(service);
}

// Turns the three outcomes of the helper into a handler result. No result means the work is still
// running; otherwise element 0 is the summary and element 1 the error.
kivo::handler::HandlerResult LabelRoutes::label_stats(
    const requests::TotalEmailPerLabelRequest& request, const Headers& http_headers) const {
  const auto credentials = get_auth_scheme_(http_headers);
  kivo::google::services::GoogleUserInfoService user_info(*credentials);
  // Checked before the cache is dereferenced below. Credentials are resolved earlier, so a failure
  // there surfaces before this one.
  if (!cache) throw std::logic_error("The Gmail plugin has no cache");
  // A request that leaves out waiting counts as false.
  auto result = helper::handle_label_stats_request(*credentials, user_info, *cache,
                                                   request.waiting.value_or(false));
  // This is the empty result, not an empty array. An empty array passes this test and ends as null
  // data with null meta.
  if (!result)
    return kivo::handler::HandlerResult::status_marker(json::object{{"is_processing", true}});
  // Sizes are tested before indexing because operator[] on a Boost.JSON array does no bounds
  // check. A one-element array gives its summary and a null error.
  json::value summary = result->size() > 0 ? (*result)[0] : json::value(nullptr);
  const json::value error = result->size() > 1 ? (*result)[1] : json::value(nullptr);
  json::value meta = nullptr;
  // Meta is filled only for a non-empty string: [null, "quota"] gives null data with {"error":
  // "quota"}, while [{...}, null] or [{...}, ""] keeps meta null. An error of another JSON type is
  // not reported.
  if (error.is_string() && !error.as_string().empty()) meta = json::object{{"error", error}};
  return kivo::handler::HandlerResult::pair(std::move(summary), std::move(meta));
}

json::object LabelRoutes::get_label_details(const requests::GetLabelDetailsRequest& request,
                                            const Headers& http_headers) const {
  const auto credentials = get_auth_scheme_(http_headers);
  services::GoogleMailLabelsService service(*credentials);
  return helper::get_label_details(request, service);
}

json::object LabelRoutes::create_labels(const requests::CreateLabelsRequest& request,
                                        const Headers& http_headers) const {
  const auto credentials = get_auth_scheme_(http_headers);
  services::GoogleMailLabelsService service(*credentials);
  return helper::create_labels(request, service);
}

json::object LabelRoutes::modify_labels(const requests::ModifyLabelsRequest& request,
                                        const Headers& http_headers) const {
  const auto credentials = get_auth_scheme_(http_headers);
  // The service construction and the update both run inside the guard. Credentials are resolved
  // before it, so an exception from that step does not pass through helper::guarded.
  return helper::guarded("", [&] {
    services::GoogleMailLabelsService service(*credentials);
    return helper::modify_labels(request, service);
  });
}

// Has no guard of its own at this level, unlike modify_labels; an exception leaving the helper
// goes straight to the caller of the handler.
json::object LabelRoutes::delete_labels(const requests::DeleteLabelRequest& request,
                                        const Headers& http_headers) const {
  const auto credentials = get_auth_scheme_(http_headers);
  services::GoogleMailLabelsService service(*credentials);
  return helper::delete_labels(request, service);
}

}  // namespace kivo::google_mail::routes
