/*
 * Declares the handler class for labels. Besides the credential resolver it holds a shared cache,
 * which label_stats needs to compute or fetch statistics; the other handlers work from credentials
 * alone. Both members are set once at construction.
 */
#pragma once
// The labels of the caller's mailbox and their statistics.
#include <memory>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/labels.h"
#include "kivo_server_plugins/google_mail/router.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo_core {
// A forward declaration is enough because this header only holds a shared_ptr to the type. Code
// that dereferences it, such as label_stats, must include the full definition.
class CacheService;
}

namespace kivo::google_mail::routes {

class GoogleMailLabelsRoutes {
 public:
  // Inside the initializer, the moved cache is the parameter, which shadows the member of the same
  // name. A null pointer is accepted here and is first noticed when label_stats runs.
  GoogleMailLabelsRoutes(GetAuthScheme get_auth_scheme,
                         std::shared_ptr<kivo_core::CacheService> cache)
      : cache(std::move(cache)), get_auth_scheme_(std::move(get_auth_scheme)) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleMailLabelsRoutes>& routes);

  using Headers = kivo::handler::ExposedDefaultHeaders;
  boost::json::object list_labels(const Headers& http_headers) const;
  // The summary with meta null, the processing marker, or data null and meta {"error"}.
  kivo::handler::HandlerResult label_stats(const requests::TotalEmailPerLabelRequest& request,
                                           const Headers& http_headers) const;
  boost::json::object get_label_details(const requests::GetLabelDetailsRequest& request,
                                        const Headers& http_headers) const;
  boost::json::object create_labels(const requests::CreateLabelsRequest& request,
                                    const Headers& http_headers) const;
  boost::json::object modify_labels(const requests::ModifyLabelsRequest& request,
                                    const Headers& http_headers) const;
  boost::json::object delete_labels(const requests::DeleteLabelRequest& request,
                                    const Headers& http_headers) const;

  // Shared ownership keeps the cache alive for as long as this object exists.
  const std::shared_ptr<kivo_core::CacheService> cache;

 private:
  const GetAuthScheme get_auth_scheme_;
};

}  // namespace kivo::google_mail::routes
