/*
 * An in-process HTTP imitation of a tool platform, with apps, linked accounts and executable
 * functions held in memory. Requests under the API root first pass a hook that records them,
 * checks the key and applies planned failures; handle then picks the answer by path and passes
 * executions to execute. Linking by OAuth takes two steps: the API hands out a URL with a one-time
 * flow id, and visiting it creates the account and redirects. Tests set up and inspect the state
 * through methods that take the same mutex_ as the request handlers, so none of them may be called
 * while it is held.
 */
#include "tests/support/fake_acidev/fake_acidev.h"

#include <algorithm>
#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace kivo::testing {
namespace {

namespace json = boost::json;

constexpr const char* ROOT = "/v1";
constexpr std::size_t MAX_OWNER_ID = 255;
constexpr int MAX_LIMIT = 1000;

web::Response platform_error(int status, std::string_view error) {
  return web::json_response(status, json::object{{"error", error}});
}

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere. Version and variant digits are not looked at.
bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Keeps repeated parameters: app_names=A&app_names=B gives A and B, while app_names=A,B gives the
// single value A,B.
std::vector<std::string> all_params(const web::Request& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : request.query())
    if (k == name) out.push_back(v);
  return out;
}

// limit and offset of a listing; nothing when they are not numbers in range.
std::optional<std::pair<int, int>> page_of(const web::Request& request) {
  try {
    // Defaults are limit 100 and offset 0. stoi throws both for text that does not start with a
    // number and for one too large for int; the catch turns either into the same empty result as a
    // value out of range.
    const int limit = std::stoi(request.query_param("limit").value_or("100"));
    const int offset = std::stoi(request.query_param("offset").value_or("0"));
    if (limit < 1 || limit > MAX_LIMIT || offset < 0) return std::nullopt;
    return std::pair{limit, offset};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json::array page(const json::array& items, std::pair<int, int> limit_offset) {
  json::array out;
  const auto [limit, offset] = limit_offset;
  // With 5 items, limit 2 and offset 3 this yields items 3 and 4. An offset at or past the end
  // yields an empty array, not an error, so a client can page until nothing comes back.
  for (std::size_t i = static_cast<std::size_t>(offset);
       i < items.size() && out.size() < static_cast<std::size_t>(limit); ++i)
    out.push_back(items[i]);
  return out;
}

json::object account_json(const AcidevLinkedAccount& a) {
  return json::object{{"id", a.id},
                      {"project_id", "p-1"},
                      {"app_name", a.app_name},
                      {"linked_account_owner_id", a.owner},
                      {"security_scheme", a.security_credentials.empty() ? "no_auth" : "oauth2"},
                      {"enabled", true},
                      {"security_credentials", a.security_credentials}};
}

// Why `input` does not fit `schema` (draft 7), or nothing.
std::optional<std::string> schema_problem(const json::value& schema, const json::value& input) {
  valijson::Schema parsed;
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  valijson::adapters::BoostJsonAdapter schema_adapter(schema);
  parser.populateSchema(schema_adapter, parsed);
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::BoostJsonAdapter target(input);
  if (validator.validate(parsed, target, &results)) return std::nullopt;
  std::string text;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    std::string where;
    // The context is the path to the failing value in pieces, outermost first, so joining them in
    // order gives its full location.
    for (const auto& piece : error.context) where += piece;
    if (!text.empty()) text += "; ";
    text += where + ": " + error.description;
  }
  return text;
}

// A null anywhere, or a response-shaping field at the top.
std::optional<std::string> forbidden_member(const json::value& v, bool top) {
  if (v.is_null()) return "null value";
  if (const json::object* o = v.if_object()) {
    for (const auto& [k, x] : *o) {
      if (top && (k == "response_fields" || k == "response_filters"))
        return "unexpected field " + std::string(k);
      // Passing false switches the field-name check off for everything below the top level.
      if (auto problem = forbidden_member(x, false)) return problem;
    }
  }
  if (const json::array* a = v.if_array())
    for (const auto& x : *a)
      if (auto problem = forbidden_member(x, false)) return problem;
  return std::nullopt;
}

}  // namespace

FakeAcidev::FakeAcidev() : app_(std::make_shared<web::App>()) {
  // One handler serves the API routes, and handle tells them apart by path again. The router's
  // part is matching the method and filling path_params, which handle reads with at(), so a new
  // path value needs its route pattern here.
  const auto handler = [this](web::Request& request) { return handle(request); };
  const std::string root = ROOT;
  app_->route("GET", root + "/app-configurations", handler);
  app_->route("GET", root + "/apps/{app_name}", handler);
  app_->route("GET", root + "/linked-accounts", handler);
  // This pattern also takes in GET /linked-accounts/oauth2, with oauth2 as the id; handle sorts
  // that path out before it looks for an account.
  app_->route({"GET", "DELETE"}, root + "/linked-accounts/{id}", handler);
  app_->route("POST", root + "/linked-accounts/no-auth", handler);
  app_->route("GET", root + "/functions/search", handler);
  app_->route("POST", root + "/functions/{name}/execute", handler);
  app_->route("GET", "/oauth2/authorize", [this](web::Request& r) { return authorize(r); });
  // An empty result lets the request go on to its route; a response ends it here. The lock is
  // released on return, before handle takes it again.
  app_->before([this](web::Request& request) -> std::optional<web::Response> {
    // The authorize page lies outside the root: it is a browser's visit, so it needs no API key
    // and does not show up in requests().
    if (!request.path.starts_with(std::string(ROOT) + "/")) return std::nullopt;
    const std::string path = request.path.substr(std::string(ROOT).size());
    std::lock_guard lock(mutex_);
    // Recorded before the key check and the planned failures, so requests() and count() include
    // refused requests. The path is stored without the root, as in /linked-accounts, and fail_next
    // prefixes are matched against that form.
    requests_.push_back(
        {request.method, path, request.target, request.raw_query, request.query(), request.body});
    if (request.header("X-API-KEY") != std::optional<std::string>(API_KEY))
      return platform_error(401, "Invalid API key");
    // The oldest rule whose prefix matches answers, and one request uses up one turn of one rule.
    // With times 2 the first match leaves 1 and the second removes the rule; times of 1 or less
    // gives a single failure.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (!path.starts_with(it->prefix)) continue;
      // Built before the erase, which invalidates the iterator it reads from.
      web::Response response = platform_error(it->status, it->error);
      if (--it->times <= 0) failures_.erase(it);
      return response;
    }
    return std::nullopt;
  });
  web::ServerOptions options;
  options.host = "127.0.0.1";
  // With port 0 the system picks a free port, so several fakes can run at once; root_url reads the
  // real one from the running server.
  options.port = 0;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

// Stopped first, because the handlers capture this and use the members destroyed afterwards.
FakeAcidev::~FakeAcidev() { server_->stop(); }

std::string FakeAcidev::root_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::string FakeAcidev::base_url() const { return root_url() + ROOT; }

void FakeAcidev::add_app(AcidevAppSpec app, bool configured) {
  std::lock_guard lock(mutex_);
  if (configured) configurations_.push_back(app.name);
  // The name is copied out because app is moved from in the next statement. Adding an app again
  // under the same name replaces it, but adds another configuration entry when configured is set.
  const std::string name = app.name;
  apps_[name] = std::move(app);
}

// Does not look in apps_, so a test can list a configuration for an app that /apps answers with
// 404.
void FakeAcidev::configure(const std::string& app_name) {
  std::lock_guard lock(mutex_);
  configurations_.push_back(app_name);
}

// Fails at the HTTP level, before the route runs, so a planned failure of an execution leaves no
// entry in executions(). fail_executions instead lets the call through and reports the error
// inside a 200 answer.
void FakeAcidev::fail_next(std::string path_prefix, int status, std::string error, int times) {
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(path_prefix), status, std::move(error), times});
}

void FakeAcidev::fail_executions(const std::string& function_name, json::value error) {
  std::lock_guard lock(mutex_);
  failing_functions_[function_name] = std::move(error);
}

void FakeAcidev::set_result(const std::string& function_name, json::value data) {
  std::lock_guard lock(mutex_);
  results_[function_name] = std::move(data);
}

// Neither the app nor an existing link of the same owner is checked here; the HTTP route makes
// those checks itself. Credentials left empty make a no_auth account.
std::string FakeAcidev::add_linked_account(const std::string& owner, const std::string& app_name,
                                           json::object security_credentials) {
  std::lock_guard lock(mutex_);
  char id[40];
  // The counter fills the last 12 hex digits, so 10 ends in 00000000000a. The result is 36
  // characters and passes is_uuid, which the account routes demand. OAuth flows draw on the same
  // counter, so account numbers can have gaps.
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", next_id_++);
  accounts_.push_back({id, owner, app_name, std::move(security_credentials)});
  return id;
}

// Lets a test make an account vanish on the platform side without a DELETE in the request log. No
// match is not an error.
void FakeAcidev::forget_linked_accounts(const std::string& owner, const std::string& app_name) {
  std::lock_guard lock(mutex_);
  std::erase_if(accounts_, [&](const AcidevLinkedAccount& a) {
    return a.owner == owner && a.app_name == app_name;
  });
}

std::vector<AcidevLinkedAccount> FakeAcidev::linked_accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_;
}

std::vector<AcidevRequest> FakeAcidev::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<AcidevExecution> FakeAcidev::executions() const {
  std::lock_guard lock(mutex_);
  return executions_;
}

// The path has to be equal, without the root and without the query; paging through a listing
// therefore counts once per page.
std::size_t FakeAcidev::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const AcidevRequest& r) { return r.method == method && r.path == path; }));
}

// Takes no lock: the caller must hold mutex_ and keep it while it uses the pointer, which points
// into apps_. The search goes by full function name, because its prefix need not equal the app
// name (APP2GO__BOOK_TRIP belongs to App2Go).
const AcidevAppSpec* FakeAcidev::app_of_function(const std::string& function_name) const {
  for (const auto& [name, app] : apps_)
    for (const auto& f : app.functions)
      if (f.at("name").as_string() == function_name) return &app;
  return nullptr;
}

web::Response FakeAcidev::handle(web::Request& request) {
  // Cutting off the root turns /v1/apps/MY_APP into /apps/MY_APP. The routes all start with the
  // root, so the cut is within the path.
  const std::string path = request.path.substr(std::string(ROOT).size());
  for (const char* param : {"linked_account_owner_id"}) {
    // Applies to any API path that carries the parameter in its query; owners sent in a JSON body
    // are checked where that body is read. 255 bytes pass and 256 do not.
    if (auto owner = request.query_param(param); owner && owner->size() > MAX_OWNER_ID)
      return platform_error(422, "linked_account_owner_id is longer than 255 characters");
  }
  if (path == "/app-configurations") {
    const auto limits = page_of(request);
    if (!limits) return platform_error(422, "Invalid limit or offset");
    std::lock_guard lock(mutex_);
    json::array all;
    // The list comes from configurations_ alone, in the order added, and is paged after it is
    // complete.
    for (const auto& name : configurations_)
      all.push_back(json::object{{"id", "cfg-" + name}, {"app_name", name}, {"enabled", true}});
    return web::json_response(200, page(all, *limits));
  }
  if (path.starts_with("/apps/")) {
    std::lock_guard lock(mutex_);
    const auto it = apps_.find(request.path_params.at("app_name"));
    if (it == apps_.end()) return platform_error(404, "App not found");
    json::array schemes;
    for (const auto& s : it->second.security_schemes) schemes.emplace_back(s);
    // A missing description or logo is sent as an explicit null, so the key is always there for
    // the client to read.
    auto opt = [](const std::optional<std::string>& s) {
      return s ? json::value(*s) : json::value(nullptr);
    };
    return web::json_response(200, json::object{{"name", it->second.name},
                                                {"display_name", it->second.name},
                                                {"description", opt(it->second.description)},
                                                {"logo", opt(it->second.logo)},
                                                {"security_schemes", std::move(schemes)}});
  }
  if (path == "/linked-accounts") {
    const auto owner = request.query_param("linked_account_owner_id");
    const auto app = request.query_param("app_name");
    std::lock_guard lock(mutex_);
    json::array out;
    // A filter that is not given matches everything, and both must match when both are given. This
    // listing is not paged.
    for (const auto& a : accounts_)
      if ((!owner || a.owner == *owner) && (!app || a.app_name == *app))
        out.push_back(account_json(a));
    return web::json_response(200, out);
  }
  // Checks run from the form of the request to the state: body and fields give 422, an unknown app
  // 404, an app without the scheme 400 and an existing link of that owner and app 409.
  if (path == "/linked-accounts/no-auth") {
    boost::system::error_code ec;
    const json::value body = json::parse(request.body, ec);
    const json::object* fields = !ec ? body.if_object() : nullptr;
    // The header is compared as a whole, so application/json with a charset added is refused as
    // well.
    if (!fields || request.header("Content-Type") != std::optional<std::string>("application/json"))
      return platform_error(422, "The body must be a JSON object");
    const json::value* app = fields->if_contains("app_name");
    const json::value* owner = fields->if_contains("linked_account_owner_id");
    if (!app || !app->is_string() || !owner || !owner->is_string() || owner->get_string().empty())
      return platform_error(422, "app_name and linked_account_owner_id are required");
    if (owner->get_string().size() > MAX_OWNER_ID)
      return platform_error(422, "linked_account_owner_id is longer than 255 characters");
    {
      // The scope ends before add_linked_account, which takes mutex_ itself.
      std::lock_guard lock(mutex_);
      const auto it = apps_.find(std::string(app->get_string()));
      if (it == apps_.end()) return platform_error(404, "App not found");
      const auto& schemes = it->second.security_schemes;
      if (std::find(schemes.begin(), schemes.end(), "no_auth") == schemes.end())
        return platform_error(400, "The app does not support no_auth");
      for (const auto& a : accounts_)
        if (a.owner == owner->get_string() && a.app_name == app->get_string())
          return platform_error(409, "Linked account already exists");
    }
    const std::string id =
        add_linked_account(std::string(owner->get_string()), std::string(app->get_string()));
    std::lock_guard lock(mutex_);
    return web::json_response(200, account_json(accounts_.back()));
  }
  // Has to come before the /linked-accounts/ prefix test below, which would take oauth2 for an
  // account id and answer that it is not a UUID.
  if (path == "/linked-accounts/oauth2") {
    const auto app = request.query_param("app_name");
    const auto owner = request.query_param("linked_account_owner_id");
    const auto after = request.query_param("after_oauth2_link_redirect_url");
    if (!app || !owner || owner->empty())
      return platform_error(422, "app_name and linked_account_owner_id are required");
    std::lock_guard lock(mutex_);
    const auto it = apps_.find(*app);
    if (it == apps_.end()) return platform_error(404, "App not found");
    const auto& schemes = it->second.security_schemes;
    if (std::find(schemes.begin(), schemes.end(), "oauth2") == schemes.end())
      return platform_error(400, "The app does not support oauth2");
    const std::string flow = "flow-" + std::to_string(next_id_++);
    // Only the intent is kept here; no account exists until the URL is visited. The flow id is all
    // that ties that visit to the owner, the app and the address to return to.
    pending_[flow] = {*owner, *app, after.value_or("")};
    return web::json_response(200,
                              json::object{{"url", root_url() + "/oauth2/authorize?flow=" + flow}});
  }
  if (path.starts_with("/linked-accounts/")) {
    const std::string id = request.path_params.at("id");
    // The shape is tested before the lookup, so a malformed id gives 422 and a well-formed unknown
    // one 404.
    if (!is_uuid(id)) return platform_error(422, "linked_account_id is not a UUID");
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(accounts_.begin(), accounts_.end(),
                                 [&](const AcidevLinkedAccount& a) { return a.id == id; });
    if (it == accounts_.end()) return platform_error(404, "Linked account not found");
    if (request.method == "DELETE") {
      accounts_.erase(it);
      return web::json_response(200, json::object{});
    }
    return web::json_response(200, account_json(*it));
  }
  if (path == "/functions/search") {
    if (request.query_param("format") != std::optional<std::string>("anthropic"))
      return platform_error(400, "Unsupported format");
    const auto limits = page_of(request);
    if (!limits) return platform_error(422, "Invalid limit or offset");
    const auto app_names = all_params(request, "app_names");
    std::lock_guard lock(mutex_);
    json::array all;
    // Every requested name is checked before anything is collected, so one unknown app fails the
    // whole search instead of shortening the result.
    for (const auto& name : app_names) {
      const auto it = apps_.find(name);
      // One parameter per app: a joined list names no app.
      if (it == apps_.end()) return platform_error(404, "App not found: " + name);
    }
    // Goes through apps_ and not the parameters: a name given twice adds its functions once, and
    // no names at all means every app. Whether an app is configured plays no part.
    for (const auto& [name, app] : apps_) {
      if (!app_names.empty() &&
          std::find(app_names.begin(), app_names.end(), name) == app_names.end())
        continue;
      for (const auto& f : app.functions) all.push_back(f);
    }
    // The limit counts functions across apps. With the two sample apps there are three, so limit 2
    // and offset 2 return the last one.
    return web::json_response(200, page(all, *limits));
  }
  if (path.starts_with("/functions/") && path.ends_with("/execute"))
    return execute(request.path_params.at("name"), request);
  return platform_error(404, "Not Found");
}

// Checks in a fixed order, and tests can rely on which answer wins: request form 422, unknown
// function 404, no account for the owner 404, then the input 400. A call is recorded only once it
// has passed them all.
web::Response FakeAcidev::execute(const std::string& function_name, const web::Request& request) {
  boost::system::error_code ec;
  const json::value body = json::parse(request.body, ec);
  const json::object* fields = !ec ? body.if_object() : nullptr;
  if (!fields || request.header("Content-Type") != std::optional<std::string>("application/json"))
    return platform_error(422, "The body must be a JSON object");
  const json::value* input = fields->if_contains("function_input");
  const json::value* owner = fields->if_contains("linked_account_owner_id");
  if (!input || !input->is_object() || !owner || !owner->is_string())
    return platform_error(422, "function_input and linked_account_owner_id are required");
  if (owner->get_string().size() > MAX_OWNER_ID)
    return platform_error(422, "linked_account_owner_id is longer than 255 characters");
  // Held to the end, because app and linked point into shared containers.
  std::lock_guard lock(mutex_);
  const AcidevAppSpec* app = app_of_function(function_name);
  if (!app) return platform_error(404, "Function not found: " + function_name);
  // The account must belong to the app that owns the function; a link of the same owner to another
  // app does not count.
  const auto linked = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) {
    return a.owner == owner->get_string() && a.app_name == app->name;
  });
  if (linked == accounts_.end()) return platform_error(404, "Linked account not found");
  // Runs ahead of the schema check, so a null is reported as a null value even where the schema
  // would object to its type.
  if (auto problem = forbidden_member(*input, true))
    return platform_error(400, "Invalid function input: " + *problem);
  for (const auto& f : app->functions) {
    if (f.at("name").as_string() != function_name) continue;
    if (auto problem = schema_problem(f.at("input_schema"), *input))
      return platform_error(400, "Invalid function input: " + *problem);
  }
  // Recorded before the planned error is looked up, so executions() includes calls answered with
  // success false.
  executions_.push_back({function_name, *input, std::string(owner->get_string())});
  if (auto failing = failing_functions_.find(function_name); failing != failing_functions_.end())
    return web::json_response(200, json::object{{"success", false}, {"error", failing->second}});
  // Unless set_result supplied data, the answer echoes the function and its input, which lets a
  // test see what arrived without further setup.
  json::value data = json::object{{"function", function_name}, {"input", *input}};
  if (auto result = results_.find(function_name); result != results_.end()) data = result->second;
  return web::json_response(200, json::object{{"success", true}, {"data", data}});
}

// Plays the provider's consent page, with consent given at once. For owner u1 it links an account
// with the token oauth-token-u1 and redirects to the address stored with the flow.
web::Response FakeAcidev::authorize(web::Request& request) {
  PendingLink link;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(request.query_param("flow").value_or(""));
    if (it == pending_.end()) return platform_error(400, "Unknown or used link flow");
    // Copied out before the erase destroys the entry. Erasing makes the flow single use: a second
    // visit gets the 400 and adds no second account.
    link = it->second;
    pending_.erase(it);
  }
  const std::string token = "oauth-token-" + link.owner;
  // Called after the locked scope has closed, since it locks mutex_ itself.
  add_linked_account(link.owner, link.app_name,
                     json::object{{"access_token", token}, {"token_type", "Bearer"}});
  return web::redirect(link.after_url, 302);
}

// Two apps that differ where clients tend to branch: MY_APP links without credentials and has a
// logo, App2Go needs OAuth and has none. The schemas forbid unknown properties at each object
// level, so a stray field makes an execution fail.
std::vector<AcidevAppSpec> sample_acidev_apps() {
  // The schemas are parsed when this is called; malformed text throws here and not later in an
  // execution.
  const auto schema = [](std::string_view text) { return json::parse(text).as_object(); };
  AcidevAppSpec no_auth{"MY_APP",
                        "Notes of the team",
                        "https://logos.example/my_app.svg",
                        {"no_auth"},
                        {json::object{{"name", "MY_APP__CREATE_NOTE"},
                                      {"description", "Creates a note"},
                                      {"input_schema", schema(R"({
                      "type": "object",
                      "properties": {
                        "body": {"type": "object", "description": "The note",
                          "properties": {
                            "title": {"type": "string"},
                            "priority": {"type": "string", "enum": ["low", "high"]},
                            "tags": {"type": "array", "items": {"type": "string"}},
                            "meta": {"type": "object",
                              "properties": {"color": {"type": "string"}, "pinned": {"type": "boolean"}},
                              "required": ["color"], "additionalProperties": false}
                          },
                          "required": ["title", "priority"], "additionalProperties": false}
                      },
                      "required": ["body"], "additionalProperties": false})")}},
                         json::object{{"name", "MY_APP__LIST_NOTES"},
                                      {"description", "Lists the notes"},
                                      {"input_schema", schema(R"({
                      "type": "object",
                      "properties": {
                        "query": {"type": "object", "properties": {
                          "limit": {"type": "integer", "minimum": 1, "maximum": 50},
                          "order": {"type": "string", "enum": ["asc", "desc"]}},
                          "additionalProperties": false}
                      },
                      "required": [], "additionalProperties": false})")}}}};
  // Its function prefix is upper case while the app name is not, so code that cuts the app name
  // out of the function name finds no app. The schema also rejects an empty travellers list, and
  // age is optional for each traveller.
  AcidevAppSpec oauth{"App2Go",
                      "Trips on the go",
                      std::nullopt,
                      {"oauth2"},
                      {json::object{{"name", "APP2GO__BOOK_TRIP"},
                                    {"description", "Books a trip"},
                                    {"input_schema", schema(R"({
                      "type": "object",
                      "properties": {
                        "body": {"type": "object", "properties": {
                          "destination": {"type": "string"},
                          "travellers": {"type": "array", "minItems": 1, "items": {
                            "type": "object", "properties": {"name": {"type": "string"},
                            "age": {"type": "integer"}}, "required": ["name"],
                            "additionalProperties": false}},
                          "class": {"type": "string", "enum": ["economy", "business"]}},
                          "required": ["destination", "travellers"], "additionalProperties": false}
                      },
                      "required": ["body"], "additionalProperties": false})")}}}};
  return {no_auth, oauth};
}

}  // namespace kivo::testing
