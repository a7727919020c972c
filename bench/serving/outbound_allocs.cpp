// Heap allocations per outbound call: C fibers on one I/O loop (as route handlers run) each
// send N buffered POSTs through the process-wide client to an outside API at --url, after a
// warm-up round that opens the connections. Prints one tab-separated row:
//   name, fibers, calls, allocations per call.
// Usage: serving_outbound_allocs --url http://127.0.0.1:PORT/teams/spend [--fibers C] [--calls N]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http_client/client.h"
#include "tests/support/fiber_loop.h"

extern "C" std::uint64_t bench_allocations();

namespace {

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string url = option(argc, argv, "--url", "");
  const int fibers = std::atoi(option(argc, argv, "--fibers", "16").c_str());
  const int calls = std::atoi(option(argc, argv, "--calls", "200").c_str());
  if (url.empty() || fibers < 1 || calls < 1) {
    std::fprintf(stderr, "usage: serving_outbound_allocs --url URL [--fibers C] [--calls N]\n");
    return 2;
  }
  kivo::http::Request request;
  request.service = "Bench";
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Basic YmVuY2g6"}, {"Content-Type", "application/json"}};
  request.body = "{}";
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = std::chrono::seconds(30);
  long failed = 0;
  kivo::test_support::FiberLoop loop;  // one context: the connections stay open between rounds
  const auto round = [&](int per_fiber) {
    loop.run(fibers, [&](int) {
      for (int i = 0; i < per_fiber; ++i) {
        if (kivo::http::default_client().send(request).status != 200) ++failed;
      }
    });
  };
  round(2);  // connections opened, the multi of the loop's context created
  const std::uint64_t before = bench_allocations();
  round(calls);
  const std::uint64_t after = bench_allocations();
  const double total = static_cast<double>(fibers) * calls;
  std::printf("outbound call (client in fibers, one I/O loop)\t%d\t%.0f\t%.1f%s\n", fibers, total,
              static_cast<double>(after - before) / total, failed > 0 ? "\tsome calls failed" : "");
  return failed > 0 ? 1 : 0;
}
