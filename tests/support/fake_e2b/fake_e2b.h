#pragma once
// A stand-in for E2B on 127.0.0.1: the control plane (POST /sandboxes, DELETE /sandboxes/{id})
// and envd behind one root, as clients reach it with E2B_SANDBOX_URL (E2b-Sandbox-Id and
// E2b-Sandbox-Port name the sandbox). It keeps a small file tree per sandbox, reports watch
// events as envd does (CREATE and WRITE for a new file, WRITE for a written one, CREATE for a
// directory, REMOVE), and "runs" code by a script chosen by the code's text.
//
// It checks what it receives and lists every breach in violations(): X-API-KEY on the control
// plane, create bodies with only NewSandbox members, X-Access-Token and the sandbox headers on
// every envd call, Connect messages with only the fields of envd's messages, well-formed
// envelopes and content types.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::testing {

class FakeE2B {
 public:
  // What the code does to the sandbox's files while it "runs".
  struct Effect {
    enum Kind { CREATE_FILE, WRITE_FILE, MAKE_DIR, REMOVE };
    Kind kind;
    std::string path;
    std::string content;
  };
  struct Script {
    std::string std_out;
    std::string std_err;
    int exit_code = 0;
    std::vector<Effect> effects;
    // Keeps the stream open after the output, a keep-alive message every 100 ms, until
    // end_hangs() (the run then ends as scripted), the client leaves, or a minute has passed (the
    // stream then stops without an end).
    bool hang = false;
  };
  struct Created {
    std::string sandbox_id;
    boost::json::value body;  // the create body as received
  };
  struct Process {
    std::string sandbox_id;
    std::string cmd;
    std::vector<std::string> args;
  };

  static constexpr const char* API_KEY = "e2b-test-key";

  FakeE2B();
  ~FakeE2B();
  FakeE2B(const FakeE2B&) = delete;
  FakeE2B& operator=(const FakeE2B&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT", for E2B_API_URL and E2B_SANDBOX_URL

  // The script of code whose text is `code`; code without one exits 0 silently.
  void on_code(std::string code, Script script);
  // pip fails for a run naming this package, with this stderr.
  void fail_install(std::string package, std::string std_err);
  // Control-plane creation answers this status and message.
  void fail_create(int status, std::string message);
  // Kills answer this status (the sandbox stays up until forget_sandboxes()).
  void fail_kill(int status);
  // Treats every sandbox as gone, for tests whose kills were made to fail.
  void forget_sandboxes();
  // Downloads of this path answer this status.
  void fail_download(std::string path, int status);
  // Files present in every new sandbox before anything runs.
  void preset_file(std::string path, std::string content);

  std::vector<Created> created() const { return copy(created_); }
  std::vector<std::string> killed() const { return copy(killed_); }
  std::vector<Process> processes() const { return copy(processes_); }
  std::vector<std::string> signals() const { return copy(signals_); }  // "SIGNAL_SIGKILL pid=N"
  std::vector<std::string> violations() const { return copy(violations_); }
  void forget_violations();  // after a test has checked the ones it caused
  // The file's content in a sandbox, whether the sandbox lives or not.
  std::optional<std::string> file(const std::string& sandbox_id, const std::string& path) const;
  std::set<std::string> live_sandboxes() const;
  // Hanging streams open now.
  int hanging() const;
  // Ends the hanging streams, and those that start later at once.
  void end_hangs();

 private:
  struct Node {
    bool dir = false;
    std::string content;
  };
  struct Watcher {
    std::string path;
    bool recursive = true;
    boost::json::array events;
  };
  struct Hangs {
    std::atomic<int> open{0};
    std::atomic<bool> ended{false};
  };
  struct Box {
    std::string token;
    bool alive = true;
    std::map<std::string, Node> files;
    std::map<std::string, Watcher> watchers;
    int next_pid = 100;
  };

  web::Response create(const web::Request& request);
  web::Response kill(const web::Request& request);
  web::Response unary(const web::Request& request, const std::string& method);
  web::Response start(const web::Request& request);
  web::Response upload(const web::Request& request);
  web::Response download(const web::Request& request);

  // The sandbox the envd call names, with its token checked; null (and a violation) when not.
  Box* envd_box(const web::Request& request, std::string* id);
  void violation(std::string text);                                // mutex_ held
  void emit(Box& box, const std::string& path, const char* type);  // mutex_ held
  void make_dirs(Box& box, const std::string& path);               // mutex_ held
  void apply(Box& box, const Effect& effect);                      // mutex_ held
  template <class T>
  T copy(const T& member) const {
    std::lock_guard lock(mutex_);
    return member;
  }

  std::shared_ptr<Hangs> hangs_ = std::make_shared<Hangs>();  // shared with the streams
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Box> boxes_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::string> install_failures_;
  std::optional<std::pair<int, std::string>> create_failure_;
  std::optional<int> kill_failure_;
  std::map<std::string, int> download_failures_;
  std::map<std::string, std::string> presets_;
  std::vector<Created> created_;
  std::vector<std::string> killed_;
  std::vector<Process> processes_;
  std::vector<std::string> signals_;
  std::vector<std::string> violations_;
  int next_id_ = 1;
};

}  // namespace kivo::testing
