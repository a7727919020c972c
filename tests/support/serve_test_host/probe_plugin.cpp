/*
 * Builds a test plugin whose routes provoke particular behaviours of the serving layer, such as
 * echoed input, chosen error statuses, uploads, redirects and work done after the answer. The
 * describe functions bind the request models' fields to wire names and constraints, and the
 * constructor registers the handlers that receive those models as parsed arguments. Handlers keep
 * no state between calls, except that /later and /later_runs share an atomic counter: a test posts
 * to the first, then reads the second to see whether the task ran.
 */
#include "tests/support/serve_test_host/probe_plugin.h"

#include <chrono>

#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/handler/decorators.h"
#include "kivo_server_plugins/handler/http_response.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::test_support {

namespace json = boost::json;
using kivo::handler::BackgroundTasks;
using kivo::handler::make_route_handler;

// The bounds are inclusive, so count runs from 1 to 5 and the loop in /echo builds at most five
// items. The default of 1 matches the member's own initializer.
void EchoRequest::describe(kivo::record::Binder<EchoRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>().name("EchoRequest").description("What to echo.");
  b.field("text", &EchoRequest::text).min_length(1).description("The text.");
  b.field("count", &EchoRequest::count).default_value(1).ge(1).le(5);
}

void UploadRequest::describe(kivo::record::Binder<UploadRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>().name("UploadRequest");
  b.field("file", &UploadRequest::file);
  // An omitted note becomes the empty string, so /upload can always put a string in its answer.
  b.field("note", &UploadRequest::note).default_value("");
}

void AttachRequest::describe(kivo::record::Binder<AttachRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>().name("AttachRequest");
  b.field("note", &AttachRequest::note);
  // The member is an optional, which lets /attach tell a request with no file from one that has
  // it.
  b.field("file", &AttachRequest::file);
}

void DeliverRequest::describe(kivo::record::Binder<DeliverRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>().name("DeliverRequest");
  // The URL check hangs on the field, so the /deliver handler does no checking of its own.
  b.field("callback_urls", &DeliverRequest::callback_urls)
      .after(kivo::common::callback::validate_callback_urls);
}

ProbePlugin::ProbePlugin(const kivo_core::ServiceBundle& services)
    : TestIntegrationPlugin(services) {
  // The list of names after each lambda follows its parameters in order, so a parameter added,
  // removed or moved must be changed in both places.
  router->post("/echo")(make_route_handler(
      "echo",
      [](const EchoRequest& request, const ExposedDefaultHeaders& headers) {
        json::array items;
        // With text "hi" and count 3 the answer's items are ["hi", "hi", "hi"].
        for (std::int64_t i = 0; i < request.count; ++i) items.emplace_back(request.text);
        // The header is tested for presence before it is dereferenced. The match is case-sensitive
        // and includes the space, so "bearer abc" gives false.
        const bool bearer = headers.authorization && headers.authorization->starts_with("Bearer ");
        return json::value(json::object{
            {"items", std::move(items)},
            {"api_key", headers.x_api_key},
            {"bearer", bearer},
            {"integration",
             headers.x_kivo_integration ? json::value(*headers.x_kivo_integration) : nullptr}});
      },
      {"request", "headers"}, "Echo the text count times."));
  router->post("/missing")(make_route_handler(
      "missing",
      [](const ExposedDefaultHeaders&) {
        // Returning a response object instead of a JSON value lets the handler choose the status
        // itself.
        return std::make_shared<kivo::handler::JsonResponse>(
            json::object{{"detail", "nothing here"}}, 404);
      },
      {"headers"}, "Answer 404."));
  // The lambda must spell out its return type, because a body that only throws would otherwise
  // deduce void.
  router->post("/fail")(make_route_handler(
      "fail",
      [](const ExposedDefaultHeaders&) -> json::value {
        throw kivo_core::KivoException("probe refused", 409);
      },
      {"headers"}, "Fail with 409."));
  router->post("/refuse")(make_route_handler(
      "refuse",
      [](const EchoRequest& request, const ExposedDefaultHeaders&) -> json::value {
        // The caller's text becomes part of the message: "abc" gives "Refused text: abc" with
        // status 400.
        throw kivo_core::KivoException("Refused text: " + request.text, 400);
      },
      {"request", "headers"}, "Refuse the text, quoting it."));
  router->post("/unreachable")(make_route_handler(
      "unreachable",
      [](const ExposedDefaultHeaders&) -> json::value {
        kivo::http::Request request;
        request.url = "http://127.0.0.1:1/nothing-listens-here";
        // Both limits are short so that a test waits seconds at most if the connection hangs
        // instead of being refused.
        request.connect_timeout = std::chrono::seconds(2);
        request.timeout = std::chrono::seconds(2);
        // The response is dropped; "reached" is answered only if send returns without throwing.
        kivo::http::default_client().send(request);
        return "reached";
      },
      {"headers"}, "Call an outside service that is not there."));
  router->post("/upload")(make_route_handler(
      "upload",
      [](const UploadRequest& request) {
        return json::value(json::object{{"size", request.file.size}, {"note", request.note}});
      },
      {"request"}, "Store an uploaded file."));
  router->post("/attach")(make_route_handler(
      "attach",
      [](const AttachRequest& request) {
        return json::value(
            json::object{{"note", request.note}, {"has_file", request.file.has_value()}});
      },
      {"request"}, "A note with an optional file."));
  router->post("/later")(make_route_handler(
      "later",
      [this](const ExposedDefaultHeaders&, BackgroundTasks tasks) {
        // The count rises when the task runs, not when the handler answers. The task captures
        // this, so the plugin must outlive any task still queued.
        tasks.add_task([this] { ++later_runs_; });
        return json::value("scheduled");
      },
      {"headers", "background_tasks"}, "Schedule a task after the answer."));
  router->post("/later_runs")(make_route_handler(
      "later_runs",
      [this](const ExposedDefaultHeaders&) { return json::value(later_runs_.load()); }, {"headers"},
      "How often the scheduled task ran."));
  router->post("/go")(make_route_handler(
      "go",
      [](const ExposedDefaultHeaders&) {
        // The .invalid top-level domain is reserved and never resolves, so a client that follows
        // the redirect cannot land on a real site.
        return std::make_shared<kivo::handler::RedirectResponse>("https://example.invalid/next",
                                                                 302);
      },
      {"headers"}, "Redirect."));
  kivo::handler::exclude_from_mcp(router->post("/hidden")(make_route_handler(
      "hidden", [](const ExposedDefaultHeaders&) { return json::value("hidden"); }, {"headers"},
      "HTTP only.")));
  // The markers nest: each takes the result of the registration inside it, so this route is both
  // public and kept out of MCP.
  kivo::handler::public_route(
      kivo::handler::exclude_from_mcp(router->post("/deliver")(make_route_handler(
          "deliver",
          [](const DeliverRequest& request) {
            namespace cb = kivo::common::callback;
            // Built on the first request and reused by later ones, which works because the inner
            // lambda captures nothing from a request.
            static const auto wrapped = cb::with_callbacks(
                std::function<cb::CallbackResult(json::value)>([](json::value urls) {
                  return cb::CallbackResult{"posted", std::move(urls)};
                }));
            return wrapped(json::array(request.callback_urls.begin(), request.callback_urls.end()));
          },
          {"request"}, "Post a result to the callback URLs after the answer."))));
  // Marked public only; unlike /deliver it is not excluded from MCP.
  kivo::handler::public_route(router->post("/public_ping")(make_route_handler(
      "public_ping", [](const ExposedDefaultHeaders&) { return json::value("pong"); }, {"headers"},
      "No key needed.")));
}

}  // namespace kivo::test_support
