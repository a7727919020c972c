#pragma once
// Turns an exception that left a route into the HTTP answer.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace kivo_core {

struct ErrorAnswer {
  int status;
  boost::json::value body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An exception the host answers as a redirect: its status, with a Location header naming
// redirect_location(). A location that cannot be made (std::invalid_argument) answers 400.
class RedirectingException {
 public:
  virtual ~RedirectingException() = default;
  virtual std::string redirect_location() const = 0;
};

// Answers the exceptions a mapper knows and nothing for the others.
using ExceptionMapper = std::function<std::optional<ErrorAnswer>(std::exception_ptr)>;

// Adds a mapper tried before the built-in ones, in registration order. Register at start-up.
void register_exception_mapper(ExceptionMapper mapper);

// DependencyUnavailableException: 503 {"detail": message}, logged as a warning with its cause
// (a StoreUnavailableException only at debug level: the store logs its outages); KivoException:
// its status and {"detail": message} with the members of its extra_info beside "detail" (which
// they do not replace), a RedirectingException one with its Location header; NotImplementedError:
// 501; std::invalid_argument: 400 with its text; anything else: 500 {"detail": "Internal Server
// Error"}, logged with `context_for_log` and the exception's type, never shown to the caller.
// A 503 answer of an exception that is or nests a RetryLater (a DependencyUnavailableException
// among them) carries Retry-After, unless a mapper gave it one.
ErrorAnswer map_exception(std::exception_ptr error, std::string_view context_for_log);

}  // namespace kivo_core
