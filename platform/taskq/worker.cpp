#include "platform/taskq/worker.h"
#include "platform/log/logger.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/fiber/run.h"
#include "platform/taskq/broker.h"
#include "platform/taskq/executor.h"

namespace kivo::taskq {

namespace {

using detail::Entry;
using detail::Message;
using detail::RedisConnection;
using detail::RedisReply;

constexpr int BLOCK_MS = 1000;           // longest wait for a message before checking for stop
constexpr long long MAX_DELIVERIES = 5;  // a message that lost its worker this often fails
constexpr long long CLAIM_MIN_IDLE_MS = 1000;
// Pending messages idle longer than this are claimed even from a live worker.
constexpr long long VISIBILITY_TIMEOUT_MS = 3600 * 1000;
constexpr int SUPERVISOR_TICK_MS = 20;

// Failures in a row (the broker out of reach): logged when they begin, once a minute while they
// last, and when they end.
struct Outage {
  long long failures = 0;
  std::chrono::steady_clock::time_point logged;
  bool log_failure() {  // true: log this one
    const auto now = std::chrono::steady_clock::now();
    if (failures++ > 0 && now - logged < std::chrono::minutes(1)) return false;
    logged = now;
    return true;
  }
  long long end() { return std::exchange(failures, 0); }  // the failures there were
};

volatile sig_atomic_t g_stop = 0;  // the signal that asked for the stop
extern "C" void on_stop_signal(int number) { g_stop = number; }

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo.taskq.worker");
  return instance;
}

long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Shared between a worker process and the supervisor: the running task, for the hard limit.
struct Slot {
  std::atomic<long long> deadline_ms;  // monotonic; 0 while idle
  std::atomic<int> pid;
  double limit;
  char queue[200];
  char entry_id[64];
};

// The blocking read must end before its command time-out.
detail::RedisEndpoint endpoint_of(const RedisQueueOptions& options) {
  return {kivo::redis::parse_url(options.url), options.connect_timeout,
          std::max(options.command_timeout, std::chrono::milliseconds(BLOCK_MS + 4000))};
}

TaskOutcome failure(TaskError error) { return TaskOutcome{false, nullptr, std::move(error)}; }

// The message of a stream entry of `queue`; an entry deleted while pending or with a malformed
// message is only acknowledged.
std::optional<Message> entry_message(RedisConnection& connection, const detail::Keys& keys,
                                     const std::string& queue, const Entry& entry) {
  if (entry.body) {
    try {
      Message message = Message::decode(*entry.body);
      message.queue = queue;
      return message;
    } catch (const std::invalid_argument&) {
      logger()->error("Dropping a malformed task message {}", entry.entry_id);
    }
  }
  detail::ack(connection, keys, queue, entry.entry_id);
  return std::nullopt;
}

// Records the run of a stream entry of `queue` as failed with `error`.
void fail_entry(RedisConnection& connection, const detail::Keys& keys, const std::string& queue,
                const Entry& entry, TaskError error, long long ttl_seconds) {
  const auto message = entry_message(connection, keys, queue, entry);
  if (!message) return;
  logger()->error("Task {}[{}] failed: {}", message->task, message->id, error.message);
  connection.eval(
      detail::finish_call(keys, *message, entry.entry_id, failure(std::move(error)), ttl_seconds));
}

// host:pid:random, a name no other worker process has.
std::string consumer_name() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "worker");
  return std::string(host) + ":" + std::to_string(getpid()) + ":" +
         detail::new_task_id().substr(0, 8);
}

// The runs of a worker process that end after their bodies returned: which entries they hold,
// and the writes that end those that have ended, sent with the next read.
class DeferredRuns {
 public:
  struct Run {
    std::string entry_id;
    bool open = true;  // guarded by the owner's mutex
  };
  std::shared_ptr<Run> start(const std::string& entry_id) {
    auto run = std::make_shared<Run>(Run{entry_id});
    std::lock_guard lock(mutex_);
    running_.insert(entry_id);
    return run;
  }
  // False when the run had ended already, or was dropped.
  bool end(Run& run, const detail::ScriptCall& ending) {
    std::lock_guard lock(mutex_);
    if (!std::exchange(run.open, false)) return false;
    running_.erase(run.entry_id);
    endings_.push_back(ending);
    return true;
  }
  void drop(Run& run) {
    std::lock_guard lock(mutex_);
    if (std::exchange(run.open, false)) running_.erase(run.entry_id);
  }
  bool running(const std::string& entry_id) {
    std::lock_guard lock(mutex_);
    return running_.contains(entry_id);
  }
  std::vector<detail::ScriptCall> take_endings() {
    std::lock_guard lock(mutex_);
    return std::exchange(endings_, {});
  }
  void put_back(std::vector<detail::ScriptCall> endings) {
    std::lock_guard lock(mutex_);
    endings_.insert(endings_.begin(), std::make_move_iterator(endings.begin()),
                    std::make_move_iterator(endings.end()));
  }

 private:
  std::mutex mutex_;
  std::set<std::string> running_;            // guarded by mutex_
  std::vector<detail::ScriptCall> endings_;  // guarded by mutex_
};

// One worker process: takes one message at a time; a run that defers its end (TaskContext::defer)
// leaves room for the next message at once.
class WorkerProcess {
 public:
  WorkerProcess(const RedisQueueOptions& broker, const WorkerOptions& options,
                std::vector<std::string> queues, TaskServices services, TaskRegistry& registry,
                Slot& slot)
      : broker_(broker),
        options_(options),
        queues_(std::move(queues)),
        services_(std::move(services)),
        registry_(registry),
        slot_(slot),
        keys_(broker.prefix),
        endpoint_(endpoint_of(broker)),
        consumer_(consumer_name()) {}

  int run() {
    std::unique_ptr<RedisConnection> connection;
    try {
      connection = connect();
      detail::heartbeat(*connection, keys_, consumer_);
    } catch (const std::exception& e) {
      logger()->error("Worker cannot start: {}", e.what());
      return 1;
    }
    // Tasks that send tasks or probe for workers find the queue this process runs with.
    set_current_queue(
        std::make_shared<RedisTaskQueue>(broker_, services_, options_.defaults, registry_));
    logger()->info("Worker {} ready", consumer_);
    // On a thread of its own: a task may hold this one for long, the heartbeats go on.
    std::thread maintenance([this] { kivo::fiber::run([this] { maintenance_loop(); }); });
    // From ">" new messages, waiting up to BLOCK_MS for one; from an entry id those given to
    // this consumer and not acknowledged, after that id in each stream.
    const auto read_from = [this](const std::vector<std::string>& ids) {
      std::vector<std::string> read{"XREADGROUP", "GROUP", detail::GROUP, consumer_,
                                    "COUNT",      "1",     "BLOCK",       std::to_string(BLOCK_MS),
                                    "STREAMS"};
      for (const auto& queue : queues_) read.push_back(keys_.stream(queue));
      read.insert(read.end(), ids.begin(), ids.end());
      return read;
    };
    const auto read_new = read_from(std::vector<std::string>(queues_.size(), ">"));
    // Where the reading of pending entries has got to in each stream: entries whose runs were
    // deferred stay pending while they run, and are passed over.
    const std::vector<std::string> pending_start(queues_.size(), "0");
    std::vector<std::string> pending_after = pending_start;
    // The write that ends a run goes out with the next read: one round trip per task.
    std::optional<detail::ScriptCall> ending;
    Outage outage;
    while (!g_stop) {
      std::vector<detail::ScriptCall> later;  // deferred runs that ended meanwhile
      try {
        if (!connection) {
          connection = connect();
          if (const long long failures = outage.end())
            logger()->info("Worker {} has its broker connection again after {} failed attempt(s)",
                           consumer_, failures);
        }
        const bool pending = claimed_.exchange(false);
        later = deferred_->take_endings();
        std::vector<std::vector<std::string>> commands;
        for (const auto& call : later) commands.push_back(call.evalsha());
        if (ending) commands.push_back(ending->evalsha());
        commands.push_back(pending ? read_from(pending_after) : read_new);
        auto replies = connection->pipeline(commands);
        for (std::size_t i = 0; i < later.size(); ++i) connection->eval_reply(later[i], replies[i]);
        later.clear();
        if (ending)
          connection->eval_reply(*std::exchange(ending, std::nullopt), replies[replies.size() - 2]);
        if (replies.back().type == RedisReply::Type::error)
          throw detail::RedisError("Redis XREADGROUP failed: " + replies.back().str);
        const auto entries = detail::parse_read_reply(replies.back());
        if (pending && !entries.empty()) claimed_ = true;  // until none is left
        if (pending && entries.empty()) pending_after = pending_start;
        // One entry per queue at most; all but the last end at once.
        for (const auto& entry : entries) {
          if (pending) {
            pending_after[queue_index(entry.stream)] = entry.entry_id;
            if (deferred_->running(entry.entry_id)) continue;
          }
          if (ending) connection->eval(*std::exchange(ending, std::nullopt));
          ending = process(*connection, entry, pending);
        }
      } catch (const std::exception& e) {
        if (outage.log_failure())
          logger()->error("Worker {} lost its broker connection: {}", consumer_, e.what());
        // A run whose ending was not written is still pending here: read it again once back.
        // The endings of deferred runs are kept for the next attempt.
        deferred_->put_back(std::move(later));
        ending.reset();
        claimed_ = true;
        pending_after = pending_start;
        connection.reset();
        for (int i = 0; i < 20 && !g_stop; ++i)  // a second before the next attempt
          kivo::fiber::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (options_.on_stop) {
      try {
        options_.on_stop();
      } catch (const std::exception& e) {
        logger()->error("Worker {} failed to stop its background work: {}", consumer_, e.what());
      }
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    maintenance.join();
    try {
      if (!connection) connection = std::make_unique<RedisConnection>(endpoint_);
      if (ending) connection->eval(*ending);
      // Deferred runs that ended by now; those still running stay pending for another worker.
      for (const auto& call : deferred_->take_endings()) connection->eval(call);
      connection->checked({"ZREM", keys_.workers(), consumer_});  // off the live workers' list
      // Entries still pending here (claimed for this worker after it stopped reading) stay for
      // the other workers, which see no heartbeat and take them over.
      for (const auto& queue : queues_)
        detail::drop_consumer(*connection, keys_.stream(queue), consumer_);
    } catch (const std::exception& e) {
      logger()->warn("Worker {} could not sign off: {}", consumer_, e.what());
    }
    logger()->info("Worker {} stopped", consumer_);
    return 0;
  }

 private:
  // A new connection; the groups are made again in case Redis lost them (a restart without
  // persistence).
  std::unique_ptr<RedisConnection> connect() {
    auto connection = std::make_unique<RedisConnection>(endpoint_);
    for (const auto& queue : queues_) detail::ensure_group(*connection, keys_.stream(queue));
    return connection;
  }

  // The index in queues_ of the queue whose stream is `stream` (the read names no other).
  std::size_t queue_index(const std::string& stream) const {
    for (std::size_t i = 0; i < queues_.size(); ++i)
      if (keys_.stream(queues_[i]) == stream) return i;
    return 0;
  }

  // Runs one entry; answers the write that records its end, for the caller to send.
  std::optional<detail::ScriptCall> process(RedisConnection& connection, const Entry& entry,
                                            bool redelivered) {
    const std::string queue = queues_[queue_index(entry.stream)];
    const std::string& entry_id = entry.entry_id;
    auto taken = entry_message(connection, keys_, queue, entry);
    if (!taken) return std::nullopt;
    const Message& message = *taken;
    if (redelivered && detail::read_outcome(connection, keys_, message.id)) {
      detail::ack(connection, keys_, queue, entry_id);  // finished before its worker died
      return std::nullopt;
    }
    const auto fail = [&](TaskError error) {
      return detail::finish_call(keys_, message, entry_id, failure(std::move(error)),
                                 broker_.result_ttl_seconds);
    };
    std::shared_ptr<const RegisteredTask> task;
    try {
      task = registry_.lookup(message.task);
    } catch (const NotRegistered&) {
      logger()->error("Task {}[{}] is not registered", message.task, message.id);
      return fail(capture_task_error(std::current_exception()));
    }
    const EffectiveOptions options = resolve_options(task->options, options_.defaults);
    // Acknowledged now, so a lost worker's run is not redelivered; the entry stays readable until
    // the run ends, for the supervisor's time-limit record.
    if (!options.acks_late)
      connection.checked({"XACK", keys_.stream(queue), detail::GROUP, entry_id});
    boost::json::array args = message.args;
    if (!message.header.empty()) {
      boost::json::array results;
      for (const auto& id : message.header) {
        auto outcome = detail::read_outcome(connection, keys_, id);
        if (!outcome) return fail({"RuntimeError", 500, "A chord header result is missing"});
        if (!outcome->success) return fail(outcome->error);
        results.push_back(std::move(outcome->result));
      }
      args.insert(args.begin(), Json(std::move(results)));
    }

    logger()->info("Task {}[{}] received", options.name, message.id);
    const auto started = std::chrono::steady_clock::now();
    if (options.time_limit > 0) {
      slot_.limit = options.time_limit;
      std::snprintf(slot_.queue, sizeof slot_.queue, "%s", queue.c_str());
      std::snprintf(slot_.entry_id, sizeof slot_.entry_id, "%s", entry_id.c_str());
      slot_.deadline_ms.store(monotonic_ms() + static_cast<long long>(options.time_limit * 1000),
                              std::memory_order_release);
    }
    std::shared_ptr<DeferredRuns::Run> later;
    auto run = detail::execute_task(
        *task, options, services_, message.id, message.retries, args, message.kwargs,
        [&]() -> std::function<void()> {
          later = deferred_->start(entry_id);
          return [deferred = deferred_, later,
                  ending =
                      detail::finish_call(keys_, message, entry_id, TaskOutcome{true, nullptr, {}},
                                          broker_.result_ttl_seconds),
                  name = options.name, id = message.id, started] {
            if (!deferred->end(*later, ending)) return;
            logger()->info(
                "Task {}[{}] succeeded in {:.3f}s", name, id,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
          };
        });
    slot_.deadline_ms.store(0, std::memory_order_release);
    if (later && !run.deferred) deferred_->drop(*later);  // the body failed after all
    if (run.deferred) return std::nullopt;                // its end is written when it ends
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (!run.retry_after) {
      if (run.outcome.success)
        logger()->info("Task {}[{}] succeeded in {:.3f}s", options.name, message.id, seconds);
      else
        logger()->info("Task {}[{}] failed in {:.3f}s: {}", options.name, message.id, seconds,
                       run.outcome.error.kind);
      return detail::finish_call(keys_, message, entry_id, run.outcome, broker_.result_ttl_seconds);
    }
    Message next = message;
    next.retries += 1;
    logger()->info("Task {}[{}] retry {} in {}s", options.name, message.id, next.retries,
                   *run.retry_after);
    return detail::retry_call(keys_, next, entry_id,
                              static_cast<long long>(*run.retry_after * 1000));
  }

  // Every quarter heartbeat period: due retries move to their streams; every period a heartbeat;
  // every second period a look for dead workers' messages.
  void maintenance_loop() {
    std::unique_ptr<RedisConnection> connection;
    long long tick = 0;
    Outage outage;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      try {
        if (!connection) connection = std::make_unique<RedisConnection>(endpoint_);
        if (tick % 4 == 0) detail::heartbeat(*connection, keys_, consumer_);
        for (const auto& queue : queues_) detail::move_due(*connection, keys_, queue);
        if (tick % 8 == 0) reclaim(*connection);
        if (const long long failures = outage.end())
          logger()->info("Worker {} maintenance works again after {} failed attempt(s)", consumer_,
                         failures);
      } catch (const std::exception& e) {
        if (outage.log_failure())
          logger()->error("Worker {} maintenance failed: {}", consumer_, e.what());
        connection.reset();
      }
      ++tick;
      lock.lock();
      wake_.wait_for(lock, options_.heartbeat_interval / 4, [this] { return stopping_; });
    }
  }

  void reclaim(RedisConnection& connection) {
    const auto live = detail::live_workers(connection, keys_, options_.dead_after.count());
    for (const auto& queue : queues_) {
      const std::string stream = keys_.stream(queue);
      auto info = connection.command({"XINFO", "CONSUMERS", stream, detail::GROUP});
      if (info.type != RedisReply::Type::array) continue;
      for (const auto& consumer : info.elements) {
        std::string name;
        for (size_t i = 0; i + 1 < consumer.elements.size(); i += 2)
          if (consumer.elements[i].str == "name") name = consumer.elements[i + 1].str;
        if (name.empty() || name == consumer_ || std::ranges::find(live, name) != live.end())
          continue;
        if (!detail::drop_consumer(connection, stream, name)) take_over(connection, queue, name);
      }
      auto autoclaim =
          connection.command({"XAUTOCLAIM", stream, detail::GROUP, consumer_,
                              std::to_string(VISIBILITY_TIMEOUT_MS), "0-0", "COUNT", "10"});
      if (autoclaim.type == RedisReply::Type::array && autoclaim.elements.size() >= 2 &&
          !autoclaim.elements[1].elements.empty())
        claimed_ = true;
    }
  }

  // Claims the pending entries of the dead consumer `dead`; one delivered too often fails.
  void take_over(RedisConnection& connection, const std::string& queue, const std::string& dead) {
    const std::string stream = keys_.stream(queue);
    auto list = connection.checked({"XPENDING", stream, detail::GROUP, "-", "+", "100", dead});
    std::vector<std::string> argv{"XCLAIM", stream, detail::GROUP, consumer_,
                                  std::to_string(CLAIM_MIN_IDLE_MS)};
    std::map<std::string, long long> deliveries;
    for (const auto& item : list.elements) {
      if (item.elements.size() < 4) continue;
      argv.push_back(item.elements[0].str);
      deliveries[item.elements[0].str] = item.elements[3].integer;
    }
    if (deliveries.empty()) return;
    auto claimed = detail::parse_entries(connection.checked(argv), stream);
    for (const auto& entry : claimed) {
      if (deliveries[entry.entry_id] + 1 >= MAX_DELIVERIES && entry.body)
        fail_entry(connection, keys_, queue, entry,
                   {"RuntimeError", 500, "The task's worker was lost repeatedly"},
                   broker_.result_ttl_seconds);
      else
        claimed_ = true;
    }
    if (!claimed.empty())
      logger()->warn("Worker {} took over {} task(s) of dead worker {}", consumer_, claimed.size(),
                     dead);
  }

  const RedisQueueOptions& broker_;
  const WorkerOptions& options_;
  const std::vector<std::string> queues_;  // the streams this process reads
  const TaskServices services_;
  TaskRegistry& registry_;
  Slot& slot_;  // shared with the supervisor
  detail::Keys keys_;
  detail::RedisEndpoint endpoint_;
  const std::string consumer_;
  std::atomic<bool> claimed_{false};  // pending messages wait for this consumer
  // Shared with the calls that end deferred runs, which may outlive this object.
  std::shared_ptr<DeferredRuns> deferred_ = std::make_shared<DeferredRuns>();
  std::mutex mutex_;  // guards stopping_
  kivo::fiber::CondVar wake_;
  bool stopping_ = false;
};

// Forks the worker processes, restarts those that end, enforces hard limits.
class Supervisor {
 public:
  Supervisor(const RedisQueueOptions& broker, const WorkerOptions& options,
             ServicesFactory make_services, TaskRegistry& registry)
      : broker_(broker),
        options_(options),
        make_services_(std::move(make_services)),
        registry_(registry) {
    slot_queues_.assign(static_cast<size_t>(options_.concurrency), options_.queues);
    for (const auto& lane : options_.lanes)
      for (int i = 0; i < lane.processes; ++i) slot_queues_.push_back({lane.queue});
  }

  int run() {
    const size_t count = slot_queues_.size();
    void* memory = mmap(nullptr, sizeof(Slot) * count, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      logger()->error("Cannot map worker slots");
      return 1;
    }
    slots_ = static_cast<Slot*>(memory);
    for (size_t i = 0; i < count; ++i) new (&slots_[i]) Slot{};
    started_at_.assign(count, 0);
    logger()->info("Starting {} worker process(es)", count);
    for (size_t i = 0; i < count; ++i) spawn(i);
    while (!g_stop) tick();
    const char* name = sigabbrev_np(g_stop);
    logger()->info("Received signal {} (SIG{}), stopping workers", static_cast<int>(g_stop),
                   name ? name : "?");
    for (size_t i = 0; i < count; ++i)
      if (int pid = slots_[i].pid.load(); pid > 0) kill(pid, SIGTERM);
    const auto alive = [](const Slot& slot) { return slot.pid.load() > 0; };
    while (std::any_of(slots_, slots_ + count, alive)) tick();
    munmap(memory, sizeof(Slot) * count);
    logger()->info("Workers stopped");
    return 0;
  }

 private:
  void spawn(size_t index) {
    const pid_t parent = getpid();
    started_at_[index] = monotonic_ms();
    pid_t pid = fork();
    if (pid < 0) {
      logger()->error("Cannot fork a worker: {}", std::strerror(errno));
      return;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      int code = 1;
      try {
        // The loop is made here, after the fork: the parent has none of its own.
        code = kivo::fiber::run(
            [&] {
              TaskServices services = make_services_ ? make_services_() : TaskServices{};
              return WorkerProcess(broker_, options_, slot_queues_[index], std::move(services),
                                   registry_, slots_[index])
                  .run();
            },
            kivo::fiber::MAIN_STACK_BYTES);
      } catch (const std::exception& e) {
        logger()->error("Worker process failed: {}", e.what());
      }
      logger()->flush();
      _exit(code);
    }
    slots_[index].deadline_ms.store(0);
    slots_[index].pid.store(pid);
  }

  // Reaps ended workers and kills those past their hard limit; starts others until the stop.
  void tick() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      for (size_t i = 0; i < slot_queues_.size(); ++i) {
        if (slots_[i].pid.load() != pid) continue;
        slots_[i].pid.store(0);
        if (!g_stop) {
          logger()->warn("Worker process {} ended (status {}); starting another", pid, status);
          if (monotonic_ms() - started_at_[i] < 1000)
            std::this_thread::sleep_for(std::chrono::seconds(1));
          spawn(i);
        }
      }
    }
    const long long now = monotonic_ms();
    for (size_t i = 0; i < slot_queues_.size(); ++i) {
      Slot& slot = slots_[i];
      const int child = slot.pid.load();
      const long long deadline = slot.deadline_ms.load(std::memory_order_acquire);
      if (child <= 0 || deadline == 0 || now <= deadline) continue;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      slot.pid.store(0);
      if (slot.deadline_ms.load(std::memory_order_acquire) != 0) {
        // In a fiber of its own that ends before the next fork: a child inherits no loop.
        kivo::fiber::run([&] { fail_timed_out(slot.queue, slot.entry_id, slot.limit); });
        slot.deadline_ms.store(0);
      }
      if (!g_stop) spawn(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(SUPERVISOR_TICK_MS));
  }

  void fail_timed_out(const std::string& queue, const std::string& entry_id, double limit) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!connection_) connection_ = std::make_unique<RedisConnection>(endpoint_of(broker_));
        const detail::Keys keys(broker_.prefix);
        const std::string stream = keys.stream(queue);
        auto entries = detail::parse_entries(
            connection_->checked({"XRANGE", stream, entry_id, entry_id}), stream);
        if (entries.empty() || !entries.front().body) return;
        fail_entry(*connection_, keys, queue, entries.front(), detail::time_limit_error(limit),
                   broker_.result_ttl_seconds);
        return;
      } catch (const std::exception& e) {
        logger()->error("Cannot record a timed-out task: {}", e.what());
        connection_.reset();
      }
    }
  }

  const RedisQueueOptions& broker_;
  const WorkerOptions& options_;
  ServicesFactory make_services_;
  TaskRegistry& registry_;
  std::vector<std::vector<std::string>> slot_queues_;  // the queues of each worker process
  Slot* slots_ = nullptr;                              // shared memory, one per worker process
  std::vector<long long> started_at_;
  std::unique_ptr<RedisConnection> connection_;  // supervisor only; never used by children
};

}  // namespace

int run_worker(const RedisQueueOptions& broker, WorkerOptions options,
               ServicesFactory make_services, TaskRegistry& registry) {
  if (broker.url.empty()) {
    logger()->error("KIVO_BROKER_URL is not set: a worker needs a broker");
    return 1;
  }
  if (options.concurrency < 1) throw std::invalid_argument("Worker concurrency must be at least 1");
  if (options.queues.empty()) options.queues.push_back("default");
  for (const auto& lane : options.lanes)
    if (lane.processes < 1) throw std::invalid_argument("A lane needs at least one process");
  try {
    // In a fiber that ends before the supervisor forks.
    // The worker processes make their consumer groups.
    kivo::fiber::run([&] { RedisConnection(endpoint_of(broker)).checked({"PING"}); });
  } catch (const std::exception& e) {
    logger()->error("Cannot reach the broker: {}", e.what());
    return 1;
  }
  g_stop = 0;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);  // a hang-up stops the workers as a stop does
  return Supervisor(broker, options, std::move(make_services), registry).run();
}

}  // namespace kivo::taskq
