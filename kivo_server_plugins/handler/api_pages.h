#pragma once
// The public pages about the server: GET /openapi.json (the API description), GET /docs (the
// description for a person, with a form to try a call) and GET / (what the server serves).
#include <memory>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/openapi.h"
#include "platform/web/app.h"

namespace kivo::handler {

struct ServedPlugin {
  std::string name;
  std::string description;
  std::string version;
  std::string http_prefix;  // e.g. "/api/github"
  std::string mcp_path;     // e.g. "/github/mcp"
  // Settings it needs that are not set: the plugin is disabled for its users until they are.
  std::vector<std::string> missing_settings{};
};

struct ServerSummary {
  std::string name;
  std::string version;
  std::vector<ServedPlugin> plugins;
};

// Registers the three pages on `app`; none asks for a key.
void publish_api_pages(kivo::web::App& app, std::shared_ptr<const ApiDescription> description,
                       ServerSummary summary);

// The /docs page with the document embedded, so that it needs nothing else to render.
std::string docs_page(const std::string& document_json);

// The / answer: JSON when the Accept header asks for JSON and not for HTML, else HTML.
kivo::web::Response server_summary_response(const ServerSummary& summary,
                                            const kivo::web::Request& request);

}  // namespace kivo::handler
