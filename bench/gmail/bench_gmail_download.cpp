// POST "/get_attachment" through `kivo serve` (KIVO_BIN), Gmail played by fake_google_mail in a
// process of its own: MB/s of the download, and the peak RSS growth of the serving process
// during one download as a multiple of the attachment's size, for 5 and 20 MB; beside a plain
// GET of the same Gmail answer from the fake (the reference transfer).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bench/loopback_load.h"
#include "platform/http_client/client.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MB = 1 << 20;
// Each size is fetched this often; the best rate and the largest growth are kept.
constexpr int ROUNDS = 4;

using kivo::bench::run;

// A child process with its standard output read line by line (and, for the fake, a pipe
// to its standard input).
class Child {
 public:
  // Starts argv[0] with its input and output on pipes. Standard error joins standard output, so
  // line_with() also meets log lines and has to skip them.
  explicit Child(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      // execv wants a null-terminated array of writable pointers. They point into argv's strings,
      // which this process keeps until the call replaces it.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      // Reached only if execv failed. _Exit skips the exit handlers and buffered output inherited
      // from the parent; the closed pipe then makes the parent's line_with() throw.
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The order matters: once the child has ended, its end of the pipe closes and the drain thread
  // sees end of file, so the join returns. from_ is closed last because that thread reads it until
  // then.
  ~Child() {
    ::close(to_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (drain_.joinable()) drain_.join();
    ::close(from_);
  }
  // The next output line that holds `marker`.
  std::string line_with(std::string_view marker) {
    // Lines without the marker are discarded for good. Bytes after the returned line stay in
    // buffered_ for the next call, since one read can bring several lines or part of one.
    for (;;) {
      const auto eol = buffered_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffered_.substr(0, eol);
        buffered_.erase(0, eol + 1);
        if (line.find(marker) != std::string::npos) return line;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("child ended before printing " + std::string(marker));
      buffered_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // One command, one answer: the next line holding a brace is taken as the reply and parsed. A
  // partial write is treated as a failure.
  json::value ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write to child");
    return json::parse(line_with("{"));
  }
  // Keeps reading the output so the child never blocks on a full pipe.
  void drain() {
    // The thread takes the descriptor by value and bypasses buffered_. After this call line_with()
    // and ask() must not be used, as both sides would compete for the output.
    drain_ = std::thread([fd = from_] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
    });
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
  std::thread drain_;
};

// The field carries its colon, as in "VmRSS:", so the number starts right behind it. A missing
// file or field gives 0.
long status_kb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

kivo::http::Request request(std::string method, std::string url) {
  kivo::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = std::chrono::seconds(5);
  r.timeout = std::chrono::seconds(120);
  return r;
}

// Looks for the name behind '?' or '&', so "xstate=" does not match "state". In
// "/p?a=1&state=xyz&b=2" the match is at 6, the value starts at 6 + 1 + 6 = 13 and ends before the
// '&' at 16. A last value runs to the end; an absent name gives an empty string. The value stays
// percent-encoded, ready to go into another URL.
std::string query_value(std::string_view url, std::string_view name) {
  const std::string key = std::string(name) + "=";
  auto at = url.find("?" + key);
  if (at == std::string_view::npos) at = url.find("&" + key);
  if (at == std::string_view::npos) return {};
  at += key.size() + 1;
  return std::string(url.substr(at, url.find('&', at) - at));
}

struct Figures {
  double mb_per_s = 0;
  double growth_multiple = 0;
};

}  // namespace

static int run_bench() {
  const char* bin = std::getenv("KIVO_BIN");
  if (!bin || !*bin) {
    std::printf("bench_gmail_download: skipped (needs KIVO_BIN)\n");
    return 0;
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("kivo-gmail-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string redirect = "http://kivo.test/connectors/google_mail/success-authorize-callback";
  // The fake is started before the environment is changed, and its JSON line tells the root URL
  // that the server then receives.
  Child fake({FAKE_GOOGLE_MAIL, redirect, "ana@example.com", "bo@example.com"});
  const std::string google(json::parse(fake.line_with("{\"google\"")).at("google").as_string());

  ::setenv("KIVO_DATA_DIR", (dir / "var").c_str(), 1);
  ::setenv("KIVO_API_URL", "http://kivo.test", 1);
  ::setenv("GOOGLE_API_ROOT_URL", google.c_str(), 1);
  ::setenv("GOOGLE_CLIENT_ID", "gmail-client", 1);
  ::setenv("GOOGLE_CLIENT_SECRET", "gmail-secret", 1);
  ::setenv("KIVO_BROKER_URL", "", 1);
  ::setenv("KIVO_LOG_LEVEL", "info", 1);
  // The cd puts the admin commands in the directory the server is started from later. Each result
  // feeds the next command: key, then user, then token; 2>/dev/null keeps log text out of the
  // captured value.
  const std::string admin = "cd '" + dir.string() + "' && '" + bin + "' admin ";
  const std::string key = run(admin + "create-client --name bench 2>/dev/null");
  const std::string user =
      run(admin + "create-user --api-key " + key + " --identifier bench@example.com 2>/dev/null");
  const std::string token =
      run(admin + "create-token --api-key " + key + " --user-id " + user + " 2>/dev/null");
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir");
  // Port 0 lets the system pick a free port, so the real address has to be read from the start-up
  // line before drain() takes over the output.
  Child kivo({bin, "serve", "--port", "0"});
  const std::string listening = kivo.line_with("listening on http://");
  const auto at = listening.find("http://");
  const std::string base = listening.substr(at, listening.find_first_of(" \r\n", at) - at);
  kivo.drain();

  auto& http = kivo::http::default_client();
  auto call = [&](const std::string& path, const json::value& body) {
    auto r = request("POST", base + path);
    r.headers = {{"X-Api-Key", key},
                 {"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"}};
    r.body = json::serialize(body);
    return r;
  };
  // Linking: the consent's code comes back with the state of the started link.
  const auto started = http.send(
      call("/api/google_mail/integrations",
           json::object{{"auth_type", "oauth2"}, {"callback_url", "https://app.example/x"}}));
  const std::string consent(json::parse(started.body).at("data").at("url").as_string());
  // Plays the browser's return from consent: the callback must carry the state issued with the
  // link just started, taken from the consent URL.
  const auto landed =
      http.send(request("GET", base +
                                   "/connectors/google_mail/"
                                   "success-authorize-callback?code=code-ana&state=" +
                                   query_value(consent, "state")));
  if (landed.status >= 400) throw std::runtime_error("linking failed: " + landed.body);

  // A first small download loads what stays loaded (the media type database, buffers).
  fake.ask("attachment mwarm warm 65536");
  http.download(call("/api/google_mail/get_attachment",
                     json::object{{"message_id", "mwarm"}, {"attachment_id", "warm"}}),
                [](std::string_view) { return true; });

  std::printf("%-44s %10s %14s\n", "", "MB/s", "RSS growth x");
  for (const std::size_t size : {5 * MB, 20 * MB}) {
    const std::string id = "a" + std::to_string(size / MB);
    fake.ask("attachment m" + id + " " + id + " " + std::to_string(size));
    Figures route;
    Figures reference;
    for (int round = 0; round < ROUNDS; ++round) {
      // Baseline first, then the reset, so the peak read after the download belongs to this round
      // alone.
      const long before = status_kb(kivo.pid(), "VmRSS:");
      reset_peak(kivo.pid());
      std::size_t received = 0;
      auto start = Clock::now();
      const auto answer =
          http.download(call("/api/google_mail/get_attachment",
                             json::object{{"message_id", "m" + id}, {"attachment_id", id}}),
                        [&](std::string_view data) {
                          received += data.size();
                          return true;
                        });
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const long peak = status_kb(kivo.pid(), "VmHWM:");
      if (answer.status != 200 || received != size)
        throw std::runtime_error("download failed: " + std::to_string(answer.status));
      route.mb_per_s = std::max(route.mb_per_s, static_cast<double>(size) / MB / seconds);
      // kB times 1024 over bytes: a growth of 10240 kB for 5 MB gives 2.
      route.growth_multiple = std::max(route.growth_multiple, static_cast<double>(peak - before) *
                                                                  1024 / static_cast<double>(size));

      // The same Gmail answer fetched straight from the fake.
      auto direct =
          request("GET", google + "/gmail/v1/users/me/messages/m" + id + "/attachments/" + id);
      // Fetched before the clock starts, so asking the fake is not timed.
      const std::string fake_token(fake.ask("token").at("token").as_string());
      direct.headers = {{"Authorization", "Bearer " + fake_token}};
      received = 0;
      start = Clock::now();
      http.download(direct, [&](std::string_view data) {
        received += data.size();
        return true;
      });
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // The answer carries the attachment encoded in JSON and so is longer than the file; dividing
      // by the file's size keeps both rows in attachment MB per second.
      reference.mb_per_s = std::max(reference.mb_per_s, static_cast<double>(size) / MB / seconds);
    }
    std::printf("%-44s %10.1f %14.2f\n",
                ("/get_attachment " + std::to_string(size / MB) + " MB through kivo serve").c_str(),
                route.mb_per_s, route.growth_multiple);
    std::printf("%-44s %10.1f %14s\n", "  reference: the Gmail answer from the fake",
                reference.mb_per_s, "-");
  }
  std::filesystem::remove_all(dir);
  return 0;
}

// Failures unwind, so both children are stopped.
int main() {
  try {
    return run_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_gmail_download: %s\n", e.what());
    return 1;
  }
}
