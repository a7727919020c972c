#pragma once
// Host exceptions; error_mapping.h turns them into HTTP answers.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace boost::json {
class object;
}

namespace kivo_core {

// Base of every exception that carries an HTTP status; answered as {"detail": message}, with
// the members of `extra_info` (when given) beside "detail".
class KivoException : public std::runtime_error {
 public:
  KivoException(std::string message, int status_code,
                std::shared_ptr<const boost::json::object> extra_info = nullptr)
      : std::runtime_error(message),
        message_(std::move(message)),
        status_code_(status_code),
        extra_info_(std::move(extra_info)) {}
  const std::string& message() const noexcept { return message_; }
  int status_code() const noexcept { return status_code_; }
  // Null when the exception carries none.
  const boost::json::object* extra_info() const noexcept { return extra_info_.get(); }

 private:
  std::string message_;
  int status_code_;
  std::shared_ptr<const boost::json::object> extra_info_;  // immutable, shared by copies
};

class UnauthorizedException : public KivoException {
 public:
  UnauthorizedException() : KivoException("Unauthorized", 401) {}
  explicit UnauthorizedException(std::string message) : KivoException(std::move(message), 401) {}
};

class NotFoundException : public KivoException {
 public:
  NotFoundException() : KivoException("Not found", 404) {}
  explicit NotFoundException(std::string message) : KivoException(std::move(message), 404) {}
};

class InvalidClientException : public KivoException {
 public:
  explicit InvalidClientException(std::string message) : KivoException(std::move(message), 401) {}
};

class UserAlreadyExistsException : public KivoException {
 public:
  UserAlreadyExistsException() : KivoException("Already exists", 409) {}
  explicit UserAlreadyExistsException(std::string message)
      : KivoException(std::move(message), 409) {}
};

// Seconds a caller is told to wait before trying again after a DependencyUnavailableException.
inline constexpr int DEPENDENCY_RETRY_AFTER_SECONDS = 5;

// Marks a failure the caller may try again after a while: the answer made of it, or of an
// exception that nests it (std::throw_with_nested), carries Retry-After. A mix-in, not an
// exception of its own.
class RetryLater {
 public:
  explicit RetryLater(int seconds = DEPENDENCY_RETRY_AFTER_SECONDS) : seconds_(seconds) {}
  virtual ~RetryLater() = default;
  int retry_after_seconds() const noexcept { return seconds_; }

 private:
  int seconds_;
};

// A service the server needs cannot be reached. Answered 503 with message(), which names the
// service and nothing of where it runs, and a Retry-After header; what() is the cause, for logs.
class DependencyUnavailableException : public KivoException, public RetryLater {
 public:
  DependencyUnavailableException(std::string message, std::string cause)
      : KivoException(std::move(message), 503), cause_(std::move(cause)) {}
  const char* what() const noexcept override { return cause_.c_str(); }

 private:
  std::string cause_;
};

class CacheUnavailableException : public DependencyUnavailableException {
 public:
  explicit CacheUnavailableException(std::string cause)
      : DependencyUnavailableException("The cache is unavailable", std::move(cause)) {}
};

// The store's server cannot be reached, or dropped the connection. The Database logs each outage
// once, when it starts and when it ends.
class StoreUnavailableException : public DependencyUnavailableException {
 public:
  explicit StoreUnavailableException(std::string cause)
      : DependencyUnavailableException("The store is unavailable", std::move(cause)) {}
};

class TaskBrokerUnavailableException : public DependencyUnavailableException {
 public:
  explicit TaskBrokerUnavailableException(std::string cause)
      : DependencyUnavailableException("The task broker is unavailable", std::move(cause)) {}
};

// Unsupported flow; answered as 501 with its message.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Plain value errors are std::invalid_argument (answered 400 with their text).

}  // namespace kivo_core
