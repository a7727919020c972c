// A GitHub route through the whole of `kivo serve` (KIVO_BIN) at 32 connections against a
// loopback GitHub answering 30 items: POST /api/github/list_releases when the plugin has it
// (else /list_project_fields with force_new, which reads GitHub on every call), with a master
// key and with a linked account: requests/s, p50, p99. Beside it, in process, the credential
// resolution of one request: the master-key test, and for a linked account the client lookup,
// the token check, the store read and the decryption: µs per resolution, and its share of the
// route's p50 (target: under 5 %); the loopback GitHub alone at the same concurrency is the
// reference row. KIVO_BENCH_SECONDS sets the length of each run (default 10).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "bench/loopback_load.h"
#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/plugin.h"
#include "kivo_server_plugins/github/router.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/integration.h"
#include "platform/web/app.h"
#include "platform/web/server.h"
#include "tests/support/common/test_plugin.h"

namespace {

using kivo::bench::CONNECTIONS;
using kivo::bench::env;
using kivo::bench::KivoServer;
using kivo::bench::load;
using kivo::bench::LoadResult;

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Sets the length of both prebuilt listings. The loopback does not look at per_page, so this
// constant alone decides how many items a response carries.
constexpr int ITEMS = 30;
// The same string has to reach three places: KIVO_WHITELISTED_KEYS in main, the in-process master
// headers, and the X-Api-Key of the "master key" row.
constexpr const char* MASTER_KEY = "bench-master-key";

// GitHub on loopback: 30 releases or 30 project fields for any listing, and the OAuth token
// exchange and user lookup of one account.
class LoopbackGithub {
 public:
  // Both bodies are serialized before the server starts and are not written afterwards, so
  // answering a listing costs one string copy and the handler needs no lock to read them.
  LoopbackGithub() : app_(std::make_shared<kivo::web::App>()) {
    // GitHub's own example release, as its REST description gives it.
    std::ifstream in(KIVO_SOURCE_DIR
                     "/tests/node/node_modules/@octokit/openapi/generated/api.github.com.json");
    // If the file cannot be opened the text stays empty, and json::parse then throws instead of
    // leaving the benchmark with an empty listing.
    std::stringstream text;
    text << in.rdbuf();
    // Held by value, not by reference, because the parsed document is a temporary that is gone at
    // the end of this statement.
    const json::object example = json::parse(text.str())
                                     .at("components")
                                     .at("examples")
                                     .at("release")
                                     .at("value")
                                     .as_object();
    json::array releases, fields;
    for (int i = 0; i < ITEMS; ++i) {
      // A fresh copy per item, with the id and tag overwritten to keep the items distinct: i = 29
      // gives id 1029 and tag v1.29.0.
      json::object release = example;
      release["id"] = 1000 + i;
      release["tag_name"] = "v1." + std::to_string(i) + ".0";
      releases.push_back(std::move(release));
      fields.push_back(json::object{{"id", 100 + i},
                                    {"node_id", "PVTF_bench" + std::to_string(i)},
                                    {"name", "Field " + std::to_string(i)},
                                    {"data_type", "text"},
                                    {"created_at", "2024-05-01T10:00:00Z"},
                                    {"updated_at", "2024-05-01T10:00:00Z"}});
    }
    releases_ = json::serialize(releases);
    fields_ = json::serialize(fields);
    // The hook returns a response for whatever path arrives, with 404 as the fallback, so the app
    // needs no routes. Listings are matched by suffix, so any owner, repository or project gets
    // the same items.
    app_->before([this](kivo::web::Request& r) -> std::optional<kivo::web::Response> {
      kivo::web::Response response;
      response.add_header("Content-Type", "application/json");
      if (r.path == "/login/oauth/access_token")
        response.body = R"({"access_token":"gho_bench","token_type":"bearer","scope":"repo"})";
      else if (r.path == "/user")
        response.body = R"({"login":"bench-user","id":7})";
      else if (r.path.ends_with("/releases"))
        response.body = releases_;
      else if (r.path.ends_with("/fields"))
        response.body = fields_;
      else
        response.status = 404;
      return response;
    });
    kivo::web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port. The real number comes from server_->port(), which
    // is why url() is meant for use after start().
    options.port = 0;
    server_ = std::make_unique<kivo::web::Server>(app_, options);
    server_->start();
  }
  // Stops serving while the members still exist, since the handler reads releases_ and fields_
  // through this.
  ~LoopbackGithub() { server_->stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::string releases_, fields_;
  std::shared_ptr<kivo::web::App> app_;
  std::unique_ptr<kivo::web::Server> server_;
};

// Headers are taken by value, so one set such as `linked` can serve several requests. Content-Type
// is appended here, and callers should not pass their own.
kivo::http::Request post(const std::string& url, kivo::http::Headers headers,
                         const std::string& body) {
  kivo::http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  r.connect_timeout = std::chrono::seconds(5);
  r.timeout = std::chrono::seconds(60);
  return r;
}

// Microseconds per call of `resolve` on one thread: the median of 5 rounds of half a second.
double micros_per_call(const std::function<void()>& resolve) {
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    long calls = 0;
    // The clock is read before each call, so that small cost is part of the result. The elapsed
    // time is read again after the loop and therefore covers a last call that overran the half
    // second. For example, 500,000 µs over 250,000 calls gives 2.0.
    while (Clock::now() - start < std::chrono::milliseconds(500)) {
      resolve();
      ++calls;
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                     static_cast<double>(calls));
  }
  std::sort(rounds.begin(), rounds.end());
  // With 5 sorted rounds this is index 2, the true middle, so one round disturbed by other work on
  // the machine does not shift the result.
  return rounds[rounds.size() / 2];
}

// Microseconds per resolution for the two kinds of credentials; main sets them against the p50 of
// the matching row.
struct Resolution {
  double master_us = 0, stored_us = 0;
};

// The plugin's resolver in process, on a host store like the one `kivo serve` uses.
Resolution resolution(const std::string& github_url) {
  // Declared first and so destroyed last, after the bundle and the plugin that are built from it.
  kivo::test_support::TestHost host;
  auto config = std::make_shared<kivo_core::ConfigService>(
      std::map<std::string, std::string>{{"GITHUB_API_KEY", "app-token"},
                                         {"GITHUB_API_URL", github_url},
                                         {"KIVO_API_URL", "http://kivo.bench"}});
  kivo_core::ServiceBundle bundle = host.bundle();
  // Has to happen before the plugin is constructed, since the plugin receives its services through
  // this bundle.
  bundle.put<kivo_core::ConfigService>(config);
  kivo::github::GithubApiPlugin plugin(bundle);
  kivo_core::ThirdPartyIntegrationAuth record;
  // The client and user must be those of host.caller, whose key and token the `stored` headers
  // carry; otherwise the lookup would not lead to this record.
  record.client_id = host.caller.client_id;
  record.user_id = host.caller.user_id;
  record.connector = "github";
  record.user_identifier = "bench-user";
  record.auth_string = "gho_bench";
  record.auth_scopes = {"repo"};
  host.store.third_party_integration_service->create_integration(record);

  kivo::handler::ExposedDefaultHeaders master;
  // A key without an Authorization header. main puts the same key in KIVO_WHITELISTED_KEYS before
  // it calls this function.
  master.x_api_key = MASTER_KEY;
  kivo::handler::ExposedDefaultHeaders stored;
  stored.x_api_key = host.caller.api_key;
  stored.authorization = "Bearer " + host.caller.token;
  // Checked once before timing: the token must be the one from the record, not the configured
  // "app-token", or the loop below would time a different path from the one it reports.
  if (plugin.routes->_get_auth_scheme(stored)->get_token() != "gho_bench")
    throw std::runtime_error("the stored integration did not resolve");
  Resolution out;
  out.master_us = micros_per_call([&] { plugin.routes->_get_auth_scheme(master); });
  out.stored_us = micros_per_call([&] { plugin.routes->_get_auth_scheme(stored); });
  return out;
}

std::string param(const std::string& url, const std::string& key) {
  // params() yields percent-decoded values, so the caller gets plain text that can be appended to
  // another URL and encoded again. The first match wins, and an absent key gives an empty string.
  auto parsed = boost::urls::parse_uri_reference(url);
  for (const auto& p : parsed->params())
    if (p.key == key) return p.value;
  return {};
}

}  // namespace

int main() {
  const std::string bin = env("KIVO_BIN");
  // Exits with 0, so a run without the binary counts as skipped and not as failed.
  if (bin.empty()) {
    std::printf("bench_github_route: skipped (needs KIVO_BIN)\n");
    return 0;
  }
  // Applies to each of the three load runs. With the default of 10 they take about 30 s, on top of
  // about 5 s for the two in-process timings (2 x 5 rounds x 0.5 s).
  const std::chrono::seconds length(std::stoi(env("KIVO_BENCH_SECONDS", "10")));
  std::random_device random;
  const auto dir =
      std::filesystem::temp_directory_path() / ("kivo-bench-github-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  // Created before the environment is set, because the GitHub URLs below contain its port. It also
  // sits outside the try block, so it outlives the KivoServer that calls it.
  LoopbackGithub github;
  ::setenv("KIVO_DATA_DIR", (dir / "var").c_str(), 1);
  ::setenv("KIVO_LOG_LEVEL", "info", 1);
  ::setenv("KIVO_WHITELISTED_KEYS", MASTER_KEY, 1);
  ::setenv("KIVO_API_URL", "http://kivo.bench", 1);
  ::setenv("KIVO_BROKER_URL", "", 1);
  ::setenv("GITHUB_API_URL", github.url().c_str(), 1);
  ::setenv("GITHUB_WEB_URL", github.url().c_str(), 1);
  ::setenv("GITHUB_GRAPHQL_URL", (github.url() + "/graphql").c_str(), 1);
  ::setenv("GITHUB_CLIENT_ID", "bench-client", 1);
  ::setenv("GITHUB_CLIENT_SECRET", "bench-secret", 1);
  ::setenv("GITHUB_API_KEY", "app-token", 1);
  ::unsetenv("KIVO_DATABASE_URL");

  // Failures are recorded here instead of returning at once, so the directory is removed on both
  // paths.
  int status = 0;
  try {
    // Runs before KivoServer exists, so the timing loops do not share the processor with it.
    const Resolution resolved = resolution(github.url());
    KivoServer server(bin, dir);
    // The order matters: the client's key is an argument for creating the user, and key and user
    // id together are needed for the token.
    const std::string key = server.admin("create-client --name bench");
    const std::string user =
        server.admin("create-user --api-key " + key + " --identifier bench@example.com");
    const std::string token = server.admin("create-token --api-key " + key + " --user-id " + user);
    const kivo::http::Headers linked = {{"X-Api-Key", key}, {"Authorization", "Bearer " + token}};

    // Link the account: authorize, then GitHub's redirect back with a code.
    auto& client = kivo::http::default_client();
    const auto started =
        client.send(post(server.url() + "/api/github/integrations", linked,
                         R"({"auth_type": "oauth2", "callback_url": "https://app.bench/x"})"));
    if (started.status != 200) throw std::runtime_error("authorize failed: " + started.body);
    // The address a browser would be sent to. The benchmark does not open it; it takes the state
    // from it and plays GitHub's redirect itself.
    const std::string authorize_url(json::parse(started.body).at("data").at("url").as_string());
    boost::urls::url back(server.url() + "/connectors/github/success-authorize-callback");
    // Any code will do, because the loopback answers each token exchange with the same token. The
    // state, by contrast, has to be the one issued by the authorize call above.
    back.params().append({"code", "bench-code"});
    back.params().append({"state", param(authorize_url, "state")});
    kivo::http::Request callback;
    callback.url = std::string(back.buffer());
    callback.follow_redirects = false;
    callback.connect_timeout = std::chrono::seconds(5);
    callback.timeout = std::chrono::seconds(60);
    const auto landed = client.send(callback);
    if (landed.status != 307) throw std::runtime_error("linking failed: " + landed.body);

    // The release listing when the plugin serves it, else the project fields.
    std::string path = "/api/github/list_releases";
    std::string body = R"({"owner": "acme", "repo": "web"})";
    // A 404 is taken to mean that the route does not exist. Any other status keeps the release
    // listing, and the request after this block then decides whether it works.
    if (client.send(post(server.url() + path, linked, body)).status == 404) {
      path = "/api/github/list_project_fields";
      body = R"({"organization": "acme", "project_number": 3, "force_new": true})";
    }
    // One request must succeed before the load starts, so a broken setup ends with its error body
    // instead of a table full of errors.
    const auto first = client.send(post(server.url() + path, linked, body));
    if (first.status != 200) throw std::runtime_error(path + " failed: " + first.body);

    std::printf("%s through kivo serve, %d connections, %d items, %lld s per run\n", path.c_str(),
                CONNECTIONS, ITEMS, static_cast<long long>(length.count()));
    std::printf("%-18s %10s %9s %9s %7s | %16s %s\n", "credentials", "req/s", "p50 ms", "p99 ms",
                "errors", "resolution us", "share of p50");
    const struct {
      const char* name;
      kivo::http::Headers headers;
      double resolution_us;
    } rows[] = {{"master key", {{"X-Api-Key", MASTER_KEY}}, resolved.master_us},
                {"linked account", linked, resolved.stored_us}};
    for (const auto& row : rows) {
      // Each call of the outer lambda builds a client and a request of its own. The shared_ptr
      // lets copies of the inner lambda keep using that same client. Any status but 200 makes the
      // inner lambda return false.
      const LoadResult r = load(length, [&] {
        auto own = std::make_shared<kivo::http::Client>();
        const auto request = post(server.url() + path, row.headers, body);
        return [own, request] { return own->send(request).status == 200; };
      });
      // p50 is in milliseconds and the resolution in microseconds, hence the factor 1000: 20 µs
      // against a p50 of 4 ms is 100 x 20 / 4000 = 0.50 %. A p50 of zero prints 0 instead of
      // dividing by it.
      std::printf("%-18s %10.0f %9.2f %9.2f %7ld | %16.1f %10.2f %%\n", row.name, r.per_second,
                  r.p50_ms, r.p99_ms, r.errors, row.resolution_us,
                  r.p50_ms > 0 ? 100.0 * row.resolution_us / (r.p50_ms * 1000.0) : 0.0);
    }
    // Reference: the loopback GitHub alone, at the same concurrency.
    const std::string github_path = path.ends_with("list_releases")
                                        ? "/repos/acme/web/releases?per_page=30&page=1"
                                        : "/orgs/acme/projectsV2/3/fields?per_page=30";
    // github_path follows the route chosen above, so the loopback serves the same kind of listing
    // here as it does behind kivo serve. The row has no resolution columns because no credentials
    // are resolved.
    const LoadResult bare = load(length, [&] {
      auto own = std::make_shared<kivo::http::Client>();
      kivo::http::Request request;
      request.url = github.url() + github_path;
      request.connect_timeout = std::chrono::seconds(5);
      request.timeout = std::chrono::seconds(60);
      return [own, request] { return own->send(request).status == 200; };
    });
    std::printf("%-18s %10.0f %9.2f %9.2f %7ld |\n", "GitHub alone (ref)", bare.per_second,
                bare.p50_ms, bare.p99_ms, bare.errors);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_github_route: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  // The server was destroyed at the end of the try block, so it no longer uses the directory. The
  // error_code overload does not throw on a filesystem error, and a failed removal leaves the exit
  // status as it is.
  std::filesystem::remove_all(dir, ec);
  return status;
}
