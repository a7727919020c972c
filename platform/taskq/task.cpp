/*
 * Carries task failures across processes and holds the rules of a run and the task table. A caught
 * exception becomes a TaskError with a kind string, travels as JSON, and is thrown again from that
 * kind on the caller's side. During a run, the context signals the soft limit and retries by
 * throwing, so the code that runs the body has to catch both. The registry maps names to shared
 * entries under a reader-writer lock.
 */
#include "platform/taskq/task.h"

#include <mutex>

#include "platform/record/errors.h"

namespace kivo::taskq {

namespace {
// These strings are stored with results and are the link between capture_task_error and
// rethrow_task_error. If one changes, errors already stored under the old string come back as
// std::runtime_error.
constexpr const char* KIND_KIVO = "KivoException";
constexpr const char* KIND_UNAVAILABLE = "DependencyUnavailableException";
constexpr const char* KIND_UNAUTHORIZED = "UnauthorizedException";
constexpr const char* KIND_NOT_FOUND = "NotFoundException";
constexpr const char* KIND_INVALID_CLIENT = "InvalidClientException";
constexpr const char* KIND_ALREADY_EXISTS = "UserAlreadyExistsException";
constexpr const char* KIND_RESULT_TIMEOUT = "ResultTimeout";
constexpr const char* KIND_VALIDATION = "ValidationError";
constexpr const char* KIND_VALUE = "ValueError";
constexpr const char* KIND_NOT_IMPLEMENTED = "NotImplementedError";
constexpr const char* KIND_SOFT_LIMIT = "SoftTimeLimitExceeded";
constexpr const char* KIND_TIME_LIMIT = "TimeLimitExceeded";
constexpr const char* KIND_NOT_REGISTERED = "NotRegistered";
constexpr const char* KIND_RUNTIME = "RuntimeError";

TaskError kivo_error(const char* kind, const kivo_core::KivoException& e) {
  return {kind, e.status_code(), e.message()};
}
}  // namespace

boost::json::object TaskError::to_json() const {
  boost::json::object out{{"kind", kind}, {"status", status}, {"message", message}};
  // Left out when null; from_json then keeps its null default, so the round trip is the same.
  if (!detail.is_null()) out["detail"] = detail;
  return out;
}

TaskError TaskError::from_json(const boost::json::object& value) {
  TaskError error;
  if (auto* kind = value.if_contains("kind"); kind && kind->is_string())
    error.kind = kind->as_string();
  // Only a signed integer is taken: a status of 404.0 or "404" leaves the default 500.
  if (auto* status = value.if_contains("status"); status && status->is_int64())
    error.status = static_cast<int>(status->as_int64());
  if (auto* message = value.if_contains("message"); message && message->is_string())
    error.message = message->as_string();
  if (auto* detail = value.if_contains("detail")) error.detail = *detail;
  if (error.kind.empty()) error.kind = KIND_RUNTIME;
  return error;
}

// Most derived types first.
TaskError capture_task_error(std::exception_ptr error) {
  // Rethrowing lets the handlers choose by the exception's real type. `error` must hold an
  // exception, since rethrowing a null pointer is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const kivo_core::UnauthorizedException& e) {
    return kivo_error(KIND_UNAUTHORIZED, e);
  } catch (const kivo_core::NotFoundException& e) {
    return kivo_error(KIND_NOT_FOUND, e);
  } catch (const kivo_core::InvalidClientException& e) {
    return kivo_error(KIND_INVALID_CLIENT, e);
  } catch (const kivo_core::UserAlreadyExistsException& e) {
    return kivo_error(KIND_ALREADY_EXISTS, e);
  } catch (const ResultTimeout& e) {
    return kivo_error(KIND_RESULT_TIMEOUT, e);
  } catch (const kivo_core::DependencyUnavailableException& e) {
    // The cause stays with the error for the log of whoever answers it, never in the answer.
    return {KIND_UNAVAILABLE, e.status_code(), e.message(),
            boost::json::object{{"cause", e.what()}}};
  } catch (const kivo_core::KivoException& e) {
    // Catches the subclasses without a handler above: status and message survive, the class does
    // not. ResultTimeout is a KivoException too, so its handler has to stay before this one.
    return kivo_error(KIND_KIVO, e);
  } catch (const kivo::record::ValidationError& e) {
    return {KIND_VALIDATION, 422, e.what(),
            boost::json::object{{"title", e.title()}, {"errors", e.errors()}}};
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
    // The limit errors and NotRegistered derive from std::runtime_error, so this handler must
    // follow theirs or they would lose their kinds.
    return {KIND_RUNTIME, 500, e.what()};
  } catch (...) {
    return {KIND_RUNTIME, 500, "Unknown error"};
  }
}

void rethrow_task_error(const TaskError& error) {
  const std::string& kind = error.kind;
  if (kind == KIND_KIVO) throw kivo_core::KivoException(error.message, error.status);
  if (kind == KIND_UNAVAILABLE) {
    // A detail that is not an object, or has no string cause, falls back to the message as the
    // cause.
    const auto* detail = error.detail.if_object();
    const auto* cause = detail ? detail->if_contains("cause") : nullptr;
    throw kivo_core::DependencyUnavailableException(
        error.message,
        cause && cause->is_string() ? std::string(cause->get_string()) : error.message);
  }
  // From here on the stored status is not passed along; ResultTimeout, for one, sets 504 itself.
  if (kind == KIND_UNAUTHORIZED) throw kivo_core::UnauthorizedException(error.message);
  if (kind == KIND_NOT_FOUND) throw kivo_core::NotFoundException(error.message);
  if (kind == KIND_INVALID_CLIENT) throw kivo_core::InvalidClientException(error.message);
  if (kind == KIND_ALREADY_EXISTS) throw kivo_core::UserAlreadyExistsException(error.message);
  if (kind == KIND_RESULT_TIMEOUT) throw ResultTimeout(error.message);
  // A validation error whose title or error list is missing or of the wrong type matches no later
  // kind and ends as the std::runtime_error at the bottom.
  if (kind == KIND_VALIDATION && error.detail.is_object()) {
    const auto& detail = error.detail.as_object();
    const auto* title = detail.if_contains("title");
    const auto* errors = detail.if_contains("errors");
    if (title && title->is_string() && errors && errors->is_array())
      throw kivo::record::ValidationError(std::string(title->as_string()), errors->as_array());
  }
  if (kind == KIND_VALUE) throw std::invalid_argument(error.message);
  if (kind == KIND_NOT_IMPLEMENTED) throw kivo_core::NotImplementedError(error.message);
  if (kind == KIND_SOFT_LIMIT) throw SoftTimeLimitExceeded(error.message);
  if (kind == KIND_TIME_LIMIT) throw TimeLimitExceeded(error.message);
  if (kind == KIND_NOT_REGISTERED) throw NotRegistered(error.message);
  throw std::runtime_error(error.message);
}

EffectiveOptions resolve_options(const TaskOptions& options, const TaskDefaults& defaults) {
  // The inner braces fill the TaskDefaults base in its declaration order; swapping the two limits,
  // both doubles, would still compile. An explicit 0 counts as set, so a task with time_limit 0
  // has no limit even where the queue's default is 60.
  return EffectiveOptions{
      {
          options.max_retries.value_or(defaults.max_retries),
          options.default_retry_delay.value_or(defaults.default_retry_delay),
          options.soft_time_limit.value_or(defaults.soft_time_limit),
          options.time_limit.value_or(defaults.time_limit),
          options.acks_late.value_or(defaults.acks_late),
      },
      options.name,
  };
}

// Checked on use, so a queue without this service can still run tasks that never ask for it.
kivo_core::CacheService& TaskContext::cache_service() const {
  if (!services_.cache_service) throw std::runtime_error("The task queue has no cache service");
  return *services_.cache_service;
}

const kivo_core::EncryptionManager& TaskContext::encryption_manager() const {
  if (!services_.encryption_manager)
    throw std::runtime_error("The task queue has no encryption manager");
  return *services_.encryption_manager;
}

void TaskContext::check_soft_limit() const {
  const double limit = options_.soft_time_limit;
  // Measured from the construction of the context, on a clock that wall-time changes do not move.
  // With a limit of 1.5, a call at 1.5 s or later throws.
  if (limit > 0 &&
      std::chrono::steady_clock::now() - started_ >= std::chrono::duration<double>(limit)) {
    char text[96];
    std::snprintf(text, sizeof text, "Soft time limit (%g s) exceeded", limit);
    throw SoftTimeLimitExceeded(text);
  }
}

void TaskContext::retry(std::exception_ptr error, std::optional<double> countdown) const {
  // `retries_` counts the retries before this run: with max_retries 3, runs seeing 0, 1 and 2 may
  // ask again and the fourth run, seeing 3, fails. A max_retries of 0 fails at the first call.
  if (retries_ >= options_.max_retries) {
    if (error) std::rethrow_exception(error);
    throw std::runtime_error("Maximum retries exceeded for task " + options_.name);
  }
  // RetryRequest does not derive from std::exception, so a body's handler for that type lets it
  // through, but a catch-all must throw it on. An empty countdown is passed as it is; the default
  // delay is not filled in here.
  throw RetryRequest{countdown};
}

std::function<void()> TaskContext::defer() {
  // An empty function also answers a second call, so one run hands out at most one completion
  // call; the body must test it before use.
  if (!deferrer_ || deferred_) return {};
  deferred_ = true;
  return deferrer_();
}

TaskRegistry& TaskRegistry::global() {
  // Built on first use, so registrations made by static initializers in other source files find it
  // ready.
  static TaskRegistry registry;
  return registry;
}

Task TaskRegistry::register_task(TaskOptions options, TaskFunction function) {
  if (options.name.empty()) throw std::invalid_argument("A task needs a name");
  if (!function) throw std::invalid_argument("A task needs a function");
  // Copied before `options` is moved into the entry, because the map key and the handle still need
  // it.
  std::string name = options.name;
  auto entry =
      std::make_shared<RegisteredTask>(RegisteredTask{std::move(options), std::move(function)});
  // The entry is built before locking, so the exclusive lock covers just the map update. Replacing
  // a task leaves earlier lookups holding the old entry.
  std::unique_lock lock(mutex_);
  tasks_[name] = std::move(entry);
  return Task(name);
}

std::shared_ptr<const RegisteredTask> TaskRegistry::lookup(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) throw NotRegistered("Task not registered: " + name);
  // Shared ownership keeps the entry alive after the lock is released, even if the name is
  // registered again meanwhile.
  return it->second;
}

std::vector<std::string> TaskRegistry::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, task] : tasks_) out.push_back(name);
  return out;
}

Task register_task(TaskOptions options, TaskFunction function) {
  return TaskRegistry::global().register_task(std::move(options), std::move(function));
}

}  // namespace kivo::taskq
