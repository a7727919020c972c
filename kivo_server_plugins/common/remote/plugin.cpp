/*
 * Turns the tools that a remote server describes at run time into POST routes, beside management
 * routes that are fixed at construction. A load, started in the background by initialize() or on
 * demand by ensure_tools_loaded(), fetches the descriptions, merges them into the tool table and
 * registers handlers built from that table. Loads take load_mutex_ first and state_mutex_ inside
 * it, the latter only briefly, so readers are not held up by the fetch. A fetch that throws
 * changes neither the table nor the routes.
 */
#include "kivo_server_plugins/common/remote/plugin.h"

#include <array>
#include <exception>

#include <spdlog/spdlog.h>

#include "kivo_server_plugins/common/management_answers.h"
#include "platform/fiber/run.h"
#include "platform/kivo_core/users.h"
#include "platform/web/request.h"

namespace kivo::common::remote {

namespace json = boost::json;

namespace {

// Keep in step with the routes registered in the constructor, or a tool key could claim a
// management path. The HTTP method plays no part: "auth-schema" is refused as a key although that
// route is a GET and tools are POST.
constexpr std::array<std::string_view, 5> MANAGEMENT_PATHS = {
    "/integrations", "/integration-exists", "/auth-schema", "/integrations/{user_identifier}",
    "/success-authorize-callback"};

// A key is used as a path segment: plain characters only, no dot-only segments, and no
// management path.
std::optional<std::string> key_problem(const std::string& key) {
  // Tested first, because an empty key would pass the character loop and then be reported as
  // dot-only.
  if (key.empty()) return "empty key";
  for (char c : key) {
    // Explicit ranges do not depend on the locale, and the bytes of non-ASCII UTF-8 characters
    // fail them all.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return "characters outside [A-Za-z0-9_.-]";
  }
  // URL handling resolves "." and ".." as path steps, so they cannot name a route. "..." is
  // refused as well, while "a.b" passes.
  if (key.find_first_not_of('.') == std::string::npos) return "dot-only key";
  for (auto path : MANAGEMENT_PATHS)
    if (path == "/" + key) return "collides with a management path";
  return std::nullopt;
}

}  // namespace

DynamicRequestModel DynamicRequestModel::validate(const kivo::record::RecordTypePtr& type,
                                                  const json::value& input,
                                                  kivo::record::Context& ctx) {
  DynamicRequestModel out;
  out.record = kivo::record::DynamicRecord::validate(type, input, ctx);
  // Collects only the two response settings that are present and not null, so the others keep the
  // defaults of the base model. For a "response_fields" of null and no "response_filters", base
  // stays empty and the second validation is skipped. The values are copied, so the record keeps
  // them too.
  json::object base;
  for (const char* name : {"response_fields", "response_filters"})
    if (const json::value* v = out.record.get(name); v && !v->is_null()) base[name] = *v;
  if (!base.empty()) {
    auto parsed = kivo::record::validate<kivo::handler::BaseRequestModel>(base, ctx);
    out.response_fields = std::move(parsed.response_fields);
    out.response_filters = std::move(parsed.response_filters);
  }
  return out;
}

RemoteServerPlugin::RemoteServerPlugin(const kivo_core::ServiceBundle& services)
    : kivo_core::Plugin(services) {
  // Routes are added here without state_mutex_, since no loader thread exists during construction.
  router = services.get<kivo::handler::Router>();
  base_url = "";
  using Self = RemoteServerPlugin;
  auto routes = kivo::handler::own_routes(*router, this);
  routes
      .post("/integrations", "_handle_initialize_authorization",
            "Handle integration initialization request.", &Self::_handle_initialize_authorization,
            {"request", "headers"})
      .may_be_unsupported()
      .result_type(answers::remote_authorization_result());
  routes
      .get("/integration-exists", "_handle_user_has_integration",
           "Handle user integration existence check.", &Self::_handle_user_has_integration,
           {"headers"})
      .result_type(answers::has_integration_result());
  routes
      .get("/auth-schema", "auth_schema", "Handle authentication schema request.",
           &Self::_handle_auth_schema, {"headers"})
      .public_route()
      .result_type(answers::auth_schema_result());
  routes
      .post(INTEGRATIONS_WITH_USER_PATH, "select_integration", "",
            &Self::_handle_select_integration, {"user_identifier", "headers"})
      .result_type(answers::integration_step_result());
  routes
      .delete_(INTEGRATIONS_WITH_USER_PATH, "remove_integration", "",
               &Self::_handle_remove_integration, {"user_identifier", "headers"})
      .result_type(answers::integration_step_result());
  routes
      .get(INTEGRATIONS_WITH_USER_PATH, "get_integration", "", &Self::_handle_get_integration,
           {"user_identifier", "headers"})
      .result_type(answers::get_integration_result());
  routes
      .get("/success-authorize-callback", "success_authorize_callback", "",
           &Self::_handle_success_authorize_callback, {"request"})
      .public_route();
}

// Destroying a std::thread that is still joinable ends the process, so the load is joined here.
// The subclass part is already gone by now, which is why a subclass whose fetch uses its own
// members has to wait earlier; this second wait then returns at once.
RemoteServerPlugin::~RemoteServerPlugin() { wait_for_background_load(); }

void RemoteServerPlugin::initialize() {
  std::lock_guard lock(loader_mutex_);
  // A finished thread stays joinable until it is joined, so repeated calls start nothing new until
  // wait_for_background_load() has run.
  if (loader_.joinable()) return;
  // generate_tools() locks a fiber mutex, hence the fiber::run around it. It also catches
  // std::exception itself; one escaping the thread function would end the process.
  loader_ = std::thread([this] { kivo::fiber::run([this] { generate_tools(); }); });
}

// Joins while holding loader_mutex_, so a _fetch_tools override must not call this or
// initialize(), or the load would wait for itself.
void RemoteServerPlugin::wait_for_background_load() {
  std::lock_guard lock(loader_mutex_);
  if (loader_.joinable()) loader_.join();
}

// Returning a copy lets callers such as _set_routes() walk the table without holding the lock.
json::object RemoteServerPlugin::tools() const {
  std::lock_guard lock(state_mutex_);
  return tools_;
}

std::vector<kivo::handler::RouteEntry> RemoteServerPlugin::get_routes() const {
  std::lock_guard lock(state_mutex_);
  return router->get_routes();
}

json::value RemoteServerPlugin::_handle_user_has_integration(const ExposedDefaultHeaders& headers) {
  return management::user_has_integration(*this, headers);
}

json::value RemoteServerPlugin::_handle_initialize_authorization(
    const AuthorizationRequest& request, const ExposedDefaultHeaders& headers) {
  return management::initialize_authorization(*this, request, headers);
}

kivo::handler::HandlerResult RemoteServerPlugin::_handle_auth_schema(const ExposedDefaultHeaders&) {
  return management::auth_schema(*this);
}

json::value RemoteServerPlugin::_handle_select_integration(const std::string& user_identifier,
                                                           const ExposedDefaultHeaders& headers) {
  return management::select_integration(*this, user_identifier, headers);
}

json::value RemoteServerPlugin::_handle_remove_integration(const std::string& user_identifier,
                                                           const ExposedDefaultHeaders& headers) {
  return management::remove_integration(*this, user_identifier, headers);
}

// The cause is dropped: each std::exception passed to the lambda gives the same text.
json::value RemoteServerPlugin::_handle_get_integration(const std::string& user_identifier,
                                                        const ExposedDefaultHeaders& headers) {
  // No client list: a remote plugin never answers the stored credential.
  return management::get_integration(
      *this, nullptr, user_identifier, headers,
      [](const std::exception&) { return std::string("No Integration Found"); });
}

std::shared_ptr<kivo::handler::RedirectResponse>
RemoteServerPlugin::_handle_success_authorize_callback(const kivo::web::Request& request) {
  return management::success_authorize_callback(*this, request);
}

std::optional<json::object> RemoteServerPlugin::generate_tools() {
  std::lock_guard load(load_mutex_);
  try {
    // Fetched without state_mutex_, so tools() and get_routes() keep answering during a slow call.
    json::object fetched = _fetch_tools();
    if (!fetched.empty()) {
      {
        std::lock_guard lock(state_mutex_);
        // Merging adds and replaces but never removes: a table with a and b and a fetch of b and c
        // leaves a, b and c, with the new description of b.
        for (auto& [key, description] : fetched)
          tools_[key] = description;  // a known key keeps its place
      }
      // Stands outside the block above because _set_routes() locks state_mutex_ again, and a
      // std::mutex must not be locked twice by one thread.
      _set_routes();
    }
    std::lock_guard lock(state_mutex_);
    return json::object{{"tools", tools_}};
  } catch (const std::exception& e) {
    spdlog::warn("❌ Failed to generate tools: {}", e.what());
    return std::nullopt;
  }
}

void RemoteServerPlugin::_set_routes() {
  const json::object table = tools();
  if (table.empty()) {
    spdlog::warn("❌ No tools found for {}", name);
    return;
  }
  // Handlers are built first and published together, so readers see the whole table.
  std::vector<std::pair<std::string, kivo::handler::RouteHandler>> built;
  // Goes through the whole table, not only the tools just fetched.
  for (const auto& [key_view, description] : table) {
    const std::string key(key_view);
    if (auto problem = key_problem(key)) {
      // A refused key may hold control characters, so the log gets the reason and not the key.
      spdlog::warn("Skipping tool key of {}: {}", name, *problem);
      continue;
    }
    // The try sits inside the loop, so a tool that cannot be converted loses only its own route.
    try {
      const json::object* tool = description.if_object();
      if (!tool) throw std::invalid_argument("tool description is not an object");
      built.emplace_back("/" + key, _convert_tool_schema_to_route_handler(*tool, key));
    } catch (const std::exception& e) {
      spdlog::warn("Skipping tool {} of {}: {}", key, name, e.what());
    }
  }
  std::lock_guard lock(state_mutex_);
  for (auto& [path, handler] : built)
    router->add_route(kivo::handler::HttpMethod::POST, path, std::move(handler));
}

bool RemoteServerPlugin::ensure_tools_loaded() {
  {
    std::lock_guard lock(state_mutex_);
    if (!tools_.empty()) return true;
  }
  try {
    {
      // Another load may have finished while this call waited for its turn.
      std::unique_lock load(load_mutex_);
      // Takes the locks in the same order as generate_tools(); the reverse order could deadlock.
      // Both are released at the end of this block, before generate_tools() locks load_mutex_
      // itself.
      std::lock_guard lock(state_mutex_);
      if (!tools_.empty()) return true;
    }
    // The result is ignored because the table decides: a load that fails after the merge still
    // leaves tools, and the answer is then true.
    generate_tools();
    std::lock_guard lock(state_mutex_);
    return !tools_.empty();
  } catch (const std::exception& e) {
    spdlog::warn("Failed to load tools for {}: {}", name, e.what());
    return false;
  }
}

}  // namespace kivo::common::remote
