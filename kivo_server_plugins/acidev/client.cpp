/*
 * Turns calls to the ACI.dev REST API into JSON values, or into an AcidevApiError when the call
 * fails or the answer has the wrong shape. The resource groups of ACI build the path, query and
 * body, and hand them to the one Transport that the ACI object owns; it adds the key, sends the
 * request and parses the answer. The groups then check that the JSON is an object or array,
 * following pages where a listing has them. They hold a reference to the Transport, so a group
 * must not be used after its ACI is gone.
 */
#include "kivo_server_plugins/acidev/client.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/http_client/client.h"
#include "platform/kivo_core/path_segment.h"

namespace kivo::acidev {

namespace json = boost::json;

namespace {

// Retries of a GET answered 429 or 5xx (or not reached), waiting RETRY_WAIT, then twice that
// (each within RETRY_JITTER of it).
constexpr int GET_RETRIES = 2;
constexpr std::chrono::milliseconds RETRY_WAIT{200};
// A fraction of the wait: the first pause falls between 160 and 240 ms, the second between 320 and
// 480 ms.
constexpr double RETRY_JITTER = 0.2;
// Bounds a listing whose platform ignores the offset.
constexpr int MAX_PAGES = 1000;
// Longest piece of a non-JSON error body quoted in a message.
constexpr std::size_t QUOTED_BODY_CHARS = 200;

// Chooses the status our own caller sees. Only the four that speak about the request itself pass
// through; the rest become 502, so a 401 about the API key does not look like a failed login of
// the caller. The 0 of an unreached service and the 200 of a malformed answer also end as 502.
int host_status(long status) {
  switch (status) {
    case 400:
    case 404:
    case 409:
    case 422:
      return static_cast<int>(status);
    default:
      return 502;
  }
}

// Status 0 stands for a call that got no HTTP answer at all.
std::string error_message(long status, const std::string& error) {
  if (status == 0) return "ACI.dev could not be reached: " + error;
  return "ACI.dev answered " + std::to_string(status) + ": " + error;
}

// Built on the first call and shared by later requests; initialisation of a function's static is
// thread-safe, and the policy is const afterwards.
const std::shared_ptr<const kivo::http::RetryPolicy>& get_retry_policy() {
  static const auto policy = std::make_shared<const kivo::http::RetryPolicy>([] {
    kivo::http::RetryPolicy p;
    // Attempts include the first try, so two retries make three.
    p.attempts = 1 + GET_RETRIES;
    p.first_backoff = RETRY_WAIT;
    p.jitter = RETRY_JITTER;
    // Among failures without an answer only a failed connect is listed here.
    p.failures = {kivo::http::HttpError::Kind::connect};
    p.statuses = [](long status) { return status == 429 || status >= 500; };
    return p;
  }());
  return policy;
}

}  // namespace

// The base class is initialised before the members, so error_message() reads the text before it is
// moved into error_.
AcidevApiError::AcidevApiError(long status, std::string error)
    : KivoException(error_message(status, error), host_status(status)),
      status_(status),
      error_(std::move(error)) {}

std::string_view to_value(FunctionDefinitionFormat format) {
  switch (format) {
    case FunctionDefinitionFormat::ANTHROPIC:
      return "anthropic";
    case FunctionDefinitionFormat::OPENAI:
      return "openai";
    case FunctionDefinitionFormat::BASIC:
      return "basic";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a format added without a case.
  return "basic";
}

// Finds the most useful text in an error body. The members are tried in order and a null one is
// passed over: {"error": null, "detail": ["x"]} gives ["x"] as JSON text. JSON without any of them
// is quoted raw, like a body that is not JSON.
std::string error_text_of(long status, const std::string& body) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  if (!ec && parsed.is_object()) {
    for (const char* member : {"error", "detail", "message"}) {
      if (const json::value* v = parsed.get_object().if_contains(member)) {
        if (v->is_string()) return std::string(v->get_string());
        if (!v->is_null()) return json::serialize(*v);
      }
    }
  }
  if (body.empty()) return "HTTP " + std::to_string(status);
  // The limit counts bytes: a body of 250 is cut to its first 200 plus "...", one of exactly 200
  // is kept whole.
  return body.size() > QUOTED_BODY_CHARS ? body.substr(0, QUOTED_BODY_CHARS) + "..." : body;
}

// Accepts "success" of any JSON type and reads it by truthiness: zero and empty strings, arrays or
// objects are false, the rest true, so the string "false" counts as true. A missing or null member
// leaves the default of FunctionExecutionResult.
FunctionExecutionResult parse_execution_result(const json::value& answer) {
  const json::object* object = answer.if_object();
  // Status 200 marks an answer that arrived but has the wrong shape; the other shape checks here
  // do the same.
  if (!object) throw AcidevApiError(200, "the execution answer is not a JSON object");
  FunctionExecutionResult result;
  const json::value* success = object->if_contains("success");
  if (success) {
    switch (success->kind()) {
      case json::kind::bool_:
        result.success = success->get_bool();
        break;
      case json::kind::null:
        break;
      case json::kind::string:
        result.success = !success->get_string().empty();
        break;
      case json::kind::int64:
        result.success = success->get_int64() != 0;
        break;
      case json::kind::uint64:
        result.success = success->get_uint64() != 0;
        break;
      case json::kind::double_:
        result.success = success->get_double() != 0.0;
        break;
      case json::kind::array:
        result.success = !success->get_array().empty();
        break;
      case json::kind::object:
        result.success = !success->get_object().empty();
        break;
    }
  }
  if (const json::value* data = object->if_contains("data")) result.data = *data;
  if (const json::value* error = object->if_contains("error")) result.error = *error;
  return result;
}

// Sends the requests of one client: key header, base URL, time-outs, retries, error mapping.
class ACI::Transport {
 public:
  // Drops all trailing slashes because send() puts in its own: a base ending in "v1//" and the
  // path "apps/x" give "v1/apps/x".
  Transport(std::string api_key, std::string base_url)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  }

  // `path` has no leading "/"; its variable segments are already percent-encoded.
  json::value send(const std::string& method, const std::string& path,
                   const kivo::http::Params& query = {},
                   const std::optional<json::value>& body = std::nullopt,
                   std::chrono::seconds timeout = TIMEOUT, bool retry = true) const {
    kivo::http::Request request;
    request.service = "ACI.dev";
    request.method = method;
    request.url = base_url_ + "/" + path;
    if (!query.empty()) request.url += "?" + kivo::http::build_query(query);
    request.headers.emplace_back("X-API-KEY", api_key_);
    request.headers.emplace_back("Accept", "application/json");
    // An absent body sends neither content nor Content-Type; a JSON null would be sent as the text
    // "null".
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = json::serialize(*body);
    }
    request.timeout = timeout;
    // Repeating a POST or DELETE could act twice, so only GET gets the policy, and a caller can
    // switch it off for a GET that has side effects.
    if (method == "GET" && retry) request.retry = get_retry_policy();
    kivo::http::Response response;
    try {
      response = kivo::http::default_client().send(request);
    } catch (const kivo::http::HttpError& e) {
      // Only the name of the failure's kind goes into the message, not the exception's own text.
      throw AcidevApiError(0, std::string(kivo::http::to_string(e.kind())));
    }
    // Logged here, where the request is still at hand; answer_of() then throws for the same
    // status.
    if (response.status >= 400)
      kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
    return answer_of(response);
  }

 private:
  static json::value answer_of(const kivo::http::Response& response) {
    // A redirect that reaches this point is an error too, as only 2xx counts as success.
    if (response.status < 200 || response.status > 299)
      throw AcidevApiError(response.status, error_text_of(response.status, response.body));
    // An empty success, such as a 204, becomes JSON null. delete_() ignores it, while as_object()
    // and as_array() reject it.
    if (response.body.empty()) return nullptr;
    boost::system::error_code ec;
    json::value parsed = json::parse(response.body, ec);
    if (ec) throw AcidevApiError(response.status, "the answer is not JSON");
    return parsed;
  }

  const std::string api_key_;
  // Not const, unlike the key, because the constructor trims it.
  std::string base_url_;
};

namespace {

json::object as_object(json::value value, const char* what) {
  if (!value.is_object())
    throw AcidevApiError(200, std::string("the answer of ") + what + " is not a JSON object");
  return std::move(value.get_object());
}

json::array as_array(json::value value, const char* what) {
  if (!value.is_array())
    throw AcidevApiError(200, std::string("the answer of ") + what + " is not a JSON array");
  return std::move(value.get_array());
}

// Every page of a listing: limit and offset until a page shorter than the limit.
template <class Fetch>
json::array all_pages(const Fetch& fetch, const char* what) {
  // Offsets run 0, PAGE_LIMIT, 2 * PAGE_LIMIT and so on. A listing of exactly two full pages takes
  // a third request, whose empty page ends the loop.
  json::array out;
  for (int page = 0; page < MAX_PAGES; ++page) {
    json::array items = as_array(fetch(page * ACI::PAGE_LIMIT), what);
    const std::size_t n = items.size();
    for (auto& item : items) out.push_back(std::move(item));
    if (n < static_cast<std::size_t>(ACI::PAGE_LIMIT)) return out;
  }
  // After MAX_PAGES full pages the call fails rather than return a list that may be cut short or
  // full of repeats.
  throw AcidevApiError(200, std::string("the listing of ") + what + " does not end");
}

// One element that is not an object fails the whole listing; none is skipped.
std::vector<json::object> objects_of(json::array items, const char* what) {
  std::vector<json::object> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(as_object(std::move(item), what));
  return out;
}

// Takes the query by value, so each page starts from the caller's parameters and not from the
// limit and offset of the page before.
kivo::http::Params with_page(kivo::http::Params query, int offset) {
  query.emplace_back("limit", std::to_string(ACI::PAGE_LIMIT));
  query.emplace_back("offset", std::to_string(offset));
  return query;
}

}  // namespace

// Members are initialised in the order the header declares them, not the order of this list.
// base_url_ must be copied before the string is moved into the Transport, and transport_ must
// exist before the groups that refer to it.
ACI::ACI(std::string api_key, std::string base_url)
    : base_url_(base_url),
      transport_(std::make_unique<Transport>(std::move(api_key), std::move(base_url))),
      app_configurations(*transport_),
      apps(*transport_),
      linked_accounts(*transport_),
      functions(*transport_) {}

// Defined here because the unique_ptr needs the complete Transport to delete it, and only this
// file defines that class.
ACI::~ACI() = default;

std::vector<json::object> ACI::AppConfigurations::list() const {
  constexpr const char* WHAT = "app-configurations";
  return objects_of(
      all_pages([this](int offset) { return t_.send("GET", WHAT, with_page({}, offset)); }, WHAT),
      WHAT);
}

json::object ACI::Apps::get(const std::string& app_name) const {
  return as_object(t_.send("GET", "apps/" + kivo_core::path_segment("app_name", app_name)), "apps");
}

// Sends just the filters that are given. One request is made without limit or offset, so the
// result is whatever that single answer holds.
std::vector<json::object> ACI::LinkedAccounts::list(
    const std::optional<std::string>& linked_account_owner_id,
    const std::optional<std::string>& app_name) const {
  kivo::http::Params query;
  if (app_name) query.emplace_back("app_name", *app_name);
  if (linked_account_owner_id)
    query.emplace_back("linked_account_owner_id", *linked_account_owner_id);
  return objects_of(as_array(t_.send("GET", "linked-accounts", query), "linked-accounts"),
                    "linked-accounts");
}

json::object ACI::LinkedAccounts::get(const std::string& linked_account_id) const {
  return as_object(t_.send("GET", "linked-accounts/" + kivo_core::path_segment("linked_account_id",
                                                                               linked_account_id)),
                   "linked-accounts");
}

// The result depends on the scheme: "no_auth" returns the service's answer unchanged, "oauth2"
// only the link's URL as a JSON string. Any other scheme throws std::invalid_argument before a
// request is sent.
json::value ACI::LinkedAccounts::link(
    const std::string& app_name, const std::string& linked_account_owner_id,
    const std::string& security_scheme,
    const std::optional<std::string>& after_oauth2_link_redirect_url) const {
  if (security_scheme == "no_auth") {
    return t_.send("POST", "linked-accounts/no-auth", {},
                   json::value(json::object{{"app_name", app_name},
                                            {"linked_account_owner_id", linked_account_owner_id}}));
  }
  if (security_scheme == "oauth2") {
    kivo::http::Params query{{"app_name", app_name},
                             {"linked_account_owner_id", linked_account_owner_id}};
    if (after_oauth2_link_redirect_url)
      query.emplace_back("after_oauth2_link_redirect_url", *after_oauth2_link_redirect_url);
    // Not retried: each call starts a new link flow.
    const json::object answer =
        as_object(t_.send("GET", "linked-accounts/oauth2", query, std::nullopt, TIMEOUT, false),
                  "linked-accounts/oauth2");
    const json::value* url = answer.if_contains("url");
    if (!url || !url->is_string())
      throw AcidevApiError(200, "the OAuth 2.0 link answer has no \"url\"");
    return *url;
  }
  throw std::invalid_argument("Unsupported security scheme: " + security_scheme);
}

// The answer's content is dropped; a failure still shows, since send() throws for a status outside
// 2xx.
void ACI::LinkedAccounts::delete_(const std::string& linked_account_id) const {
  t_.send("DELETE",
          "linked-accounts/" + kivo_core::path_segment("linked_account_id", linked_account_id));
}

json::array ACI::Functions::search(const std::optional<std::vector<std::string>>& app_names,
                                   FunctionDefinitionFormat format) const {
  kivo::http::Params query;
  // Each app becomes its own app_names pair, in the given order. An empty list adds no pair, so it
  // sends the same query as no list at all.
  if (app_names)
    for (const auto& app : *app_names) query.emplace_back("app_names", app);
  query.emplace_back("format", std::string(to_value(format)));
  return all_pages(
      [&](int offset) { return t_.send("GET", "functions/search", with_page(query, offset)); },
      "functions/search");
}

// Absent arguments are sent as an empty object. As a POST this is not retried, so a function is
// not started again after an unclear failure. A function that reports failure in a 2xx answer
// comes back as a result with success false, not as an exception.
FunctionExecutionResult ACI::Functions::execute(
    const std::string& function_name, const std::optional<json::object>& function_arguments,
    const std::string& linked_account_owner_id) const {
  json::object body{{"function_input", function_arguments.value_or(json::object())},
                    {"linked_account_owner_id", linked_account_owner_id}};
  return parse_execution_result(t_.send(
      "POST", "functions/" + kivo_core::path_segment("function_name", function_name) + "/execute",
      {}, json::value(std::move(body)), EXECUTE_TIMEOUT));
}

}  // namespace kivo::acidev
