// Closed-loop load on keep-alive connections: each connection sends a request, waits for the
// answer (at most --timeout seconds, then it counts a time-out and reconnects) and sends the
// next, until --seconds have passed. Unlike wrk, a time-out is counted once per request and a
// late answer's latency still counts, so a queue in the server shows in p50/p99; requests
// still unanswered when the time is up are reported apart.
//
// One request:  load_client --port N --connections C --seconds S [--timeout T] [--warmup W]
//                           [--method GET|POST] [--target /path] [--header "Name: value"]...
//                           [--body TEXT] [--expect STATUS]
// --warmup W: the same load runs W seconds before the S measured ones; requests begun in them
// count only as errors (if they fail) and in the note's cold-start figure: the latency of
// each connection's first answer.
// Soak mix:     BENCH_KEY=<client key> BENCH_TOKEN=<token> load_client --soak --port N ...
//   cycles through HTTP and MCP calls and intended refusals (bad keys, malformed bodies).
//
// Prints tab-separated rows: name, connections, answered, req/s, p50 ms, p99 ms, errors, note.
// The note also gives the time from the start to the first 1,000 expected answers.
// An error is an answer other than the expected one (2xx for one request, the intended status
// and body for the mix), a time-out or a failed connection; intended refusals are not errors.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t ANSWER_LIMIT = 512u << 20;

struct Kind {
  std::string name;
  http::verb method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::set<unsigned> expect;  // empty: any 2xx
  std::string must_contain;   // in the answer body, when the status is the expected one
  bool refusal = false;
  int weight = 1;
};

struct Plan {
  std::vector<Kind> kinds;
  std::vector<std::size_t> cycle;  // kinds by weight, interleaved
  tcp::endpoint endpoint;
  std::chrono::seconds timeout{10};
  Clock::time_point start;
  Clock::time_point measure_from;     // requests begun earlier are the warm-up
  mutable std::atomic<long> good{0};  // expected answers since the start, warm-up included
  mutable std::atomic<long> first_thousand_us{-1};
};
constexpr long FIRST_ANSWERS = 1000;

struct Stats {
  std::vector<long> answered, refused;
  std::vector<std::vector<std::uint32_t>> micros;
  std::map<std::string, long> errors;
  std::optional<std::uint32_t> first;  // micros of the connection's first answer
  bool waiting = false;                // a request is out when the time is up
  explicit Stats(std::size_t kinds) : answered(kinds), refused(kinds), micros(kinds) {}
};

std::vector<Kind> soak_mix(const std::string& key, const std::string& token) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"check_user_has_sql_integration","arguments":{}}})";
  const std::string bearer = "Bearer " + token;
  const std::pair<std::string, std::string> mcp_accept{"Accept",
                                                       "application/json, text/event-stream"};
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const std::pair<std::string, std::string> http_key{"X-Api-Key", key};
  const std::pair<std::string, std::string> mcp_key{"X-Api-Key", key + ":" + token};
  const std::pair<std::string, std::string> bad_key{"X-Api-Key", "bench-wrong-key"};
  const std::pair<std::string, std::string> auth{"Authorization", bearer};
  using V = http::verb;
  return {
      {"integration-exists",
       V::get,
       "/api/sql/integration-exists",
       "",
       {http_key, auth},
       {200},
       "has_integration",
       false,
       6},
      {"cursor team spend",
       V::post,
       "/api/cursor_analytics/get_team_spend",
       "{}",
       {http_key, auth, json},
       {200},
       "team_member_spend",
       false,
       6},
      {"MCP tools/list",
       V::post,
       "/sql/mcp",
       list,
       {mcp_key, json, mcp_accept},
       {200},
       "\"tools\"",
       false,
       4},
      {"MCP tools/call",
       V::post,
       "/sql/mcp",
       call,
       {mcp_key, json, mcp_accept},
       {200},
       R"("isError":false)",
       false,
       4},
      {"refused: bad key",
       V::get,
       "/api/sql/integration-exists",
       "",
       {bad_key, auth},
       {401},
       "",
       true,
       1},
      {"refused: malformed body",
       V::post,
       "/api/cursor_analytics/get_team_spend",
       R"({"page": )",
       {http_key, auth, json},
       {400, 422},
       "",
       true,
       1},
      // The MCP path answers a refused key as a tool error.
      {"refused: MCP bad key",
       V::post,
       "/sql/mcp",
       call,
       {bad_key, json, mcp_accept},
       {200},
       R"("isError":true)",
       true,
       1},
      {"refused: MCP malformed",
       V::post,
       "/sql/mcp",
       R"({"jsonrpc":"2.0","id":)",
       {mcp_key, json, mcp_accept},
       {400},
       "",
       true,
       1},
  };
}

std::vector<std::size_t> interleave(const std::vector<Kind>& kinds) {
  std::vector<std::size_t> cycle;
  int rounds = 0;
  for (const auto& k : kinds) rounds = std::max(rounds, k.weight);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (round < kinds[i].weight) cycle.push_back(i);
    }
  }
  return cycle;
}

http::request<http::string_body> build(const Kind& kind) {
  http::request<http::string_body> req(kind.method, kind.target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : kind.headers) req.set(name, value);
  req.body() = kind.body;
  req.keep_alive(true);
  req.prepare_payload();
  return req;
}

asio::awaitable<void> connection(std::size_t index, const Plan& plan, Stats& stats) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::vector<http::request<http::string_body>> requests;
  for (const auto& k : plan.kinds) requests.push_back(build(k));
  std::size_t step = index * 7;  // connections start at different places in the cycle
  auto fail = [&](std::size_t kind, const std::string& what) {
    ++stats.errors[plan.kinds[kind].name + ": " + what];
    stats.waiting = false;
    stream.reset();
    buffer.clear();
  };
  for (;;) {
    const std::size_t kind = plan.cycle[step++ % plan.cycle.size()];
    const Kind& k = plan.kinds[kind];
    stats.waiting = true;
    const auto start = Clock::now();
    if (!stream) {
      stream.emplace(executor);
      stream->expires_after(plan.timeout);
      auto [ec] =
          co_await stream->async_connect(plan.endpoint, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        fail(kind, "connect: " + ec.message());
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      beast::error_code ignored;
      stream->socket().set_option(tcp::no_delay(true), ignored);
    }
    stream->expires_after(plan.timeout);
    auto [wec, written] =
        co_await http::async_write(*stream, requests[kind], asio::as_tuple(asio::use_awaitable));
    if (wec) {
      fail(kind, "write: " + wec.message());
      continue;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(ANSWER_LIMIT);
    auto [rec, got] =
        co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      fail(kind, rec == beast::error::timeout ? "no answer within the time-out"
                                              : "read: " + rec.message());
      continue;
    }
    stats.waiting = false;
    const auto& res = parser.get();
    const auto micros = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    if (!stats.first) stats.first = micros;
    const bool measured = start >= plan.measure_from;
    if (measured) {
      ++stats.answered[kind];
      stats.micros[kind].push_back(micros);
    }
    const unsigned status = res.result_int();
    const bool status_ok = k.expect.empty() ? status / 100 == 2 : k.expect.contains(status);
    if (!status_ok) {
      ++stats.errors[k.name + ": status " + std::to_string(status)];
    } else if (!k.must_contain.empty() && res.body().find(k.must_contain) == std::string::npos) {
      ++stats.errors[k.name + ": unexpected answer"];
    } else {
      if (k.refusal && measured) ++stats.refused[kind];
      if (plan.good.fetch_add(1) + 1 == FIRST_ANSWERS) {
        plan.first_thousand_us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - plan.start)
                .count();
      }
    }
    if (!res.keep_alive()) {
      stream.reset();
      buffer.clear();
    }
  }
}

// "-" when nothing was answered.
std::string percentile_ms(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return "-";
  const auto n = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v[n] / 1000.0);
  return text;
}

std::string text_option(int argc, char** argv, const std::string& name,
                        const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

int option(int argc, char** argv, const std::string& name, int fallback) {
  return std::atoi(text_option(argc, argv, name, std::to_string(fallback)).c_str());
}

bool flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

Kind one_request(int argc, char** argv) {
  Kind k;
  k.method = http::string_to_verb(text_option(argc, argv, "--method", "GET"));
  k.target = text_option(argc, argv, "--target", "/");
  k.name = k.target;
  k.body = text_option(argc, argv, "--body", "");
  if (const int status = option(argc, argv, "--expect", 0); status != 0)
    k.expect = {static_cast<unsigned>(status)};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--header") continue;
    const std::string h = argv[i + 1];
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    const auto value = h.find_first_not_of(' ', colon + 1);
    k.headers.emplace_back(h.substr(0, colon), value == std::string::npos ? "" : h.substr(value));
  }
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = option(argc, argv, "--port", 0);
  const int connections = std::max(1, option(argc, argv, "--connections", 64));
  const int seconds = std::max(1, option(argc, argv, "--seconds", 10));
  const int warmup = std::max(0, option(argc, argv, "--warmup", 0));
  const int threads = std::max(1, option(argc, argv, "--threads", 2));
  const bool soak = flag(argc, argv, "--soak");
  Plan plan;
  plan.timeout = std::chrono::seconds(std::max(1, option(argc, argv, "--timeout", 10)));
  if (soak) {
    const char* key = std::getenv("BENCH_KEY");
    const char* token = std::getenv("BENCH_TOKEN");
    if (!key || !token) {
      std::cerr << "load_client: --soak needs BENCH_KEY and BENCH_TOKEN\n";
      return 2;
    }
    plan.kinds = soak_mix(key, token);
  } else {
    plan.kinds = {one_request(argc, argv)};
  }
  if (port <= 0) {
    std::cerr << "load_client: --port is required\n";
    return 2;
  }
  plan.cycle = interleave(plan.kinds);
  plan.endpoint =
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

  plan.start = Clock::now();
  plan.measure_from = plan.start + std::chrono::seconds(warmup);
  asio::io_context io(threads);
  std::vector<Stats> per_connection(static_cast<std::size_t>(connections),
                                    Stats(plan.kinds.size()));
  for (std::size_t i = 0; i < per_connection.size(); ++i) {
    // A strand per connection: its stream's time-out and I/O never run at once on two threads.
    asio::co_spawn(asio::make_strand(io), connection(i, plan, per_connection[i]), asio::detached);
  }
  // At the end the loops are stopped where they are; what is out by then is reported apart.
  asio::steady_timer end(io, plan.measure_from + std::chrono::seconds(seconds));
  end.async_wait([&io](const boost::system::error_code&) { io.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();

  Stats all(plan.kinds.size());
  long unanswered = 0;
  std::vector<std::uint32_t> firsts;
  for (auto& s : per_connection) {
    if (s.first) firsts.push_back(*s.first);
    for (std::size_t k = 0; k < plan.kinds.size(); ++k) {
      all.answered[k] += s.answered[k];
      all.refused[k] += s.refused[k];
      all.micros[k].insert(all.micros[k].end(), s.micros[k].begin(), s.micros[k].end());
    }
    for (const auto& [what, n] : s.errors) all.errors[what] += n;
    if (s.waiting) ++unanswered;
  }
  const auto errors_of = [&](const std::string& prefix) {
    long n = 0;
    std::string list;
    for (const auto& [what, count] : all.errors) {
      if (!what.starts_with(prefix)) continue;
      n += count;
      list +=
          (list.empty() ? "" : "; ") + what.substr(prefix.size()) + " x" + std::to_string(count);
    }
    return std::pair{n, list};
  };
  long total = 0, refused = 0;
  std::vector<std::uint32_t> every;
  for (std::size_t k = 0; k < plan.kinds.size(); ++k) {
    total += all.answered[k];
    refused += all.refused[k];
    every.insert(every.end(), all.micros[k].begin(), all.micros[k].end());
    if (!soak) continue;
    const auto [n, list] = errors_of(plan.kinds[k].name + ": ");
    std::string note =
        plan.kinds[k].refusal ? std::to_string(all.refused[k]) + " refused as intended" : "";
    if (!list.empty()) note += (note.empty() ? "" : "; ") + list;
    std::printf("soak: %s\t%d\t%ld\t%.0f\t%s\t%s\t%ld\t%s\n", plan.kinds[k].name.c_str(),
                connections, all.answered[k], all.answered[k] / static_cast<double>(seconds),
                percentile_ms(all.micros[k], 0.5).c_str(),
                percentile_ms(all.micros[k], 0.99).c_str(), n, note.c_str());
  }
  const auto [n, list] = errors_of(soak ? "" : plan.kinds[0].name + ": ");
  std::string note;
  if (soak) note = std::to_string(refused) + " refused as intended; ";
  note += list.empty() ? "no errors" : list;
  if (unanswered > 0) note += "; " + std::to_string(unanswered) + " still unanswered at the end";
  if (const long us = plan.first_thousand_us; us >= 0) {
    char text[64];
    std::snprintf(text, sizeof text, "; first %ld answers in %.0f ms", FIRST_ANSWERS, us / 1000.0);
    note += text;
  }
  if (warmup > 0)
    note += "; after a " + std::to_string(warmup) + " s warm-up (first answers from cold: p50 " +
            percentile_ms(firsts, 0.5) + ", p99 " + percentile_ms(firsts, 0.99) + " ms)";
  std::printf("%s\t%d\t%ld\t%.0f\t%s\t%s\t%ld\t%s\n",
              soak ? "soak: all kinds" : plan.kinds[0].name.c_str(), connections, total,
              total / static_cast<double>(seconds), percentile_ms(every, 0.5).c_str(),
              percentile_ms(every, 0.99).c_str(), n, note.c_str());
  return 0;
}
