#include "kivo_server_plugins/handler/api_pages.h"

#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/web/response.h"

namespace kivo::handler {

namespace json = boost::json;
using kivo::web::html_escape;

namespace {

bool asks_for_json(const kivo::web::Request& request) {
  const std::string accept = request.header("accept").value_or("");
  const bool json = accept.find("application/json") != std::string::npos ||
                    accept.find("+json") != std::string::npos;
  return json && accept.find("text/html") == std::string::npos;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

kivo::web::Response summary_html(const ServerSummary& s) {
  std::string rows;
  for (const ServedPlugin& p : s.plugins) {
    const std::string status =
        p.missing_settings.empty()
            ? std::string("<td class=\"on\">configured</td>")
            : "<td class=\"off\">disabled: " + html_escape(joined(p.missing_settings)) +
                  (p.missing_settings.size() == 1 ? " is" : " are") + " not set</td>";
    rows += "<tr><td>" + html_escape(p.name) + "</td><td>" + html_escape(p.version) + "</td>" +
            status + "<td><code>" + html_escape(p.http_prefix) + "</code></td><td><code>" +
            html_escape(p.mcp_path) + "</code></td><td>" + html_escape(p.description) +
            "</td></tr>\n";
  }
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
      html_escape(s.name) +
      "</title><style>body{font-family:sans-serif;margin:2em;max-width:70em}"
      "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.3em .6em;"
      "text-align:left;vertical-align:top}.on{color:#2f7a4a}.off{color:#a33}"
      "</style></head><body>\n<h1>" +
      html_escape(s.name) + " " + html_escape(s.version) +
      "</h1>\n<p><a href=\"/docs\">API documentation</a> &middot; <a href=\"/openapi.json\">"
      "OpenAPI description</a></p>\n<table><thead><tr><th>Plugin</th><th>Version</th>"
      "<th>Status</th><th>HTTP prefix</th><th>MCP address</th><th>Description</th>"
      "</tr></thead><tbody>\n" +
      rows + "</tbody></table>\n</body></html>\n";
  auto r = kivo::web::text_response(200, std::move(page), "text/html; charset=utf-8");
  r.add_header("vary", "Accept");
  return r;
}

}  // namespace

kivo::web::Response server_summary_response(const ServerSummary& s,
                                            const kivo::web::Request& request) {
  if (!asks_for_json(request)) return summary_html(s);
  json::array plugins;
  for (const ServedPlugin& p : s.plugins) {
    json::array missing;
    for (const std::string& name : p.missing_settings) missing.emplace_back(name);
    plugins.push_back(json::object{{"name", p.name},
                                   {"version", p.version},
                                   {"description", p.description},
                                   {"http_prefix", p.http_prefix},
                                   {"mcp", p.mcp_path},
                                   {"configured", missing.empty()},
                                   {"missing_settings", std::move(missing)}});
  }
  auto r = kivo::web::json_response(200, json::object{{"name", s.name},
                                                      {"version", s.version},
                                                      {"plugins", std::move(plugins)},
                                                      {"docs", "/docs"},
                                                      {"openapi", "/openapi.json"}});
  r.add_header("vary", "Accept");
  return r;
}

void publish_api_pages(kivo::web::App& app, std::shared_ptr<const ApiDescription> description,
                       ServerSummary summary) {
  // Both documents are the same for every caller: each version is made once and its text
  // shared by all the answers that send it.
  app.route("GET", "/openapi.json", [description](kivo::web::Request&) {
    auto r = kivo::web::shared_response(200, description->document_text(), "application/json");
    r.add_header("cache-control", "no-cache");
    return r;
  });
  struct DocsPage {
    std::mutex mutex;
    std::shared_ptr<const std::string> source;  // the document it embeds
    std::shared_ptr<const std::string> page;
  };
  app.route("GET", "/docs",
            [description, docs = std::make_shared<DocsPage>()](kivo::web::Request&) {
              std::shared_ptr<const std::string> text = description->document_text();
              std::shared_ptr<const std::string> page;
              {
                std::lock_guard lock(docs->mutex);
                if (docs->source != text) {
                  docs->page = std::make_shared<const std::string>(docs_page(*text));
                  docs->source = text;
                }
                page = docs->page;
              }
              auto r = kivo::web::shared_response(200, std::move(page), "text/html; charset=utf-8");
              r.add_header("cache-control", "no-cache");
              return r;
            });
  app.route("GET", "/", [summary = std::move(summary)](kivo::web::Request& request) {
    return server_summary_response(summary, request);
  });
}

}  // namespace kivo::handler
