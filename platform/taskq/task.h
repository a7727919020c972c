#pragma once
// Tasks: registration by stable name, JSON arguments and results, the run context, and the
// error kinds that travel from a worker back to the caller.
//
// Time limits. A thread cannot be killed safely in C++, so the hard limit (`time_limit`) is
// enforced by process: the supervisor of `kivo worker` kills the worker process (worker.h). The
// soft limit (`soft_time_limit`) is cooperative: a task calls `TaskContext::check_soft_limit()` at
// safe points and gets SoftTimeLimitExceeded once it has passed. An inline run cannot be killed
// either: when its body outlives the hard limit, its result is discarded and it fails with
// TimeLimitExceeded, the error kind of a worker's run.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kivo_core/exceptions.h"

namespace kivo_core {
class CacheService;
class ConfigService;
class EncryptionManager;
}  // namespace kivo_core

namespace kivo::taskq {

using Json = boost::json::value;

// What a task may be declared with; seconds as in the settings. An unset option takes the
// queue's TaskDefaults; a time limit of 0 or less means none.
struct TaskOptions {
  std::string name;  // stable name, the same in web and worker processes
  std::string queue = "default";
  // Retries after the first run, on TaskContext::retry; seconds before one that names none.
  std::optional<int> max_retries = std::nullopt;
  std::optional<double> default_retry_delay = std::nullopt;
  std::optional<double> soft_time_limit = std::nullopt;  // observed through check_soft_limit()
  std::optional<double> time_limit = std::nullopt;       // the worker kills the run past it
  std::optional<bool> acks_late = std::nullopt;  // ack after the run: a lost worker's task reruns
};

// Queue-wide defaults for the options a task leaves unset.
struct TaskDefaults {
  int max_retries = 3;
  double default_retry_delay = 180.0;
  double soft_time_limit = 0;  // none
  double time_limit = 0;       // none
  bool acks_late = true;
};

// Options with every default applied.
struct EffectiveOptions : TaskDefaults {
  std::string name;
};
EffectiveOptions resolve_options(const TaskOptions& options, const TaskDefaults& defaults);

// The failure of a run as it is stored: kind, HTTP-like status and message. The host's
// exception classes, validation errors, value errors and the queue's own errors come back as
// themselves; other KivoException subclasses as KivoException with their status, anything else
// as std::runtime_error.
struct TaskError {
  std::string kind;  // "KivoException", "NotFoundException", "ValidationError", "ValueError", ...
  int status = 500;
  std::string message;
  Json detail = nullptr;  // what the kind needs beyond the message (a validation error's list)

  boost::json::object to_json() const;
  static TaskError from_json(const boost::json::object& value);
};

// The soft time limit has passed; a task may catch it to clean up.
class SoftTimeLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The hard time limit has passed; the run was stopped.
class TimeLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No task is registered under the name.
class NotRegistered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A result did not arrive within the caller's bound.
class ResultTimeout : public kivo_core::KivoException {
 public:
  explicit ResultTimeout(std::string message) : KivoException(std::move(message), 504) {}
};

// The error kind of a caught exception.
TaskError capture_task_error(std::exception_ptr error);
// Throws the stored error again as the same kind.
[[noreturn]] void rethrow_task_error(const TaskError& error);

// Services the host gives every task, in the web process and in the workers alike.
struct TaskServices {
  std::shared_ptr<kivo_core::CacheService> cache_service;
  std::shared_ptr<const kivo_core::ConfigService> config_service;
  std::shared_ptr<const kivo_core::EncryptionManager> encryption_manager;
};

// Thrown by TaskContext::retry to end the run and have it scheduled again.
struct RetryRequest {
  std::optional<double> countdown;
};

// What a running task sees of its run.
class TaskContext {
 public:
  // The run starts now: the soft limit counts from here.
  TaskContext(std::string task_id, int retries, const EffectiveOptions& options,
              const TaskServices& services)
      : task_id_(std::move(task_id)), retries_(retries), options_(options), services_(services) {}

  const std::string& task_id() const { return task_id_; }
  // How many times this task has been retried before this run.
  int retries() const { return retries_; }
  const EffectiveOptions& options() const { return options_; }

  // std::runtime_error when the host gave the queue no such service.
  kivo_core::CacheService& cache_service() const;
  const kivo_core::EncryptionManager& encryption_manager() const;
  const TaskServices& services() const { return services_; }

  // Throws SoftTimeLimitExceeded once the soft limit has passed.
  void check_soft_limit() const;

  // Ends the run; it runs again with the same arguments after `countdown` (default: the task's
  // retry delay). Once max_retries retries are used, rethrows `error` so the task fails with it.
  [[noreturn]] void retry(std::exception_ptr error,
                          std::optional<double> countdown = std::nullopt) const;

  // Ends the run after the body returns: the body hands its work on with the call given back
  // and returns; the run succeeds, and its message is acknowledged, when that call is made (from
  // any thread, at most once). A call never made leaves the message pending, for another worker
  // once this one is gone. Empty where a run cannot end later (an inline run): the body then
  // does its work before it returns.
  std::function<void()> defer();
  bool deferred() const { return deferred_; }
  // Set by the runner that can end runs later.
  using Deferrer = std::function<std::function<void()>()>;
  void allow_deferral(Deferrer deferrer) { deferrer_ = std::move(deferrer); }

 private:
  std::string task_id_;
  int retries_;
  const EffectiveOptions& options_;
  const TaskServices& services_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  Deferrer deferrer_;
  bool deferred_ = false;
};

// A task body: positional and named JSON arguments in, one JSON value out.
using TaskFunction = std::function<Json(TaskContext&, const boost::json::array& args,
                                        const boost::json::object& kwargs)>;

struct RegisteredTask {
  TaskOptions options;
  TaskFunction function;
};

// A task with arguments bound to it, ready to be sent or run.
struct Signature {
  std::string task;
  boost::json::array args;
  boost::json::object kwargs;
};

// Handle of a registered task.
class Task {
 public:
  Task() = default;
  explicit Task(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  Signature s(boost::json::array args = {}, boost::json::object kwargs = {}) const {
    return Signature{name_, std::move(args), std::move(kwargs)};
  }

 private:
  std::string name_;
};

// Process-wide task table; filled at start-up, read afterwards.
class TaskRegistry {
 public:
  static TaskRegistry& global();

  // A second registration under the same name replaces the first.
  Task register_task(TaskOptions options, TaskFunction function);
  // NotRegistered when unknown.
  std::shared_ptr<const RegisteredTask> lookup(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  mutable std::shared_mutex mutex_;  // guards tasks_; writes happen at start-up
  std::map<std::string, std::shared_ptr<const RegisteredTask>, std::less<>> tasks_;
};

// Registers in the global registry.
Task register_task(TaskOptions options, TaskFunction function);

}  // namespace kivo::taskq
