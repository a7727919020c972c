// `kivo serve` with 100 outside answers in flight that each stream a few bytes at a time (code
// runs in the sandbox, Drive media downloads): a request of a caller it has not seen yet, which
// needs the store for the key, the token and the integration, still answers promptly.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/fiber/fiber.h"
#include "platform/http_client/encoding.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "tests/support/command_output.h"
#include "tests/support/fake_e2b/fake_e2b.h"
#include "tests/support/fake_google/fake_google.h"
#include "tests/support/process.h"
#include "tests/support/raw_http/raw_http.h"

namespace {

namespace json = boost::json;
namespace web = kivo::web;
using namespace std::chrono_literals;
using kivo::test_support::eventually;
using kivo::testing::RawClient;
using kivo::testing::WireResponse;

constexpr int IN_FLIGHT = 100;
// The issue's bound is one second; three leave room for a loaded machine and still tell a
// request served at once from one queued behind the outside calls (many seconds, or never).
constexpr auto PROMPT = 3s;
constexpr const char* API_URL = "http://kivo.test";
constexpr const char* SLOW_CODE = "print('slow')";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of("\r\n ");
  if (end == std::string::npos) return "";
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// KIVO_BIN when set (scripts/run-tests exports it), else the one built here.
std::string kivo_bin() {
  const char* bin = std::getenv("KIVO_BIN");
  return bin && *bin ? bin : KIVO_BIN;
}

struct Caller {
  std::string key;
  std::string user;
  std::string token;
};

// A client, one of its users and a token for it, made with `kivo admin` on the data folder.
Caller make_caller(const std::filesystem::path& data_dir, const std::string& identifier) {
  const auto admin = [&](const std::string& args) {
    return last_line(kivo::test_support::command_output("KIVO_DATA_DIR='" + data_dir.string() +
                                                        "' '" + kivo_bin() + "' admin " + args));
  };
  Caller c;
  c.key = admin("create-client --name " + identifier);
  c.user = admin("create-user --api-key " + c.key + " --identifier " + identifier);
  c.token = admin("create-token --api-key " + c.key + " --user-id " + c.user);
  return c;
}

std::string request_text(const std::string& method, const std::string& target, const Caller& caller,
                         const std::string& body = "") {
  std::string text = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + caller.key +
                     "\r\nAuthorization: Bearer " + caller.token + "\r\nConnection: close\r\n";
  if (!body.empty())
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::optional<WireResponse> answer_of(std::uint16_t port, const std::string& text) {
  RawClient client(port);
  if (!client.send(text)) return std::nullopt;
  return client.read_response();
}

// `kivo serve` on a free port; stopped (and waited for) when it goes out of scope.
class Serve {
 public:
  Serve(const std::filesystem::path& dir, std::vector<std::string> env) : log_(dir / "serve.log") {
    env.push_back("KIVO_DATA_DIR=" + (dir / "var").string());
    pid_ = kivo::test_support::spawn({kivo_bin(), "serve", "--port", "0"}, env, log_.string());
    eventually([&] {
      // "listening on http://127.0.0.1:PORT"
      const std::string text = read_file(log_);
      const auto at = text.find("listening on http://");
      if (at == std::string::npos) return false;
      const auto colon = text.find(':', at + 20);
      if (colon == std::string::npos) return false;
      const auto end = text.find_first_not_of("0123456789", colon + 1);
      if (end == std::string::npos || end == colon + 1) return false;
      port_ = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
      return true;
    });
  }
  ~Serve() {
    ::kill(pid_, SIGTERM);
    if (kivo::test_support::wait_exit(pid_, 30s) == -1) {
      ::kill(pid_, SIGKILL);
      kivo::test_support::wait_exit(pid_);
    }
  }
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Drive media answers that send a few bytes every 100 ms until ended, the client leaves, or
// a minute has passed.
struct SlowMedia {
  std::atomic<int> open{0};
  std::atomic<bool> ended{false};
};

void serve_slow_drive(kivo::testing::FakeGoogle& google, const std::shared_ptr<SlowMedia>& media) {
  google.route("GET", "/drive/v3/files/{id}", [&google, media](web::Request& r) {
    if (auto denied = google.check_bearer(r)) return *denied;
    if (r.query_param("alt") != std::optional<std::string>("media"))
      return web::json_response(
          200, json::object{
                   {"id", r.path_params["id"]}, {"name", "slow.txt"}, {"mimeType", "text/plain"}});
    return web::streamed("text/plain", [media](web::ChunkSink& sink) {
      ++media->open;
      struct Closed {
        SlowMedia& media;
        ~Closed() { --media.open; }
      } closed{*media};
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!media->ended && std::chrono::steady_clock::now() < until) {
        kivo::fiber::sleep_for(100ms);
        if (!sink.write("tick\n")) return;
      }
    });
  });
}

// Links the caller's Google Drive through the OAuth consent the fake stands in for.
void link_drive(std::uint16_t port, const Caller& caller) {
  const auto started = answer_of(
      port,
      request_text("POST", "/api/google_drive/integrations", caller,
                   R"({"auth_type": "oauth2", "callback_url": "https://app.example/linked"})"));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const std::string url(json::parse(started->body).at("data").at("url").as_string());
  std::string state;
  for (const auto& [name, value] : web::parse_urlencoded(url.substr(url.find('?') + 1)))
    if (name == "state") state = value;
  ASSERT_FALSE(state.empty()) << url;
  const auto landed = answer_of(
      port,
      request_text("GET",
                   "/connectors/google_drive/success-authorize-callback?code=drive-code&state=" +
                       kivo::http::url_encode(state),
                   caller));
  ASSERT_TRUE(landed);
  EXPECT_TRUE(landed->status >= 300 && landed->status < 400) << landed->status << landed->body;
}

TEST(ServeSlowStreams, StoreBackedRequestsAnswerWhileHundredOutsideStreamsAreInFlight) {
  // Each call in flight holds a connection here and one at a fake.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const auto dir =
      std::filesystem::temp_directory_path() / ("kivo-slow-streams-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_dir{dir};

  kivo::testing::FakeE2B e2b;
  kivo::testing::FakeE2B::Script slow;
  slow.std_out = "slow\n";
  slow.hang = true;
  e2b.on_code(SLOW_CODE, slow);
  kivo::testing::FakeGoogle google;
  google.set_client("drive-client", "drive-secret");
  google.add_refresh_token("refresh-ana", "ana@example.com");
  google.add_authorization_code(
      "drive-code", std::string(API_URL) + "/connectors/google_drive/success-authorize-callback",
      "refresh-ana", "ana@example.com");
  google.serve_userinfo();
  const auto media = std::make_shared<SlowMedia>();
  serve_slow_drive(google, media);

  const auto data_dir = dir / "var";
  const Caller runner = make_caller(data_dir, "runner@example.com");
  // Callers the server meets first while the outside calls are in flight.
  const Caller fresh[] = {make_caller(data_dir, "first@example.com"),
                          make_caller(data_dir, "second@example.com")};
  ASSERT_FALSE(fresh[1].token.empty());

  // Whatever happens below, the slow answers end before the server and the fakes stop.
  struct EndStreams {
    kivo::testing::FakeE2B& e2b;
    SlowMedia& media;
    ~EndStreams() {
      e2b.end_hangs();
      media.ended = true;
    }
  } end_streams{e2b, *media};
  Serve serve(dir, {"KIVO_LOG_LEVEL=info", "KIVO_BROKER_URL=", "KIVO_CACHE_URL=memory",
                    std::string("KIVO_API_URL=") + API_URL,
                    std::string("E2B_API_KEY=") + kivo::testing::FakeE2B::API_KEY,
                    "E2B_DOMAIN=e2b.test", "E2B_API_URL=" + e2b.base_url(),
                    "E2B_SANDBOX_URL=" + e2b.base_url(), "GOOGLE_API_ROOT_URL=" + google.root_url(),
                    "GOOGLE_CLIENT_ID=drive-client", "GOOGLE_CLIENT_SECRET=drive-secret"});
  ASSERT_NE(serve.port(), 0) << serve.log();
  link_drive(serve.port(), runner);

  struct Phase {
    const char* name;
    std::string call;  // one outside call that streams slowly
    std::function<int()> in_flight;
    std::function<void()> end;
  };
  const Phase phases[] = {
      {"code runs",
       request_text("POST", "/api/code_interpreter/execute_code", runner,
                    json::serialize(json::object{{"code", SLOW_CODE}, {"timeout", 120}})),
       [&] { return e2b.hanging(); }, [&] { e2b.end_hangs(); }},
      {"Drive media downloads",
       request_text("POST", "/api/google_drive/download_file", runner, R"({"id": "slow"})"),
       [&] { return media->open.load(); }, [&] { media->ended = true; }},
  };
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    const Phase& phase = phases[i];
    SCOPED_TRACE(phase.name);
    std::vector<RawClient> calls;
    calls.reserve(IN_FLIGHT);
    for (int n = 0; n < IN_FLIGHT; ++n) {
      calls.emplace_back(serve.port());
      ASSERT_TRUE(calls.back().send(phase.call));
    }
    // Well within the minute the slow answers last at most, so a server that holds a thread per
    // call still holds them all while the request below waits.
    EXPECT_TRUE(eventually([&] { return phase.in_flight() == IN_FLIGHT; }, 15s))
        << phase.in_flight() << " of " << IN_FLIGHT << " outside streams open";

    RawClient probe(serve.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe.send(request_text("GET", "/api/sql/integration-exists", fresh[i])));
    const auto answer = probe.read_response(false, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << phase.name << ": a new caller's store-backed request took " << took.count()
              << " ms with " << phase.in_flight() << " outside streams open" << std::endl;
    EXPECT_LT(took, PROMPT);
    EXPECT_TRUE(answer) << "no answer within 10 s";
    if (answer) {
      EXPECT_EQ(answer->status, 200) << answer->body;
      EXPECT_EQ(json::parse(answer->body).at("data"), (json::object{{"has_integration", false}}));
    }

    phase.end();
    for (auto& call : calls) {
      const auto done = call.read_response(false, 30s);
      ASSERT_TRUE(done);
      EXPECT_EQ(done->status, 200) << done->body;
    }
  }
  EXPECT_EQ(e2b.violations(), std::vector<std::string>{});
}

}  // namespace
