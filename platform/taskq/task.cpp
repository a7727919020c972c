#include "platform/taskq/task.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/kivo_core/exceptions.h"

namespace kivo::taskq {

namespace {
constexpr const char* KIND_KIVO = "KivoException";
constexpr const char* KIND_VALUE = "ValueError";
constexpr const char* KIND_NOT_IMPLEMENTED = "NotImplementedError";
constexpr const char* KIND_SOFT_LIMIT = "SoftTimeLimitExceeded";
constexpr const char* KIND_TIME_LIMIT = "TimeLimitExceeded";
constexpr const char* KIND_NOT_REGISTERED = "NotRegistered";
constexpr const char* KIND_RUNTIME = "RuntimeError";
}  // namespace

boost::json::object TaskError::to_json() const {
  boost::json::object out;
  out["kind"] = kind;
  out["status"] = status;
  out["message"] = message;
  return out;
}

TaskError TaskError::from_json(const boost::json::object& value) {
  TaskError error;
  if (auto* kind = value.if_contains("kind"); kind && kind->is_string()) error.kind = kind->as_string();
  if (auto* status = value.if_contains("status"); status && status->is_int64())
    error.status = static_cast<int>(status->as_int64());
  if (auto* message = value.if_contains("message"); message && message->is_string())
    error.message = message->as_string();
  if (error.kind.empty()) error.kind = KIND_RUNTIME;
  return error;
}

TaskError capture_task_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kivo_core::KivoException& e) {
    return {KIND_KIVO, e.status_code(), e.message()};
  } catch (const kivo_core::NotImplementedError& e) {
    return {KIND_NOT_IMPLEMENTED, 501, e.what()};
  } catch (const std::invalid_argument& e) {
    return {KIND_VALUE, 400, e.what()};
  } catch (const SoftTimeLimitExceeded& e) {
    return {KIND_SOFT_LIMIT, 500, e.what()};
  } catch (const TimeLimitExceeded& e) {
    return {KIND_TIME_LIMIT, 500, e.what()};
  } catch (const NotRegistered& e) {
    return {KIND_NOT_REGISTERED, 500, e.what()};
  } catch (const std::exception& e) {
    return {KIND_RUNTIME, 500, e.what()};
  } catch (...) {
    return {KIND_RUNTIME, 500, "Unknown error"};
  }
}

void rethrow_task_error(const TaskError& error) {
  if (error.kind == KIND_KIVO) throw kivo_core::KivoException(error.message, error.status);
  if (error.kind == KIND_VALUE) throw std::invalid_argument(error.message);
  if (error.kind == KIND_NOT_IMPLEMENTED) throw kivo_core::NotImplementedError(error.message);
  if (error.kind == KIND_SOFT_LIMIT) throw SoftTimeLimitExceeded(error.message);
  if (error.kind == KIND_TIME_LIMIT) throw TimeLimitExceeded(error.message);
  if (error.kind == KIND_NOT_REGISTERED) throw NotRegistered(error.message);
  throw std::runtime_error(error.message);
}

EffectiveOptions resolve_options(const TaskOptions& options, const TaskDefaults& defaults) {
  return EffectiveOptions{
      options.name,
      options.queue.empty() ? std::string("default") : options.queue,
      options.max_retries.value_or(defaults.max_retries),
      options.default_retry_delay.value_or(defaults.default_retry_delay),
      options.soft_time_limit.value_or(defaults.soft_time_limit),
      options.time_limit.value_or(defaults.time_limit),
      options.acks_late.value_or(defaults.acks_late),
  };
}

TaskContext::TaskContext(std::string task_id, std::string task_name, int retries,
                         const EffectiveOptions& options, const TaskServices& services,
                         std::optional<std::chrono::steady_clock::time_point> soft_deadline)
    : task_id_(std::move(task_id)),
      task_name_(std::move(task_name)),
      retries_(retries),
      options_(options),
      services_(services),
      soft_deadline_(soft_deadline) {}

kivo_core::CacheService& TaskContext::cache_service() const {
  if (!services_.cache_service) throw std::runtime_error("The task queue has no cache service");
  return *services_.cache_service;
}

const kivo_core::ConfigService& TaskContext::config_service() const {
  if (!services_.config_service) throw std::runtime_error("The task queue has no config service");
  return *services_.config_service;
}

const kivo_core::EncryptionManager& TaskContext::encryption_manager() const {
  if (!services_.encryption_manager)
    throw std::runtime_error("The task queue has no encryption manager");
  return *services_.encryption_manager;
}

bool TaskContext::soft_limit_exceeded() const {
  return soft_deadline_ && std::chrono::steady_clock::now() >= *soft_deadline_;
}

void TaskContext::check_soft_limit() const {
  if (soft_limit_exceeded()) {
    char text[96];
    std::snprintf(text, sizeof text, "Soft time limit (%g s) exceeded", options_.soft_time_limit);
    throw SoftTimeLimitExceeded(text);
  }
}

void TaskContext::retry(std::exception_ptr error, std::optional<double> countdown) const {
  if (retries_ >= options_.max_retries) {
    if (error) std::rethrow_exception(error);
    throw std::runtime_error("Maximum retries exceeded for task " + task_name_);
  }
  throw RetryRequest{std::move(error), countdown};
}

struct TaskRegistry::Impl {
  mutable std::shared_mutex mutex;  // guards tasks; writes happen at start-up
  std::map<std::string, std::shared_ptr<const RegisteredTask>, std::less<>> tasks;
};

std::shared_ptr<TaskRegistry::Impl> TaskRegistry::make_impl() { return std::make_shared<Impl>(); }

TaskRegistry& TaskRegistry::global() {
  static TaskRegistry registry;
  return registry;
}

Task TaskRegistry::register_task(TaskOptions options, TaskFunction function) {
  if (options.name.empty()) throw std::invalid_argument("A task needs a name");
  if (!function) throw std::invalid_argument("A task needs a function");
  std::string name = options.name;
  auto entry = std::make_shared<RegisteredTask>(RegisteredTask{std::move(options), std::move(function)});
  std::unique_lock lock(impl_->mutex);
  impl_->tasks[name] = std::move(entry);
  return Task(name);
}

std::shared_ptr<const RegisteredTask> TaskRegistry::lookup(const std::string& name) const {
  std::shared_lock lock(impl_->mutex);
  auto it = impl_->tasks.find(name);
  if (it == impl_->tasks.end()) throw NotRegistered("Task not registered: " + name);
  return it->second;
}

std::vector<std::string> TaskRegistry::names() const {
  std::shared_lock lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [name, task] : impl_->tasks) out.push_back(name);
  return out;
}

Task register_task(TaskOptions options, TaskFunction function) {
  return TaskRegistry::global().register_task(std::move(options), std::move(function));
}

}  // namespace kivo::taskq
