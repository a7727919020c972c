#include "tests/support/fake_e2b/fake_e2b.h"

#include <chrono>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "platform/codec/codec.h"
#include "platform/fiber/fiber.h"
#include "platform/json_text/writer.h"
#include "platform/sandbox/connect.h"
#include "platform/web/response.h"

namespace kivo::testing {
namespace {

namespace json = boost::json;
namespace connect = kivo::sandbox::connect;

// Members of the public NewSandbox schema.
const std::set<std::string> NEW_SANDBOX_MEMBERS = {"allow_internet_access",
                                                   "autoPause",
                                                   "autoPauseMemory",
                                                   "autoResume",
                                                   "envVars",
                                                   "iam",
                                                   "mcp",
                                                   "metadata",
                                                   "network",
                                                   "secure",
                                                   "templateID",
                                                   "timeout",
                                                   "volumeMounts"};

// A field of an envd message: its JSON name, its proto name and what it holds.
enum class Kind { STRING, BOOL, UINT, STRINGS, MESSAGE, ENUM, ANY };
struct Field {
  const char* json_name;
  const char* proto_name;
  Kind kind;
  const std::vector<Field>* message = nullptr;  // for MESSAGE
  const std::set<std::string>* enum_names = nullptr;
};
using Message = std::vector<Field>;

const Message PATH_REQUEST = {{"path", "path", Kind::STRING}};
const Message CREATE_WATCHER_REQUEST = {{"path", "path", Kind::STRING},
                                        {"recursive", "recursive", Kind::BOOL},
                                        {"includeEntry", "include_entry", Kind::BOOL},
                                        {"allowNetworkMounts", "allow_network_mounts", Kind::BOOL}};
const Message WATCHER_ID_REQUEST = {{"watcherId", "watcher_id", Kind::STRING}};
const Message PROCESS_CONFIG = {{"cmd", "cmd", Kind::STRING},
                                {"args", "args", Kind::STRINGS},
                                {"envs", "envs", Kind::ANY},
                                {"cwd", "cwd", Kind::STRING}};
const Message PTY = {{"size", "size", Kind::ANY}};
const Message START_REQUEST = {{"process", "process", Kind::MESSAGE, &PROCESS_CONFIG},
                               {"pty", "pty", Kind::MESSAGE, &PTY},
                               {"tag", "tag", Kind::STRING},
                               {"stdin", "stdin", Kind::BOOL}};
const Message PROCESS_SELECTOR = {{"pid", "pid", Kind::UINT}, {"tag", "tag", Kind::STRING}};
const std::set<std::string> SIGNALS = {"SIGNAL_UNSPECIFIED", "SIGNAL_SIGTERM", "SIGNAL_SIGKILL"};
const Message SEND_SIGNAL_REQUEST = {{"process", "process", Kind::MESSAGE, &PROCESS_SELECTOR},
                                     {"signal", "signal", Kind::ENUM, nullptr, &SIGNALS}};

const std::map<std::string, const Message*> UNARY_METHODS = {
    {"filesystem.Filesystem/MakeDir", &PATH_REQUEST},
    {"filesystem.Filesystem/Stat", &PATH_REQUEST},
    {"filesystem.Filesystem/Remove", &PATH_REQUEST},
    {"filesystem.Filesystem/CreateWatcher", &CREATE_WATCHER_REQUEST},
    {"filesystem.Filesystem/GetWatcherEvents", &WATCHER_ID_REQUEST},
    {"filesystem.Filesystem/RemoveWatcher", &WATCHER_ID_REQUEST},
    {"process.Process/SendSignal", &SEND_SIGNAL_REQUEST}};

// "" when `value` is a valid message of `spec`, else what is wrong.
std::string check_message(const json::value& value, const Message& spec, const std::string& at) {
  if (!value.is_object()) return at + ": not an object";
  for (const auto& member : value.get_object()) {
    const Field* field = nullptr;
    for (const auto& f : spec)
      if (member.key() == f.json_name || member.key() == f.proto_name) field = &f;
    if (!field) return at + ": unknown field \"" + std::string(member.key()) + "\"";
    const json::value& v = member.value();
    const std::string where = at + "." + std::string(member.key());
    bool ok = true;
    switch (field->kind) {
      case Kind::STRING:
        ok = v.is_string();
        break;
      case Kind::BOOL:
        ok = v.is_bool();
        break;
      case Kind::UINT:
        ok = (v.is_int64() && v.get_int64() >= 0) || v.is_uint64();
        break;
      case Kind::STRINGS:
        ok = v.is_array();
        if (ok)
          for (const auto& item : v.get_array()) ok = ok && item.is_string();
        break;
      case Kind::ENUM:
        ok = v.is_string() && field->enum_names->contains(std::string(v.get_string()));
        break;
      case Kind::MESSAGE: {
        const std::string inner = check_message(v, *field->message, where);
        if (!inner.empty()) return inner;
        break;
      }
      case Kind::ANY:
        break;
    }
    if (!ok) return where + ": wrong type";
  }
  return {};
}

int status_of(const std::string& code) {
  if (code == "not_found") return 404;
  if (code == "already_exists") return 409;
  if (code == "unauthenticated") return 401;
  if (code == "invalid_argument") return 400;
  return 500;
}

web::Response connect_error(const std::string& code, const std::string& message) {
  auto r = web::json_response(status_of(code), json::object{{"code", code}, {"message", message}});
  return r;
}

std::string normalized(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string out;
  for (char c : path)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  return out;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string data_frame(const char* stream, const std::string& bytes) {
  return connect::envelope(kivo::json_text::compact(json::object{
      {"event",
       json::object{{"data", json::object{{stream, kivo::codec::base64_encode(bytes)}}}}}}));
}

}  // namespace

FakeE2B::FakeE2B() : app_(std::make_shared<web::App>()) {
  app_->route("POST", "/sandboxes", [this](web::Request& r) { return create(r); });
  app_->route("DELETE", "/sandboxes/{id}", [this](web::Request& r) { return kill(r); });
  for (const auto& [method, spec] : UNARY_METHODS) {
    const std::string name = method;
    app_->route("POST", "/" + name, [this, name](web::Request& r) { return unary(r, name); });
  }
  app_->route("POST", "/process.Process/Start", [this](web::Request& r) { return start(r); });
  app_->route("POST", "/files", [this](web::Request& r) { return upload(r); });
  app_->route("GET", "/files", [this](web::Request& r) { return download(r); });
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.max_body_bytes = std::size_t(64) << 20;
  server_ = std::make_unique<web::Server>(app_, options);
  server_->start();
}

FakeE2B::~FakeE2B() { server_->stop(); }

int FakeE2B::hanging() const { return hangs_->open; }

void FakeE2B::end_hangs() { hangs_->ended = true; }

std::string FakeE2B::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeE2B::on_code(std::string code, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(code)] = std::move(script);
}

void FakeE2B::fail_install(std::string package, std::string std_err) {
  std::lock_guard lock(mutex_);
  install_failures_[std::move(package)] = std::move(std_err);
}

void FakeE2B::fail_create(int status, std::string message) {
  std::lock_guard lock(mutex_);
  create_failure_ = {status, std::move(message)};
}

void FakeE2B::fail_kill(int status) {
  std::lock_guard lock(mutex_);
  kill_failure_ = status;
}

void FakeE2B::forget_sandboxes() {
  std::lock_guard lock(mutex_);
  for (auto& [id, box] : boxes_) box.alive = false;
}

void FakeE2B::fail_download(std::string path, int status) {
  std::lock_guard lock(mutex_);
  download_failures_[std::move(path)] = status;
}

void FakeE2B::preset_file(std::string path, std::string content) {
  std::lock_guard lock(mutex_);
  presets_[std::move(path)] = std::move(content);
}

void FakeE2B::forget_violations() {
  std::lock_guard lock(mutex_);
  violations_.clear();
}

std::optional<std::string> FakeE2B::file(const std::string& sandbox_id,
                                         const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto box = boxes_.find(sandbox_id);
  if (box == boxes_.end()) return std::nullopt;
  const auto node = box->second.files.find(normalized(path));
  if (node == box->second.files.end() || node->second.dir) return std::nullopt;
  return node->second.content;
}

std::set<std::string> FakeE2B::live_sandboxes() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [id, box] : boxes_)
    if (box.alive) out.insert(id);
  return out;
}

void FakeE2B::violation(std::string text) { violations_.push_back(std::move(text)); }

void FakeE2B::emit(Box& box, const std::string& path, const char* type) {
  for (auto& [id, watcher] : box.watchers) {
    const std::string& root = watcher.path;
    std::string rel;
    if (root == "/") {
      rel = path.substr(1);
    } else if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
               path[root.size()] == '/') {
      rel = path.substr(root.size() + 1);
    } else {
      continue;
    }
    if (!watcher.recursive && rel.find('/') != std::string::npos) continue;
    watcher.events.push_back(json::object{{"name", rel}, {"type", type}});
  }
}

void FakeE2B::make_dirs(Box& box, const std::string& path) {
  if (path == "/" || box.files.contains(path)) return;
  make_dirs(box, parent_of(path));
  box.files[path] = Node{true, {}};
  emit(box, path, "EVENT_TYPE_CREATE");
}

void FakeE2B::apply(Box& box, const Effect& effect) {
  const std::string path = normalized(effect.path);
  switch (effect.kind) {
    case Effect::CREATE_FILE:
    case Effect::WRITE_FILE: {
      make_dirs(box, parent_of(path));
      const bool existed = box.files.contains(path);
      box.files[path] = Node{false, effect.content};
      if (!existed) emit(box, path, "EVENT_TYPE_CREATE");
      emit(box, path, "EVENT_TYPE_WRITE");
      return;
    }
    case Effect::MAKE_DIR:
      make_dirs(box, path);
      return;
    case Effect::REMOVE:
      if (box.files.erase(path)) emit(box, path, "EVENT_TYPE_REMOVE");
      return;
  }
}

web::Response FakeE2B::create(const web::Request& request) {
  std::lock_guard lock(mutex_);
  if (request.header("X-API-KEY").value_or("") != API_KEY) {
    violation("create without the API key");
    return web::json_response(401, json::object{{"code", 401}, {"message", "Invalid API key"}});
  }
  if (create_failure_)
    return web::json_response(
        create_failure_->first,
        json::object{{"code", create_failure_->first}, {"message", create_failure_->second}});
  json::error_code ec;
  json::value body = json::parse(request.body, ec);
  if (ec || !body.is_object()) {
    violation("create body is not a JSON object");
    return web::json_response(400, json::object{{"code", 400}, {"message", "bad body"}});
  }
  for (const auto& member : body.get_object())
    if (!NEW_SANDBOX_MEMBERS.contains(std::string(member.key())))
      violation("create body member outside NewSandbox: " + std::string(member.key()));
  const auto* template_id = body.get_object().if_contains("templateID");
  if (!template_id || !template_id->is_string()) violation("create body without templateID");
  const auto* timeout = body.get_object().if_contains("timeout");
  if (timeout && !timeout->is_int64()) violation("create timeout is not an integer");
  if (const auto* secure = body.get_object().if_contains("secure"); secure && !secure->is_bool())
    violation("create secure is not a boolean");

  const std::string id = "sbx" + std::to_string(next_id_++);
  Box box;
  box.token = "envd-token-" + id;
  box.files["/"] = Node{true, {}};
  box.files["/tmp"] = Node{true, {}};
  box.files["/home"] = Node{true, {}};
  box.files["/home/user"] = Node{true, {}};
  for (const auto& [path, content] : presets_) {
    make_dirs(box, parent_of(normalized(path)));
    box.files[normalized(path)] = Node{false, content};
  }
  boxes_[id] = std::move(box);
  created_.push_back({id, body});
  return web::json_response(
      201, json::object{{"clientID", "fake-client"},
                        {"envdVersion", "0.2.4"},
                        {"sandboxID", id},
                        {"templateID",
                         template_id && template_id->is_string() ? *template_id : json::value("")},
                        {"envdAccessToken", boxes_[id].token},
                        {"domain", nullptr}});
}

web::Response FakeE2B::kill(const web::Request& request) {
  std::lock_guard lock(mutex_);
  if (request.header("X-API-KEY").value_or("") != API_KEY) {
    violation("kill without the API key");
    return web::json_response(401, json::object{{"code", 401}, {"message", "Invalid API key"}});
  }
  const std::string id = request.path_params.at("id");
  if (kill_failure_)
    return web::json_response(*kill_failure_,
                              json::object{{"code", *kill_failure_}, {"message", "kill failed"}});
  const auto box = boxes_.find(id);
  if (box == boxes_.end() || !box->second.alive)
    return web::json_response(404, json::object{{"code", 404}, {"message", "sandbox not found"}});
  box->second.alive = false;
  killed_.push_back(id);
  return web::raw_response(204, "", "application/json");
}

FakeE2B::Box* FakeE2B::envd_box(const web::Request& request, std::string* id) {
  const auto sandbox = request.header("E2b-Sandbox-Id");
  if (!sandbox || request.header("E2b-Sandbox-Port").value_or("") != "49983") {
    violation(request.path + " without E2b-Sandbox-Id and E2b-Sandbox-Port 49983");
    return nullptr;
  }
  const auto box = boxes_.find(*sandbox);
  if (box == boxes_.end() || !box->second.alive) {
    violation(request.path + " for a sandbox that is not running");
    return nullptr;
  }
  if (request.header("X-Access-Token").value_or("") != box->second.token) {
    violation(request.path + " without the sandbox's X-Access-Token");
    return nullptr;
  }
  *id = *sandbox;
  return &box->second;
}

web::Response FakeE2B::unary(const web::Request& request, const std::string& method) {
  std::lock_guard lock(mutex_);
  std::string id;
  Box* box = envd_box(request, &id);
  if (!box) return connect_error("unauthenticated", "no such sandbox or token");
  if (request.header("Content-Type").value_or("") != "application/json" ||
      request.header("Connect-Protocol-Version").value_or("") != "1") {
    violation(method + ": not a Connect unary JSON request");
    return connect_error("invalid_argument", "bad content type");
  }
  json::error_code ec;
  const json::value body = json::parse(request.body, ec);
  const std::string problem =
      ec ? method + ": body is not JSON" : check_message(body, *UNARY_METHODS.at(method), method);
  if (!problem.empty()) {
    violation(problem);
    return connect_error("invalid_argument", problem);
  }
  const json::object& in = body.get_object();
  const auto text = [&](const char* a, const char* b) -> std::string {
    for (const char* k : {a, b})
      if (const auto* v = in.if_contains(k)) return std::string(v->get_string());
    return {};
  };

  if (method == "filesystem.Filesystem/MakeDir") {
    const std::string path = normalized(text("path", "path"));
    if (box->files.contains(path)) return connect_error("already_exists", "directory exists");
    make_dirs(*box, path);
    return web::json_response(200,
                              json::object{{"entry", json::object{{"name", base_name(path)},
                                                                  {"type", "FILE_TYPE_DIRECTORY"},
                                                                  {"path", path}}}});
  }
  if (method == "filesystem.Filesystem/Stat") {
    const std::string path = normalized(text("path", "path"));
    const auto node = box->files.find(path);
    if (node == box->files.end()) return connect_error("not_found", "no such file or directory");
    return web::json_response(
        200, json::object{{"entry", json::object{{"name", base_name(path)},
                                                 {"type", node->second.dir ? "FILE_TYPE_DIRECTORY"
                                                                           : "FILE_TYPE_FILE"},
                                                 {"path", path}}}});
  }
  if (method == "filesystem.Filesystem/Remove") {
    const std::string path = normalized(text("path", "path"));
    if (!box->files.erase(path)) return connect_error("not_found", "no such file or directory");
    emit(*box, path, "EVENT_TYPE_REMOVE");
    return web::json_response(200, json::object{});
  }
  if (method == "filesystem.Filesystem/CreateWatcher") {
    const std::string path = normalized(text("path", "path"));
    const auto node = box->files.find(path);
    if (node == box->files.end() || !node->second.dir)
      return connect_error("not_found", "directory not found");
    const auto* recursive = in.if_contains("recursive");
    const std::string watcher_id = "w" + std::to_string(box->watchers.size() + 1);
    box->watchers[watcher_id] = Watcher{path, recursive && recursive->get_bool(), {}};
    return web::json_response(200, json::object{{"watcherId", watcher_id}});
  }
  if (method == "filesystem.Filesystem/GetWatcherEvents" ||
      method == "filesystem.Filesystem/RemoveWatcher") {
    const auto watcher = box->watchers.find(text("watcherId", "watcher_id"));
    if (watcher == box->watchers.end()) return connect_error("not_found", "watcher not found");
    if (method == "filesystem.Filesystem/RemoveWatcher") {
      box->watchers.erase(watcher);
      return web::json_response(200, json::object{});
    }
    json::array events = std::move(watcher->second.events);
    watcher->second.events = {};
    json::object answer;
    if (!events.empty()) answer["events"] = std::move(events);
    return web::json_response(200, answer);
  }
  // SendSignal
  const auto& selector = in.at("process").as_object();
  signals_.push_back(text("signal", "signal") +
                     " pid=" + std::to_string(selector.at("pid").to_number<std::int64_t>()));
  return web::json_response(200, json::object{});
}

web::Response FakeE2B::start(const web::Request& request) {
  Script script;
  std::string id;
  int pid = 0;
  {
    std::lock_guard lock(mutex_);
    Box* box = envd_box(request, &id);
    if (!box) return connect_error("unauthenticated", "no such sandbox or token");
    if (request.header("Content-Type").value_or("") != "application/connect+json") {
      violation("Start: not application/connect+json");
      return connect_error("invalid_argument", "bad content type");
    }
    connect::FrameReader reader;
    std::vector<connect::Frame> frames;
    try {
      frames = reader.feed(request.body);
    } catch (const connect::FramingError& e) {
      violation(std::string("Start: bad framing: ") + e.what());
      return connect_error("invalid_argument", "bad framing");
    }
    if (frames.size() != 1 || reader.pending() != 0 || frames[0].flags != 0) {
      violation("Start: not exactly one enveloped message");
      return connect_error("invalid_argument", "bad framing");
    }
    const std::string problem = check_message(frames[0].message, START_REQUEST, "Start");
    if (!problem.empty()) {
      violation(problem);
      return connect_error("invalid_argument", problem);
    }
    const auto* process = frames[0].message.as_object().if_contains("process");
    Process run{id, {}, {}};
    if (process) {
      if (const auto* cmd = process->as_object().if_contains("cmd"))
        run.cmd = std::string(cmd->get_string());
      if (const auto* args = process->as_object().if_contains("args"))
        for (const auto& a : args->get_array()) run.args.emplace_back(a.get_string());
    }
    processes_.push_back(run);
    pid = box->next_pid++;
    const auto& args = run.args;
    if (run.cmd == "python3" && args.size() >= 4 && args[0] == "-m" && args[1] == "pip" &&
        args[2] == "install" && args[3] == "--quiet") {
      for (std::size_t i = 4; i < args.size(); ++i)
        if (const auto it = install_failures_.find(args[i]); it != install_failures_.end()) {
          script.exit_code = 1;
          script.std_err = it->second;
        }
    } else if (run.cmd == "python3" && args.size() == 1 &&
               box->files.contains(normalized(args[0]))) {
      const std::string code = box->files[normalized(args[0])].content;
      if (const auto it = scripts_.find(code); it != scripts_.end()) script = it->second;
      for (const auto& effect : script.effects) apply(*box, effect);
    } else {
      violation("Start: unexpected command " + run.cmd);
      script.exit_code = 127;
      script.std_err = "command not found";
    }
  }
  const auto hangs = hangs_;
  return web::streamed("application/connect+json", [script, pid, hangs](web::ChunkSink& sink) {
    std::string out = connect::envelope(kivo::json_text::compact(
        json::object{{"event", json::object{{"start", json::object{{"pid", pid}}}}}}));
    if (!script.std_out.empty()) out += data_frame("stdout", script.std_out);
    if (!script.std_err.empty()) out += data_frame("stderr", script.std_err);
    if (!sink.write(out)) return;
    if (script.hang) {
      ++hangs->open;
      struct Closed {
        Hangs& hangs;
        ~Closed() { --hangs.open; }
      } closed{*hangs};
      const std::string keepalive = connect::envelope(kivo::json_text::compact(
          json::object{{"event", json::object{{"keepalive", json::object{}}}}}));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!hangs->ended) {
        if (std::chrono::steady_clock::now() >= until) return;
        kivo::fiber::sleep_for(std::chrono::milliseconds(100));
        if (!sink.write(keepalive)) return;
      }
    }
    json::object end{{"exited", true},
                     {"status", "exit status " + std::to_string(script.exit_code)}};
    if (script.exit_code != 0) end["exitCode"] = script.exit_code;  // proto3 JSON omits zero
    std::string tail = connect::envelope(
        kivo::json_text::compact(json::object{{"event", json::object{{"end", std::move(end)}}}}));
    tail += connect::envelope("{}", connect::FLAG_END_STREAM);
    sink.write(tail);
  });
}

web::Response FakeE2B::upload(const web::Request& request) {
  std::lock_guard lock(mutex_);
  std::string id;
  Box* box = envd_box(request, &id);
  if (!box)
    return web::json_response(401, json::object{{"code", 401}, {"message", "unauthorized"}});
  const auto path = request.query_param("path");
  web::MultipartForm form;
  try {
    form = request.multipart();
  } catch (const web::BadRequest&) {
    violation("upload: not a multipart body");
    return web::json_response(400, json::object{{"code", 400}, {"message", "bad body"}});
  }
  const auto files = form.files_named("file");
  if (!path || files.size() != 1 || form.files.size() != 1 || !form.fields.empty()) {
    violation("upload: expected ?path= and one part \"file\"");
    return web::json_response(400, json::object{{"code", 400}, {"message", "bad upload"}});
  }
  apply(*box, Effect{Effect::CREATE_FILE, *path, files[0]->read_all()});
  return web::json_response(
      200,
      json::array{json::object{{"name", base_name(*path)}, {"type", "file"}, {"path", *path}}});
}

web::Response FakeE2B::download(const web::Request& request) {
  std::lock_guard lock(mutex_);
  std::string id;
  Box* box = envd_box(request, &id);
  if (!box)
    return web::json_response(401, json::object{{"code", 401}, {"message", "unauthorized"}});
  const auto path = request.query_param("path");
  if (!path) return web::json_response(400, json::object{{"code", 400}, {"message", "no path"}});
  if (const auto it = download_failures_.find(*path); it != download_failures_.end())
    return web::json_response(it->second,
                              json::object{{"code", it->second}, {"message", "download refused"}});
  const auto node = box->files.find(normalized(*path));
  if (node == box->files.end())
    return web::json_response(404, json::object{{"code", 404}, {"message", "path not found"}});
  if (node->second.dir)
    return web::json_response(400, json::object{{"code", 400}, {"message", "path is a directory"}});
  return web::raw_response(200, node->second.content, "application/octet-stream");
}

}  // namespace kivo::testing
