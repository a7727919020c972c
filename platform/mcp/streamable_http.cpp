/*
 * Turns one HTTP POST carrying JSON-RPC into a call on a `Server` and writes back JSON,
 * server-sent events or an empty 202. `make_streamable_http_app` routes one path to a shared
 * `Endpoint`, whose `handle` checks the request, parses the body and hands it to `process`, or to
 * `batch` for an array. `process` validates one message and picks the legacy or the modern
 * protocol; `process_modern` also holds the headers against the body. Both end in `as_call`, which
 * enters a tools/call in the shared `InFlightCalls`, so that a cancel notice arriving in another
 * POST can end it.
 */
#include "platform/mcp/streamable_http.h"

#include <algorithm>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "platform/codec/codec.h"
#include "platform/json_text/numbers.h"
#include "platform/json_text/writer.h"
#include "platform/mcp/logger.h"
#include "platform/request/context.h"
#include "platform/web/response.h"

namespace kivo::mcp {

namespace json = boost::json;

namespace {

// A string under this key in a request's `_meta` outranks the MCP-Protocol-Version header when
// `process` chooses between legacy and modern.
constexpr std::string_view META_VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view META_CAPABILITIES_KEY = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view BASE64_PREFIX = "=?base64?";
constexpr std::string_view BASE64_SUFFIX = "?=";

enum class Mode { json, sse };

// A refusal of the transport: HTTP status plus the JSON-RPC error it carries.
struct Failure {
  int status;
  int code;
  std::string message;
  std::optional<json::value> data;
};

// What one POST body comes to: a body to send, or nothing (202 Accepted).
struct Outcome {
  // A default-built Outcome is the "accepted, no answer" result of notifications. `handle` and
  // `batch` recognise it by the empty `body`, not by the status.
  int status = 202;
  std::optional<json::value> body;
  bool cancelled = false;  // by its caller's notice; `body` is the answer without an event stream
};

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool is_legacy(std::string_view version) { return contains(legacy_versions(), version); }
bool is_modern(std::string_view version) { return contains(modern_versions(), version); }

// The last value of the header (name in any case), read in place.
std::optional<std::string_view> header_of(const web::Request& request, std::string_view name) {
  // Walking backwards makes the last of several equal headers win. The returned view points into
  // `request.headers`, so it is valid only while the request stays unchanged.
  for (auto it = request.headers.rbegin(); it != request.headers.rend(); ++it)
    if (web::iequals(it->first, name)) return it->second;
  return std::nullopt;
}

// Whether a media range of the Accept header (any case, parameters aside) takes `type`.
bool accepts(std::string_view header, std::string_view type) {
  const std::string_view major = type.substr(0, type.find('/'));
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    item = web::trim_ows(item.substr(0, item.find(';')));
    if (web::iequals(item, type) || item == "*/*" ||
        (item.size() == major.size() + 2 && web::iequals(item.substr(0, major.size()), major) &&
         item.ends_with("/*")))
      return true;
    // At the last item there is no comma to step over. Without this exit, `npos + 1` would wrap to
    // 0, nothing would be removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

json::value error_message(const json::value& id, int code, std::string_view message,
                          const std::optional<json::value>& data = std::nullopt) {
  json::object out{{"jsonrpc", "2.0"}};
  // A null id is left out of the message instead of being written as `"id": null`; callers pass
  // null when no usable id is known.
  if (!id.is_null()) out["id"] = id;
  json::object error{{"code", code}, {"message", message}};
  if (data) error["data"] = *data;
  out["error"] = std::move(error);
  return out;
}

// The answer to `message`, in the message's storage.
json::object answer(const json::object& message, const json::value& id, json::object result) {
  // Sharing the message's storage lets a result built in the same arena be moved in rather than
  // copied. Reserving the three members up front avoids a regrow, whose old block a monotonic
  // arena would not give back until its end.
  json::object out(message.storage());
  out.reserve(3);
  out.emplace("jsonrpc", "2.0");
  out.emplace("id", id);
  out.emplace("result", std::move(result));
  return out;
}

web::Response failure_reply(const Failure& f, const json::value& id = nullptr) {
  return web::json_response(f.status, error_message(id, f.code, f.message, f.data));
}

// An array, the answer to a batch, becomes one event per message. This relies on the compact JSON
// holding no raw line break, since a newline would end the `data:` field early.
web::Response sse_reply(int status, const json::value& body) {
  std::string text;
  auto add_event = [&](const json::value& message) {
    text += "event: message\ndata: ";
    kivo::json_text::append_compact(text, message);
    text += "\n\n";
  };
  if (body.is_array()) {
    for (const json::value& message : body.get_array()) add_event(message);
  } else {
    add_event(body);
  }
  web::Response r = web::raw_response(status, std::move(text), "text/event-stream");
  r.set_header("cache-control", "no-cache");
  // Asks an nginx proxy in front not to hold the events back in its buffer.
  r.set_header("x-accel-buffering", "no");
  return r;
}

// A mirrored header value: plain visible ASCII, or the base64 sentinel form.
std::optional<std::string> decode_header_value(std::string_view value) {
  // A tab and the characters 0x20 to 0x7E pass. Other control characters and bytes outside ASCII
  // make the value malformed; text that needs them must come in the base64 form.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  // The length test keeps prefix and suffix from overlapping: "=?base64?=" has 10 characters,
  // fewer than 9 + 2, and is taken as plain text. "=?base64?aGk=?=" passes, and its middle "aGk="
  // decodes to "hi".
  if (value.size() >= BASE64_PREFIX.size() + BASE64_SUFFIX.size() &&
      value.starts_with(BASE64_PREFIX) && value.ends_with(BASE64_SUFFIX)) {
    return kivo::codec::base64_decode(
        value.substr(BASE64_PREFIX.size(),
                     value.size() - BASE64_PREFIX.size() - BASE64_SUFFIX.size()),
        false);
  }
  return std::string(value);
}

// The error data carries the supported revisions, modern first, beside the requested one, so a
// client can choose a revision both sides know.
Failure unsupported_version(std::string_view requested) {
  return Failure{400, UNSUPPORTED_PROTOCOL_VERSION, "Unsupported protocol version",
                 json::object{{"supported", json::value_from(supported_versions())},
                              {"requested", requested}}};
}

Failure header_mismatch(std::string message) {
  return Failure{400, HEADER_MISMATCH, "Header mismatch: " + std::move(message), std::nullopt};
}

// Keeps no state of a single request: its member functions are const, and what belongs to one
// request travels in the CallContext. `options_.calls` is used without a null check, so it must be
// set before construction, as `make_streamable_http_app` does.
class Endpoint {
 public:
  Endpoint(std::shared_ptr<Server> server, StreamableHttpOptions options)
      : server_(std::move(server)), options_(std::move(options)) {}

  web::Response handle(web::Request& request) const;

 private:
  Outcome process(const json::value& message, CallContext& ctx,
                  const std::optional<std::string>& header_version, bool in_batch) const;
  Outcome process_modern(const json::object& message, const json::object& params, CallContext& ctx,
                         const std::optional<std::string>& header_version) const;
  Outcome batch(const json::array& messages, CallContext& ctx,
                const std::optional<std::string>& header_version) const;
  // Serves `method` as the request `id` of its caller, whose cancel notice ends a tools/call.
  template <class Serve>
  Outcome as_call(const json::value& id, std::string_view method, CallContext& ctx,
                  Serve&& serve) const;
  void take_cancel_notice(const json::object* params, CallContext& ctx) const;

  std::shared_ptr<Server> server_;
  StreamableHttpOptions options_;
};

// The order of the checks matters. Origin and method are settled before authentication, and
// authentication and the hook run before the body is parsed, so a caller turned away by them costs
// no JSON parsing. Each check that fails returns its own complete response.
web::Response Endpoint::handle(web::Request& request) const {
  if (!options_.origin_policy.allows(request)) {
    mcp_logger()->info("Refused MCP request from a foreign origin or host on {}", server_->name());
    return failure_reply(Failure{403, INVALID_REQUEST, "Forbidden: origin not allowed", {}});
  }
  if (request.method != "POST") {
    // Stateless: no standalone SSE stream (GET) and no session to end (DELETE).
    web::Response r = failure_reply(Failure{405, INVALID_REQUEST, "Method not allowed", {}});
    r.set_header("allow", "POST");
    return r;
  }

  // The message, the answer built from it and the tool's result live in one arena, on the
  // stack while small.
  unsigned char arena_space[2048];
  // `storage_ptr(&arena)` does not own the arena, so nothing built in it may outlive this
  // function. The arena is declared before `ctx`, `message` and `outcome` and is therefore
  // destroyed after them. Once the 2048 bytes are used up it continues in heap blocks.
  json::monotonic_resource arena(arena_space, sizeof arena_space);
  CallContext ctx(request);
  ctx.storage = json::storage_ptr(&arena);
  // An empty result from the provider, or from the hook below, lets the request go on. The hook
  // runs second and so sees `ctx` as the provider left it.
  if (const auto& auth = server_->auth_provider()) {
    if (std::optional<web::Response> refused = auth->authenticate(request, ctx)) return *refused;
  }
  if (options_.before_dispatch) {
    if (std::optional<web::Response> answered = options_.before_dispatch(request, ctx))
      return *answered;
  }

  Mode mode = Mode::json;
  if (const std::optional<std::string_view> accept = header_of(request, "accept")) {
    if (accepts(*accept, "application/json")) {
      mode = Mode::json;
    } else if (accepts(*accept, "text/event-stream")) {
      mode = Mode::sse;
    } else {
      return failure_reply(Failure{406,
                                   INVALID_REQUEST,
                                   "Not Acceptable: the client must accept application/json "
                                   "or text/event-stream",
                                   {}});
    }
  }
  const std::optional<std::string_view> content_type = header_of(request, "content-type");
  // Only the part before ";" counts, so "application/json; charset=utf-8" passes. A missing header
  // is refused like a wrong one.
  if (!content_type ||
      !web::iequals(web::trim_ows(content_type->substr(0, content_type->find(';'))),
                    "application/json")) {
    return failure_reply(Failure{
        415, INVALID_REQUEST, "Unsupported Media Type: the body must be application/json", {}});
  }

  json::error_code ec;
  json::value message = json::parse(request.body, ec, ctx.storage);
  // The parse above is given no options, so the library's default depth applies; the message reads
  // its number from the same default and stays in step with it.
  if (ec == json::error::too_deep) {
    return failure_reply(Failure{400,
                                 PARSE_ERROR,
                                 "Parse error: the input nests too deeply (more than " +
                                     std::to_string(json::parse_options{}.max_depth) + " levels)",
                                 {}});
  }
  if (ec) return failure_reply(Failure{400, PARSE_ERROR, "Parse error: invalid JSON", {}});
  // Tools would get such a number changed (a 100-digit integer as a double).
  if (const auto literal = json_text::out_of_range_number(request.body)) {
    // The scan reads the raw body because the parsed value no longer shows the digits as they were
    // written. The offending literal is quoted so the sender can find it.
    return failure_reply(Failure{400,
                                 PARSE_ERROR,
                                 "Parse error: the number " + std::string(*literal) + " is " +
                                     std::string(json_text::out_of_range_reason(*literal)) +
                                     "; send it as text",
                                 {}});
  }

  std::optional<std::string> header_version = request.header("mcp-protocol-version");
  Outcome outcome = message.is_array() ? batch(message.get_array(), ctx, header_version)
                                       : process(message, ctx, header_version, false);
  // Reached by a notification, by a client's answer to a server request, or by a batch made up
  // only of such messages.
  if (!outcome.body) {
    web::Response accepted;
    accepted.status = 202;
    return accepted;
  }
  // A cancelled request gets no answer: its stream ends without one. A client that takes only
  // JSON still needs an answer to its POST, and gets the error.
  if (outcome.cancelled && !message.is_array()) {
    // `mode` cannot decide this, because it is json for a client that accepts both types; such a
    // client gets the empty stream here. A cancelled member of a batch does not come this way and
    // keeps its error in the array.
    const std::optional<std::string_view> accept = header_of(request, "accept");
    if (accept && accepts(*accept, "text/event-stream")) {
      web::Response r = web::raw_response(200, "", "text/event-stream");
      r.set_header("cache-control", "no-cache");
      return r;
    }
  }
  // Event form is for status 200 only. Refusals with another status go out as plain JSON even to a
  // client that asked for events.
  if (outcome.status == 200 && mode == Mode::sse) return sse_reply(200, *outcome.body);
  return web::json_response(outcome.status, *outcome.body);
}

// Runs the members in order through `process` and collects their bodies. A member's own HTTP
// status is dropped: the array goes out with 200 even if some members failed. Members without an
// answer add nothing, and if none has one the result is 202.
Outcome Endpoint::batch(const json::array& messages, CallContext& ctx,
                        const std::optional<std::string>& header_version) const {
  // Only the first streamable revision allowed batches.
  if (header_version && *header_version != DEFAULT_LEGACY_VERSION) {
    // Reached only when the header names a different revision. A batch without the header goes on.
    return Outcome{400, error_message(nullptr, INVALID_REQUEST,
                                      "Invalid Request: batches are not supported by protocol "
                                      "version " +
                                          *header_version)};
  }
  if (messages.empty())
    return Outcome{400, error_message(nullptr, INVALID_REQUEST, "Invalid Request: empty batch")};
  if (messages.size() > options_.max_batch_messages) {
    return Outcome{
        400, error_message(nullptr, INVALID_REQUEST,
                           "Invalid Request: a batch may hold at most " +
                               std::to_string(options_.max_batch_messages) +
                               " messages, this one holds " + std::to_string(messages.size()) +
                               "; send the rest in further requests")};
  }
  // One request's share of the server: one member at a time, all within one deadline.
  const auto deadline = std::chrono::steady_clock::now() + options_.batch_time;
  json::array answers;
  for (const json::value& message : messages) {
    // The clock is read only between members, so a member already running is not interrupted and
    // the batch may end later than the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      const json::object* object = message.if_object();
      const json::value* id = object ? object->if_contains("id") : nullptr;
      // Only a message with a method and a usable id gets the timeout answer. Notifications and
      // messages without such an id still go to `process`, which does not run them on the server,
      // so a late cancel notice in the batch still takes effect.
      if (object && object->contains("method") && id &&
          (id->is_string() || id->is_int64() || id->is_uint64())) {
        answers.push_back(error_message(*id, REQUEST_TIMEOUT,
                                        "Request timed out: the batch used its " +
                                            std::to_string(options_.batch_time.count()) +
                                            " ms before this message was reached; it was not run"));
        continue;
      }
    }
    Outcome one = process(message, ctx, header_version, true);
    if (one.body) answers.push_back(std::move(*one.body));
  }
  if (answers.empty()) return Outcome{};
  return Outcome{200, std::move(answers)};
}

// Checks the envelope first, then the protocol version, then sorts out notifications, and only
// then looks at the type of `params`. A message with a broken envelope is answered with 400 and
// without an id.
Outcome Endpoint::process(const json::value& message, CallContext& ctx,
                          const std::optional<std::string>& header_version, bool in_batch) const {
  auto invalid = [](std::string text, const json::value& id = nullptr) {
    return Outcome{400, error_message(id, INVALID_REQUEST, "Invalid Request: " + text)};
  };
  const json::object* object = message.if_object();
  if (!object) return invalid("a message must be a JSON object");
  const json::value* jsonrpc = object->if_contains("jsonrpc");
  if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->get_string() != "2.0")
    return invalid("\"jsonrpc\" must be \"2.0\"");

  const json::value* id = object->if_contains("id");
  const json::value* method = object->if_contains("method");
  if (!method) {
    // A client's answer to a server request; nothing here waits for one.
    if (id && (object->contains("result") || object->contains("error"))) return Outcome{};
    return invalid("a message needs a method");
  }
  if (!method->is_string()) return invalid("\"method\" must be a string");
  // An id that is present but null, fractional or structured is an error, not a notification; only
  // a missing id makes a message a notification.
  if (id && !(id->is_string() || id->is_int64() || id->is_uint64()))
    return invalid("\"id\" must be a string or an integer");
  std::string_view method_name = method->get_string();

  const json::value* params_value = object->if_contains("params");
  // Absent params and params of the wrong type both give a null pointer here. They are told apart
  // further down, and only for messages that carry an id.
  const json::object* params = params_value ? params_value->if_object() : nullptr;
  const json::value* meta_value = params ? params->if_contains("_meta") : nullptr;
  const json::object* meta = meta_value ? meta_value->if_object() : nullptr;
  std::optional<std::string> meta_version;
  if (meta) {
    if (const json::value* v = meta->if_contains(META_VERSION_KEY); v && v->is_string())
      meta_version = std::string(v->get_string());
  }

  // The version in `_meta` decides first, then the header, then the method name. An unknown
  // version in `_meta` counts as modern, so that `process_modern` can refuse it with the supported
  // list. Without `_meta`, the header "2025-06-18" gives legacy and "2026-07-28" modern. With
  // neither, only server/discover is modern.
  bool modern = meta_version     ? !is_legacy(*meta_version)
                : header_version ? is_modern(*header_version)
                                 : method_name == "server/discover";

  // A legacy request may leave the header out, but a header that is sent must name a legacy
  // revision. Modern requests skip this, as `process_modern` does its own header check.
  if (!modern && header_version && !is_legacy(*header_version)) {
    Failure f = unsupported_version(*header_version);
    return Outcome{f.status,
                   error_message(id ? *id : json::value(nullptr), f.code, f.message, f.data)};
  }
  if (!id) {  // notifications are accepted and need no answer
    if (method_name == "notifications/cancelled") take_cancel_notice(params, ctx);
    return Outcome{};
  }

  static const json::object NO_PARAMS;
  // A null `params` is treated like a missing one and becomes the empty object. An array or a
  // scalar is refused, with HTTP 400 for a modern request and 200 for a legacy one.
  if (params_value && !params_value->is_null() && !params) {
    return Outcome{modern ? 400 : 200,
                   error_message(*id, INVALID_PARAMS, "Invalid params: params must be an object")};
  }
  const json::object& given = params ? *params : NO_PARAMS;
  if (modern) return process_modern(*object, given, ctx, header_version);

  // The one place where `in_batch` matters; modern requests have already left for
  // `process_modern`.
  if (in_batch && method_name == "initialize") {
    return Outcome{200, error_message(*id, INVALID_REQUEST,
                                      "Invalid Request: initialize must not be part of a batch")};
  }
  return as_call(*id, method_name, ctx, [&] {
    try {
      return Outcome{
          200, answer(*object, *id, server_->handle_request(method_name, given, Era::legacy, ctx))};
    } catch (const McpError& e) {
      // A legacy error keeps HTTP status 200 and is told only by its JSON-RPC code. Exceptions
      // other than McpError are not caught here and pass on through `as_call`.
      return Outcome{200, error_message(*id, e.code(), e.what(), e.data())};
    }
  });
}

template <class Serve>
Outcome Endpoint::as_call(const json::value& id, std::string_view method, CallContext& ctx,
                          Serve&& serve) const {
  if (method != "tools/call") return serve();
  // The id is serialized so that the string "1", written with its quotes, and the integer 1 give
  // different keys. `take_cancel_notice` must build its key in the same way, or notices would not
  // find their call.
  const std::unique_ptr<InFlightCalls::Call> call = options_.calls->enter(
      CallKey{caller_identity(ctx.request), server_->name(), json::serialize(id)},
      request::current_cancel_flag());
  // Without an entry the call still runs, only without the cancel handling below.
  if (!call) return serve();
  Outcome outcome;
  {
    // The call's outbound work stops when its caller cancels it, or goes away.
    const request::CancelScope scope(call->flag());
    outcome = serve();
  }
  // Tested after `serve` has returned: a tool that does not watch the flag runs to its end, and
  // its finished answer is then dropped in favour of the cancellation.
  if (!call->cancelled()) return outcome;
  mcp_logger()->info("A tools/call of server {} was cancelled", server_->name());
  Outcome cancelled{200, error_message(id, REQUEST_CANCELLED, "Request cancelled")};
  cancelled.cancelled = true;
  return cancelled;
}

// A missing or unusable requestId is ignored silently, since a notification gets no answer. The
// key uses the identity behind the notice itself, so it names a call of that same caller on this
// server.
void Endpoint::take_cancel_notice(const json::object* params, CallContext& ctx) const {
  const json::value* request_id = params ? params->if_contains("requestId") : nullptr;
  if (!request_id ||
      !(request_id->is_string() || request_id->is_int64() || request_id->is_uint64()))
    return;
  options_.calls->cancel(
      CallKey{caller_identity(ctx.request), server_->name(), json::serialize(*request_id)});
}

Outcome Endpoint::process_modern(const json::object& message, const json::object& params,
                                 CallContext& ctx,
                                 const std::optional<std::string>& header_version) const {
  // `at` throws on a missing key, and `get_string` expects a string. `process` has checked both
  // members before coming here, so another caller would have to do the same.
  const json::value& id = message.at("id");
  std::string_view method = message.at("method").get_string();
  auto fail = [&](const Failure& f) {
    return Outcome{f.status, error_message(id, f.code, f.message, f.data)};
  };
  auto malformed = [&](std::string text) {
    return fail(Failure{400, INVALID_PARAMS, "Invalid params: " + std::move(text), {}});
  };

  if (!header_version) return fail(header_mismatch("the MCP-Protocol-Version header is required"));
  const json::value* meta_value = params.if_contains("_meta");
  const json::object* meta = meta_value ? meta_value->if_object() : nullptr;
  if (!meta) return malformed("the request needs _meta");
  const json::value* version = meta->if_contains(META_VERSION_KEY);
  if (!version || !version->is_string())
    return malformed("_meta needs " + std::string(META_VERSION_KEY));
  const json::value* capabilities = meta->if_contains(META_CAPABILITIES_KEY);
  if (!capabilities || !capabilities->is_object())
    return malformed("_meta needs " + std::string(META_CAPABILITIES_KEY));
  // Compared before support is checked. A header "2025-06-18" beside "2026-07-28" in `_meta` is a
  // mismatch, while the same unknown version in both places gets past this and is refused below
  // with the supported list.
  if (*header_version != version->get_string()) {
    return fail(header_mismatch(
        "MCP-Protocol-Version header value '" + web::quoted_input(*header_version) +
        "' does not match body value '" + web::quoted_input(version->get_string()) + "'"));
  }
  if (!is_modern(version->get_string())) return fail(unsupported_version(version->get_string()));

  std::optional<std::string> method_header = ctx.request.header("mcp-method");
  if (!method_header) return fail(header_mismatch("the Mcp-Method header is required"));
  if (*method_header != method) {
    return fail(header_mismatch("Mcp-Method header value '" + web::quoted_input(*method_header) +
                                "' does not match body value '" + web::quoted_input(method) + "'"));
  }
  // A resource is named by its `uri`, a tool or prompt by its `name`. For other methods the field
  // stays empty and the Mcp-Name header is neither required nor compared.
  std::string_view name_field = method == "tools/call" || method == "prompts/get" ? "name"
                                : method == "resources/read"                      ? "uri"
                                                                                  : "";
  if (!name_field.empty()) {
    std::optional<std::string> name_header = ctx.request.header("mcp-name");
    if (!name_header) return fail(header_mismatch("the Mcp-Name header is required"));
    std::optional<std::string> decoded = decode_header_value(*name_header);
    if (!decoded) return fail(header_mismatch("the Mcp-Name header value is malformed"));
    const json::value* body_name = params.if_contains(name_field);
    std::string body_text =
        body_name && body_name->is_string() ? std::string(body_name->get_string()) : "";
    // `body_text` is empty for a missing or non-string name and then serves only the error text.
    // The type is tested again so that an empty header cannot match a name that is not there. The
    // comparison uses the decoded value, the message quotes the header as sent.
    if (!body_name || !body_name->is_string() || *decoded != body_text) {
      return fail(header_mismatch("Mcp-Name header value '" + web::quoted_input(*name_header) +
                                  "' does not match body value '" + web::quoted_input(body_text) +
                                  "'"));
    }
  }

  return as_call(id, method, ctx, [&] {
    try {
      return Outcome{
          200, answer(message, id, server_->handle_request(method, params, Era::modern, ctx))};
    } catch (const McpError& e) {
      // Unlike the legacy path, an unknown method also shows in the HTTP status, as 404; other
      // McpErrors keep 200.
      return Outcome{e.code() == METHOD_NOT_FOUND ? 404 : 200,
                     error_message(id, e.code(), e.what(), e.data())};
    }
  });
}

}  // namespace

// The route's handler holds the endpoint, and the endpoint holds the server, so both live at least
// as long as the route does.
std::shared_ptr<web::App> make_streamable_http_app(std::shared_ptr<Server> server,
                                                   StreamableHttpOptions options) {
  if (!server) throw std::invalid_argument("make_streamable_http_app needs a server");
  if (!options.stateless)
    throw std::invalid_argument("Only stateless streamable HTTP is supported");
  std::string path = options.path.empty() ? "/" : options.path;
  // Must happen before the endpoint copies the options. Applications that should see each other's
  // calls have to be given the same object.
  if (!options.calls) options.calls = std::make_shared<InFlightCalls>();
  auto app = std::make_shared<web::App>();
  auto endpoint = std::make_shared<const Endpoint>(server, options);
  // The methods besides POST are routed too, so that `handle` answers them with its own 405 and
  // the `allow` header.
  app->route({"POST", "GET", "DELETE", "PUT", "PATCH"}, path,
             [endpoint](web::Request& request) { return endpoint->handle(request); });
  if (const auto& auth = server->auth_provider()) auth->install_routes(*app, path);
  return app;
}

}  // namespace kivo::mcp
