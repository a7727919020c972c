/*
 * Creates E2B sandboxes, runs Python in them and moves files in and out. Creation asks the control
 * plane for a sandbox and fills a shared Envd with its id, token and root; the later file, process
 * and watch calls go through that object to the sandbox's own agent. A code run uploads its
 * attachments and a script, starts python3, reads the output stream, then removes the script and
 * turns the outcome into a result. Destroying the client object does not end the sandbox, so the
 * owner has to call terminate.
 */
#include "platform/sandbox/e2b.h"

#include <algorithm>
#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "platform/codec/codec.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"
#include "platform/json_text/writer.h"
#include "platform/log/logger.h"
#include "platform/request/context.h"
#include "platform/sandbox/connect.h"

namespace kivo::sandbox {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Used both in the sandbox's host name and in the port header sent through a configured root, so
// the two ways of reaching envd agree.
constexpr int ENVD_PORT = 49983;
constexpr const char* DEFAULT_TEMPLATE = "base";
constexpr milliseconds CONTROL_TIMEOUT{60'000};
constexpr milliseconds ENVD_TIMEOUT{30'000};
constexpr milliseconds FILE_TIMEOUT{120'000};
// Largest answer read in full from the control plane or from a unary envd call.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t(4) << 20;
// Stdout and stderr of one process beyond this are dropped.
constexpr std::size_t MAX_OUTPUT_BYTES = std::size_t(16) << 20;
// Counted in bytes. It bounds what is quoted from an answer in an error text.
constexpr std::size_t MAX_SERVICE_MESSAGE = 300;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = kivo::log::named("platform.sandbox");
  return l;
}

kivo::http::Request request_to(std::string method, std::string url, milliseconds timeout) {
  kivo::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.max_body_bytes = MAX_ANSWER_BYTES;
  return r;
}

std::string trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The last line of `text` that starts with `prefix` and holds more than blanks, without its
// trailing blanks; "" when there is none.
std::string last_line(std::string_view text, std::string_view prefix = "") {
  // Walks backwards from the end, so a long output is not scanned whole when the wanted line is
  // near its end. With prefix "ERROR:", the text "a\nERROR: x \n" first yields the empty piece
  // after the final newline, then "ERROR: x" with its blank trimmed.
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = text.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(from, end - from);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.starts_with(prefix) && line.find_first_not_of(" \t") != std::string_view::npos)
      return std::string(line);
    // No newline before this line means it was the first one, so the search is over.
    if (start == std::string_view::npos) break;
    end = start;
  }
  return {};
}

// The text of `key` in `object`; "" when it is absent or no string.
std::string text_at(const json::object& object, std::string_view key) {
  // Absent, wrongly typed and empty values look the same to callers, which then fall back or
  // refuse.
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

std::string control_plane_url(const Connection& connection, const std::string& domain) {
  // Callers append paths that begin with a slash, so trailing ones are removed here to avoid
  // doubling them.
  return trim_slash(connection.api_url.empty() ? "https://api." + domain : connection.api_url);
}

std::string envd_url(const Connection& connection, const std::string& sandbox_id,
                     const std::string& domain, const std::string& answered_domain) {
  // A configured root wins over both domains; the sandbox is then no longer part of the host name,
  // and envd_request names it in headers instead.
  if (!connection.sandbox_url.empty()) return trim_slash(connection.sandbox_url);
  return "https://" + std::to_string(ENVD_PORT) + "-" + sandbox_id + "." +
         (answered_domain.empty() ? domain : answered_domain);
}

std::string_view value_of(ExecutionStatus status) {
  constexpr std::string_view VALUES[] = {"success", "error", "timeout"};  // in enum order
  // A value outside the enum reads as "error" rather than indexing past the array. A new status
  // needs its text added at the same position.
  const auto index = static_cast<std::size_t>(status);
  return index < std::size(VALUES) ? VALUES[index] : "error";
}

std::string FilesystemEvent::text() const {
  return "FilesystemEvent(name='" + name + "', type=" + type + ")";
}

namespace detail {

// What one process run gave.
struct ProcessOutcome {
  // Holds decoded bytes, with each of the two streams capped separately at MAX_OUTPUT_BYTES.
  std::string std_out;
  std::string std_err;
  bool ended = false;  // an end event came
  std::int64_t exit_code = 0;
  std::string end_text;  // envd's text for the end: its error, else its status ("exit status 1")
  bool timed_out = false;
  // Set by the start event. It stays empty if the run times out before that event arrives, and
  // then there is no process to signal.
  std::optional<std::int64_t> pid;
};

// A Connect call answered with an error: its code names it ("not_found", "already_exists").
class ConnectCallError : public SandboxError {
 public:
  // Callers that only know SandboxError still catch this. Those that need to tell refusals apart,
  // such as make_dir and download_file, compare `code`.
  ConnectCallError(long status, std::string code, const std::string& message)
      : SandboxError(status, message), code(std::move(code)) {}
  const std::string code;
};

// Connection state and calls shared by a sandbox and its watch handles. create fills the fields
// before the sandbox object exists; the methods are const and leave them unchanged afterwards.
struct Envd {
  std::string api_key;
  std::string api_url;
  std::string sandbox_id;
  std::string access_token;
  std::string root;      // envd base URL
  bool proxied = false;  // root is E2B_SANDBOX_URL: the sandbox is named in headers

  // `text` with the key and the token blotted out.
  std::string scrub(std::string text) const {
    for (const std::string* secret : {&api_key, &access_token}) {
      // An empty string is found at any position, so without this skip the loop would insert
      // asterisks without end.
      if (secret->empty()) continue;
      for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
        text.replace(at, secret->size(), "***");
    }
    return text;
  }

  // The service's own words about a refusal.
  std::string service_message(const kivo::http::Response& response) const {
    json::error_code ec;
    const json::value body = json::parse(response.body, ec);
    std::string text;
    if (!ec && body.is_object()) text = text_at(body.as_object(), "message");
    // An answer that is not JSON, or has no message text, is quoted from its start instead.
    if (text.empty()) text = response.body.substr(0, MAX_SERVICE_MESSAGE);
    if (text.size() > MAX_SERVICE_MESSAGE) text.resize(MAX_SERVICE_MESSAGE);
    return scrub(text);
  }

  SandboxError refused(const std::string& what, const kivo::http::Response& response) const {
    // The status goes both into the exception's field and into its text, so a log line alone shows
    // it.
    return SandboxError(response.status, what + " failed (" + std::to_string(response.status) +
                                             "): " + service_message(response));
  }

  SandboxError transport(const std::string& what, const kivo::http::HttpError& e) const {
    // Status 0 tells callers that no HTTP answer lies behind this failure.
    return SandboxError(0, what + " failed: " + scrub(e.what()));
  }

  kivo::http::Request envd_request(std::string method, std::string path,
                                   milliseconds timeout) const {
    // Shared by the unary calls, the process stream and the file transfers, so the token and the
    // routing headers are set in one place. Callers add their own content type.
    auto r = request_to(std::move(method), root + path, timeout);
    r.headers.emplace_back("X-Access-Token", access_token);
    if (proxied) {
      r.headers.emplace_back("E2b-Sandbox-Id", sandbox_id);
      r.headers.emplace_back("E2b-Sandbox-Port", std::to_string(ENVD_PORT));
    }
    return r;
  }

  // Turns transport failures into SandboxError. An answer with an error status is returned as it
  // is, because callers differ in what they accept: terminate, for one, takes 404 as success.
  kivo::http::Response send(const std::string& what, const kivo::http::Request& request) const {
    try {
      return kivo::http::default_client().send(request);
    } catch (const kivo::http::HttpError& e) {
      throw transport(what, e);
    }
  }

  // A unary Connect call with the JSON codec.
  json::value unary(const std::string& method, const json::object& body) const {
    auto request = envd_request("POST", "/" + method, ENVD_TIMEOUT);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Connect-Protocol-Version", "1");
    request.body = kivo::json_text::compact(body);
    const auto response = send(method, request);
    // Parsed before the status is checked, since a refusal may carry its code and message as JSON
    // too. A refusal that does not parse gets the code "unknown" and the start of its body.
    json::error_code ec;
    json::value answer = json::parse(response.body, ec);
    if (response.status != 200) {
      const auto error = ec ? std::nullopt : connect::error_of(answer);
      const std::string code = error ? error->code : "unknown";
      const std::string message =
          error && !error->message.empty() ? scrub(error->message) : service_message(response);
      throw ConnectCallError(
          response.status, code,
          method + " failed (" + std::to_string(response.status) + ", " + code + "): " + message);
    }
    // Callers use as_object() on the result without checking, so this guarantee has to hold.
    if (ec || !answer.is_object())
      throw SandboxError(0, method + " failed: the answer is not a JSON object");
    return answer;
  }

  void read_event(const json::object& event, ProcessOutcome& out) const {
    // An event is handled as a start, data or end event, in that order of checking; anything else
    // is ignored.
    if (const auto* start = event.if_contains("start"); start && start->is_object()) {
      if (const auto* pid = start->as_object().if_contains("pid"); pid && pid->is_number())
        out.pid = pid->to_number<std::int64_t>();
    } else if (const auto* data = event.if_contains("data"); data && data->is_object()) {
      for (const auto& [name, target] :
           {std::pair<const char*, std::string*>{"stdout", &out.std_out},
            std::pair<const char*, std::string*>{"stderr", &out.std_err}}) {
        const auto* chunk = data->as_object().if_contains(name);
        if (!chunk || !chunk->is_string()) continue;
        // Output travels as Base64 because JSON text cannot carry arbitrary bytes.
        const auto bytes = kivo::codec::base64_decode(chunk->get_string(), false);
        if (!bytes) throw SandboxError(0, "process output is not Base64");
        // Appends only what still fits: with 10 bytes of room, a 100-byte chunk adds 10. Later
        // chunks are decoded and dropped, so the stream is still read through to the end event.
        if (target->size() < MAX_OUTPUT_BYTES)
          target->append(*bytes, 0, MAX_OUTPUT_BYTES - target->size());
      }
    } else if (const auto* end = event.if_contains("end"); end && end->is_object()) {
      const auto& e = end->as_object();
      out.ended = true;
      // The JSON mapping of Protocol Buffers may leave out fields with default values, so a
      // missing code stays 0, which callers take as success.
      if (const auto* code = e.if_contains("exitCode"); code && code->is_number())
        out.exit_code = code->to_number<std::int64_t>();
      out.end_text = text_at(e, "error");
      if (out.end_text.empty()) out.end_text = text_at(e, "status");
    }
  }

  // process.Process/Start, read frame by frame until the end event or the time limit.
  ProcessOutcome run(const std::string& cmd, const std::vector<std::string>& args,
                     milliseconds limit) const {
    const json::object body{
        {"process", json::object{{"cmd", cmd}, {"args", json::array(args.begin(), args.end())}}}};
    // The run's limit is the time-out of this HTTP request. Reaching it stops the reading here;
    // killing the process is a separate step left to the caller.
    auto request = envd_request("POST", "/process.Process/Start", limit);
    request.headers.emplace_back("Content-Type", "application/connect+json");
    request.headers.emplace_back("Connect-Protocol-Version", "1");
    // The streaming call needs the enveloped body and the connect+json type, unlike unary, which
    // posts bare JSON.
    request.body = connect::envelope(kivo::json_text::compact(body));

    ProcessOutcome out;
    connect::FrameReader reader;
    std::string head;  // the first bytes, to report a refusal
    std::optional<std::string> malformed;
    std::optional<connect::Error> stream_error;
    kivo::http::Response response;
    try {
      response = kivo::http::default_client().download(request, [&](std::string_view bytes) {
        // Appending starts only below 1200 bytes and adds at most 1200, so this copy stays under
        // 2400 bytes however long the output is.
        if (head.size() < MAX_SERVICE_MESSAGE * 4)
          head.append(bytes.substr(0, MAX_SERVICE_MESSAGE * 4));
        try {
          for (auto& frame : reader.feed(bytes)) {
            // The last frame carries the call's own verdict, not an event, so it is kept apart and
            // reading ends.
            if (frame.end_stream()) {
              stream_error = connect::error_of(frame.message);
              return false;
            }
            if (const auto* event = frame.message.as_object().if_contains("event");
                event && event->is_object())
              read_event(event->as_object(), out);
          }
        } catch (const connect::FramingError& e) {
          malformed = e.what();
          return false;
        }
        return true;
      });
    } catch (const kivo::http::HttpError& e) {
      // A time-out is a normal outcome: the output and pid gathered so far are returned, without
      // the checks below that expect a finished stream.
      if (e.kind() != kivo::http::HttpError::Kind::timeout)
        throw transport("process.Process/Start", e);
      out.timed_out = true;
      return out;
    }
    // Has to come before the malformed check. A refusal is often plain JSON, whose opening brace
    // (0x7B) the reader takes for flags with the compressed bit set; reporting that would hide the
    // real status and message.
    if (response.status != 200) {
      // The body went to the callback above, so the saved first bytes stand in for it when the
      // message is built.
      response.body = head;
      throw refused("process.Process/Start", response);
    }
    if (malformed) throw SandboxError(0, "process.Process/Start: malformed stream: " + *malformed);
    if (stream_error)
      throw SandboxError(0, "process.Process/Start failed (" + stream_error->code +
                                "): " + scrub(stream_error->message));
    // Without an end event the exit code is still its initial 0, and a broken run would pass for a
    // success.
    if (!out.ended)
      throw SandboxError(0, "process.Process/Start: the stream ended before the process did");
    return out;
  }

  // `path` says where the file goes in the sandbox, while `filename` only labels the form part.
  // `data` is taken by value so that it can be moved into the form.
  void upload(const std::string& path, const std::string& filename, std::string data) const {
    auto request =
        envd_request("POST", "/files?" + kivo::http::build_query({{"path", path}}), FILE_TIMEOUT);
    kivo::http::Multipart form;
    form.add_file("file", filename, std::move(data));
    request.multipart = std::move(form);
    const auto response = send("Upload of " + path, request);
    if (response.status != 200) throw refused("Upload of " + path, response);
  }
};

}  // namespace detail

// ---- files and watches

std::vector<FilesystemEvent> WatchHandle::get_new_events() {
  const auto answer =
      envd_->unary("filesystem.Filesystem/GetWatcherEvents", {{"watcherId", watcher_id_}});
  std::vector<FilesystemEvent> events;
  const auto* list = answer.as_object().if_contains("events");
  // No list means nothing has happened since the last read, not a failure.
  if (!list) return events;
  if (!list->is_array()) throw SandboxError(0, "GetWatcherEvents: events is not a list");
  for (const auto& item : list->get_array()) {
    FilesystemEvent event;
    if (const auto* o = item.if_object()) {
      event.name = text_at(*o, "name");
      if (const auto* type = o->if_contains("type"); type && type->is_string()) {
        std::string_view t = type->get_string();
        // Drops the 11 characters of the prefix, so "EVENT_TYPE_CREATE" becomes
        // "FilesystemEventType.CREATE". A type without the prefix is kept whole.
        if (t.starts_with("EVENT_TYPE_")) t.remove_prefix(11);
        event.type = "FilesystemEventType." + std::string(t);
      }
    }
    // An item that is not an object still adds an event, with empty fields, so the count matches
    // the answer.
    events.push_back(std::move(event));
  }
  return events;
}

void WatchHandle::stop() {
  envd_->unary("filesystem.Filesystem/RemoveWatcher", {{"watcherId", watcher_id_}});
}

void E2BSandbox::make_dir(const std::string& path) {
  try {
    envd_->unary("filesystem.Filesystem/MakeDir", {{"path", path}});
  } catch (const detail::ConnectCallError& e) {
    // Only this code is swallowed; other refusals and transport failures reach the caller.
    if (e.code != "already_exists") throw;
  }
}

std::shared_ptr<WatchHandle> E2BSandbox::watch_dir(const std::string& path, bool recursive) {
  const auto answer = envd_->unary("filesystem.Filesystem/CreateWatcher",
                                   {{"path", path}, {"recursive", recursive}});
  const std::string id = text_at(answer.as_object(), "watcherId");
  if (id.empty()) throw SandboxError(0, "CreateWatcher: no watcher id in the answer");
  // The handle shares ownership of the connection state, so it can outlive the E2BSandbox object
  // that made it.
  return std::make_shared<WatchHandle>(envd_, id);
}

// ---- the sandbox

const std::string& E2BSandbox::sandbox_id() const { return envd_->sandbox_id; }

std::unique_ptr<E2BSandbox> E2BSandbox::create(
    const std::string& api_key, const std::string& domain, const std::string& template_id,
    const std::string& language, const std::optional<std::vector<std::string>>& additional_packages,
    const Connection& connection) {
  // The language and the package names are checked before the first request, so bad input does not
  // start a sandbox that would then need killing.
  if (language != "python") throw std::invalid_argument("Unsupported language: " + language);
  if (additional_packages) {
    for (const auto& name : *additional_packages)
      if (name.empty() || name.front() == '-')
        throw std::invalid_argument("Invalid package name: '" + name + "'");
  }
  auto envd = std::make_shared<detail::Envd>();
  envd->api_key = api_key;
  envd->api_url = control_plane_url(connection, domain);

  auto request = request_to("POST", envd->api_url + "/sandboxes", CONTROL_TIMEOUT);
  request.headers = {{"X-API-KEY", api_key}, {"Content-Type", "application/json"}};
  request.body = kivo::json_text::compact(
      json::object{{"templateID", template_id.empty() ? DEFAULT_TEMPLATE : template_id},
                   {"timeout", LIFETIME.count()},
                   {"secure", true}});
  const auto response = envd->send("E2B sandbox creation", request);
  if (response.status != 201 && response.status != 200)
    throw envd->refused("E2B sandbox creation", response);
  json::error_code ec;
  const json::value answer = json::parse(response.body, ec);
  // Null when the answer does not parse or is no object. The id then stays empty and the check
  // below throws, which is why `object` can be dereferenced after it.
  const auto* object = ec ? nullptr : answer.if_object();
  if (object) envd->sandbox_id = text_at(*object, "sandboxID");
  if (envd->sandbox_id.empty())
    throw SandboxError(0, "E2B sandbox creation: no sandboxID in the answer");
  envd->access_token = text_at(*object, "envdAccessToken");
  // Needs the id from the answer, so the root cannot be set any earlier.
  envd->root = envd_url(connection, envd->sandbox_id, domain, text_at(*object, "domain"));
  envd->proxied = !connection.sandbox_url.empty();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<E2BSandbox> sandbox(new E2BSandbox(envd));
  logger()->debug("Created E2B sandbox {}", envd->sandbox_id);
  if (additional_packages && !additional_packages->empty()) {
    // The caller gets no object when the install fails, so nobody else could end the sandbox. A
    // failed kill is only logged, and the final throw passes on the install error rather than the
    // kill's.
    try {
      sandbox->install(*additional_packages);
    } catch (...) {
      try {
        sandbox->terminate();
      } catch (const std::exception& e) {
        logger()->warn("Could not kill sandbox {} after a failed install: {}", envd->sandbox_id,
                       e.what());
      }
      throw;
    }
  }
  return sandbox;
}

void E2BSandbox::install(const std::vector<std::string>& packages) {
  std::vector<std::string> args{"-m", "pip", "install", "--quiet"};
  // Each package is its own argument and no shell is involved, so characters such as "<" or ">" in
  // a version condition need no quoting.
  args.insert(args.end(), packages.begin(), packages.end());
  std::string names;
  for (const auto& p : packages) names += (names.empty() ? "" : ", ") + p;
  const auto outcome = envd_->run("python3", args, INSTALL_TIMEOUT);
  // Checked before the exit code, which is still 0 when a run timed out before its end event and
  // would read as a successful install.
  if (outcome.timed_out) throw SandboxError(0, "Installing packages " + names + " timed out");
  if (outcome.exit_code == 0) return;
  // pip may print other lines after its error, so a line starting with "ERROR:" is preferred, then
  // the last line with text, then envd's description of the end.
  std::string reason = last_line(outcome.std_err, "ERROR:");
  if (reason.empty()) reason = last_line(outcome.std_err);
  if (reason.empty()) reason = outcome.end_text;
  throw SandboxError(0, "Failed to install packages " + names + ": " + envd_->scrub(reason));
}

ExecutionResult E2BSandbox::execute_code(const std::string& code, int timeout_seconds,
                                         const std::optional<std::vector<Attachment>>& files) {
  // Taken before the uploads, so duration_ms covers file transfer and clean-up as well as the run
  // itself.
  const auto started = std::chrono::steady_clock::now();
  if (files) {
    for (const auto& file : *files) {
      // The name has to be a single path component, since it is appended to "/files/"; a slash or
      // ".." could place the file elsewhere.
      if (file.filename.empty() || file.filename.find('/') != std::string::npos ||
          file.filename == "." || file.filename == "..")
        throw std::invalid_argument("Invalid attachment name: '" + file.filename + "'");
      envd_->upload("/files/" + file.filename, file.filename, file.data);
    }
  }
  // The random part keeps runs that share a sandbox from overwriting or removing each other's
  // script.
  const std::string script =
      "/tmp/kivo_run_" + kivo::codec::hex_encode(kivo::codec::random_bytes(8)) + ".py";
  envd_->upload(script, "code.py", code);
  // Runs on both the normal and the failing path. Its own errors are only logged, so a leftover
  // script neither costs the caller the result nor replaces the original exception.
  const auto remove_script = [&] {
    try {
      envd_->unary("filesystem.Filesystem/Remove", {{"path", script}});
    } catch (const std::exception& e) {
      logger()->warn("Could not remove {} from sandbox {}: {}", script, envd_->sandbox_id,
                     e.what());
    }
  };
  detail::ProcessOutcome outcome;
  try {
    // Widened before multiplying: 3,000,000 seconds are 3,000,000,000 ms, more than a 32-bit int
    // holds.
    outcome = envd_->run("python3", {script}, milliseconds(std::int64_t(timeout_seconds) * 1000));
  } catch (...) {
    remove_script();
    throw;
  }
  // The time-out ended only the reading, so the process may still be running and has to be
  // signalled by its pid. If that fails, the result is still a time-out with the output so far.
  if (outcome.timed_out && outcome.pid) {
    try {
      // Detaches the call from the request being served, so the kill is still sent if that request
      // was abandoned.
      kivo::request::CancelScope shield(nullptr);
      envd_->unary("process.Process/SendSignal", {{"process", json::object{{"pid", *outcome.pid}}},
                                                  {"signal", "SIGNAL_SIGKILL"}});
    } catch (const std::exception& e) {
      logger()->warn("Could not kill the timed-out process in sandbox {}: {}", envd_->sandbox_id,
                     e.what());
    }
  }
  remove_script();

  ExecutionResult result;
  result.code = code;
  result.std_out = std::move(outcome.std_out);
  result.std_err = std::move(outcome.std_err);
  if (outcome.timed_out) {
    result.status = ExecutionStatus::TIMEOUT;
    // Reads result.std_err because the outcome's string was moved from above.
    result.error = last_line(result.std_err);
    if (result.error.empty())
      result.error = "Execution timed out after " + std::to_string(timeout_seconds) + " seconds";
  } else if (outcome.exit_code != 0) {
    result.status = ExecutionStatus::ERROR;
    // The last stderr line of a Python traceback normally names the exception. A process that
    // failed silently is described by envd's end text, and failing that by its exit code.
    result.error = last_line(result.std_err);
    if (result.error.empty()) result.error = outcome.end_text;
    if (result.error.empty()) result.error = "exit status " + std::to_string(outcome.exit_code);
  }
  result.duration_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count();
  return result;
}

Download E2BSandbox::download_file(const std::string& path, std::size_t max_bytes) {
  auto request = envd_->envd_request("GET", "/files?" + kivo::http::build_query({{"path", path}}),
                                     FILE_TIMEOUT);
  Download out;
  std::string body;
  bool stopped = false;  // more bytes came than are held
  try {
    auto response = kivo::http::default_client().download(request, [&](std::string_view bytes) {
      // Holds up to the larger of max_bytes and 4 MiB, so a small limit still leaves room for a
      // refusal's text. With a limit of 1 MiB, a 3 MiB file is read whole and its exact size is
      // known, while a 10 MiB file is cut off.
      stopped = body.size() + bytes.size() > std::max(max_bytes, MAX_ANSWER_BYTES);
      if (!stopped) body.append(bytes);
      return !stopped;
    });
    if (response.status == 200) {
      if (!stopped && body.size() <= max_bytes) {
        out.data = std::move(body);
        return out;
      }
      // Read whole, the body gives the size; stopped early, only the declared length does.
      out.too_large = true;
      const std::string declared = response.header("content-length").value_or("");
      const char* end = declared.data() + declared.size();
      std::size_t n = 0;
      if (!stopped)
        out.size = body.size();
      else if (const auto r = std::from_chars(declared.data(), end, n);
               r.ec == std::errc() && r.ptr == end)
        out.size = n;
      return out;
    }
    if (response.status == 404) return out;
    // Refused: nothing to download when the path is gone or is a directory.
    try {
      // Asks envd what the path is, because the refused download alone does not tell. Another
      // Connect error here is dropped in favour of the original refusal, while a transport failure
      // of this call is passed on.
      const auto stat = envd_->unary("filesystem.Filesystem/Stat", {{"path", path}});
      const auto* entry = stat.as_object().if_contains("entry");
      const auto* object = entry ? entry->if_object() : nullptr;
      if (object && text_at(*object, "type") == "FILE_TYPE_DIRECTORY") return out;
    } catch (const detail::ConnectCallError& e) {
      if (e.code == "not_found") return out;
    }
    response.body = body.substr(0, MAX_ANSWER_BYTES);
    throw envd_->refused("Download of " + path, response);
  } catch (const kivo::http::HttpError& e) {
    throw envd_->transport("Download of " + path, e);
  }
}

void E2BSandbox::terminate() {
  // Stays in force until the function returns, so it covers the send below.
  kivo::request::CancelScope shield(nullptr);
  auto request = request_to(
      "DELETE", envd_->api_url + "/sandboxes/" + kivo::http::url_encode(envd_->sandbox_id),
      CONTROL_TIMEOUT);
  request.headers = {{"X-API-KEY", envd_->api_key}};
  const auto response = envd_->send("Killing sandbox " + envd_->sandbox_id, request);
  // With 404 counted as success, calling this again for a sandbox that has expired or been killed
  // does no harm.
  if (response.status == 404 || (response.status >= 200 && response.status < 300)) return;
  throw envd_->refused("Killing sandbox " + envd_->sandbox_id, response);
}

}  // namespace kivo::sandbox
