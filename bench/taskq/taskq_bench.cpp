// Task queue through Redis: throughput of trivial tasks with four worker processes (sent one by
// one from 1, 4 or 8 threads, or as one group), and the round trip of one task against an inline
// run: the difference is what queueing adds. Needs KIVO_BENCH_REDIS_URL or KIVO_TEST_REDIS_URL.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/kivo_core/config.h"
#include "platform/taskq/executor.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_queue.h"
#include "platform/taskq/worker.h"

namespace tq = kivo::taskq;

namespace {

// Used twice: as the worker's concurrency and as the number of ping answers main() waits for
// before measuring.
constexpr int WORKERS = 4;
// Divides evenly among 1, 4 and 8 producers (2000, 500 and 250 tasks each), so every variant sends
// the full batch.
constexpr int BATCH = 2000;

std::string g_url;
std::string g_prefix;
std::unique_ptr<tq::RedisTaskQueue> g_queue;

// Has to run before the fork, so that the worker process inherits the same registration as this
// one.
void register_tasks() {
  tq::register_task(
      {.name = "bench.noop"},
      [](tq::TaskContext&, const boost::json::array& args, const boost::json::object&) -> tq::Json {
        return args.empty() ? tq::Json(nullptr) : args[0];
      });
}

// Each producer queues its whole share before it waits for the first result, so the queue fills up
// and the time covers sending, running and collecting. Starting and joining the threads is timed
// too.
void BM_TaskqThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        std::vector<tq::AsyncResult> results;
        results.reserve(BATCH / producers);
        for (int i = 0; i < BATCH / producers; ++i)
          results.push_back(g_queue->send(tq::Signature{"bench.noop", boost::json::array{i}, {}}));
        for (auto& r : results) r.get(std::chrono::seconds(60));
      });
    }
    for (auto& t : threads) t.join();
  }
  // Multiplies the rounded share back instead of using BATCH, so that only tasks really sent are
  // counted: 3 producers would send 666 each, 1998 in all.
  state.SetItemsProcessed(state.iterations() * (BATCH / producers) * producers);
}
BENCHMARK(BM_TaskqThroughput)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tasks queued as one group (one round trip to queue them all, as chords are queued).
void BM_TaskqGroupThroughput(benchmark::State& state) {
  // Built once outside the timed loop, so the figures leave out making the 2000 signatures.
  std::vector<tq::Signature> signatures;
  for (int i = 0; i < BATCH; ++i)
    signatures.push_back(tq::Signature{"bench.noop", boost::json::array{i}, {}});
  for (auto _ : state)
    benchmark::DoNotOptimize(g_queue->group(signatures).get(std::chrono::seconds(60)));
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_TaskqGroupThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only one task is in flight at a time, so this measures latency, not throughput. Wall time is
// used because the work happens in other processes, whose CPU time this thread's clock would miss.
void BM_TaskqRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto result = g_queue->send(tq::Signature{"bench.noop", boost::json::array{1}, {}});
    benchmark::DoNotOptimize(result.get());
  }
}
BENCHMARK(BM_TaskqRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TaskqInlineApply(benchmark::State& state) {
  for (auto _ : state) {
    auto result = g_queue->apply(tq::Signature{"bench.noop", boost::json::array{1}, {}});
    benchmark::DoNotOptimize(result.get());
  }
}
BENCHMARK(BM_TaskqInlineApply)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("KIVO_BENCH_REDIS_URL");
  if (!url) url = std::getenv("KIVO_TEST_REDIS_URL");
  if (!url) {
    std::fprintf(stderr,
                 "bench_taskq: set KIVO_BENCH_REDIS_URL (or KIVO_TEST_REDIS_URL); skipped\n");
    return 0;
  }
  g_url = url;
  // A new id for each run keeps its keys apart from those of other runs on the same Redis. It is
  // set before the fork because both processes must use the same prefix.
  g_prefix = "kivo:bench:" + tq::detail::new_task_id();
  register_tasks();
  spdlog::set_level(spdlog::level::warn);  // no per-task log lines in the figures

  const pid_t worker = fork();
  if (worker == 0) {
    tq::RedisQueueOptions broker;
    broker.url = g_url;
    broker.prefix = g_prefix;
    tq::WorkerOptions options;
    options.concurrency = WORKERS;
    // _exit skips the exit handlers and static destructors copied from the parent, which belong to
    // the parent's run.
    _exit(tq::run_worker(broker, options, [] { return tq::TaskServices{}; }));
  }
  tq::RedisQueueOptions options;
  options.url = g_url;
  options.prefix = g_prefix;
  // Created only after the fork, so the child inherits no client object or connection from it.
  g_queue = std::make_unique<tq::RedisTaskQueue>(options, tq::TaskServices{});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Without this wait the first benchmark would also time the start of the workers.
  while (g_queue->ping(std::chrono::seconds(3)).size() < WORKERS) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "bench_taskq: workers did not start\n");
      kill(worker, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The client goes first, while the workers still run; then the worker is asked to stop and is
  // reaped.
  g_queue.reset();
  kill(worker, SIGTERM);
  int status = 0;
  waitpid(worker, &status, 0);
  return 0;
}
