#include "platform/kivo_core/error_mapping.h"
#include "platform/log/logger.h"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <typeinfo>

#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/services.h"

namespace kivo_core {
namespace {

constexpr const char* LOGGER_NAME = "kivo_core.errors";
constexpr std::size_t MAX_LOGGED_WHAT = 500;

// Looked up at each use (errors are rare), so a logger registered later under the name is used.
std::shared_ptr<spdlog::logger> logger() { return kivo::log::named(LOGGER_NAME); }

struct Registry {
  std::shared_mutex mutex;
  std::vector<ExceptionMapper> mappers;  // guarded by mutex
};

Registry& registry() {
  static Registry instance;
  return instance;
}

ErrorAnswer detail(int status, std::string_view text) {
  return {status, boost::json::object{{"detail", text}}, {}};
}

// One log line: control characters become spaces and long texts are cut.
std::string one_line(std::string_view text) {
  std::string out(text.substr(0, MAX_LOGGED_WHAT));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c >= 0 && c < ' '; }, ' ');
  return out;
}

ErrorAnswer internal_error(std::string_view context, const std::string& what) {
  logger()->error("Unhandled exception in {}: {}", context, one_line(what));
  return detail(500, "Internal Server Error");
}

ErrorAnswer redirect(const KivoException& e, const RedirectingException& redirecting) {
  std::string location;
  try {
    location = redirecting.redirect_location();
  } catch (const std::invalid_argument&) {
    return detail(400, e.message());  // no usable address to send the browser to
  }
  ErrorAnswer answer = detail(e.status_code(), e.message());
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

std::optional<ErrorAnswer> try_registered(const std::exception_ptr& error,
                                          std::string_view context) {
  std::shared_lock lock(registry().mutex);
  for (const auto& mapper : registry().mappers) {
    try {
      if (auto answer = mapper(error)) return answer;
    } catch (const std::exception& failure) {
      logger()->error("Exception mapper failed in {}: {}", context, one_line(failure.what()));
    }
  }
  return std::nullopt;
}

ErrorAnswer answer_for(const std::exception_ptr& error, std::string_view context_for_log) {
  if (!error) return internal_error(context_for_log, "no exception");
  if (auto answer = try_registered(error, context_for_log)) return std::move(*answer);
  try {
    std::rethrow_exception(error);
  } catch (const StoreUnavailableException& e) {
    // The store logs an outage when it starts and ends, not at each call it fails.
    logger()->debug("Store unavailable in {}: {}", context_for_log, one_line(e.what()));
    return detail(e.status_code(), e.message());
  } catch (const DependencyUnavailableException& e) {
    logger()->warn("Dependency unavailable in {}: {}: {}", context_for_log, e.message(),
                   one_line(e.what()));
    return detail(e.status_code(), e.message());
  } catch (const KivoException& e) {
    if (const auto* redirecting = dynamic_cast<const RedirectingException*>(&e))
      return redirect(e, *redirecting);
    ErrorAnswer answer = detail(e.status_code(), e.message());
    if (const boost::json::object* extra = e.extra_info()) {
      for (const auto& member : *extra)
        if (member.key() != "detail") answer.body.as_object()[member.key()] = member.value();
    }
    return answer;
  } catch (const NotImplementedError& e) {
    return detail(501, e.what());
  } catch (const std::invalid_argument& e) {
    return detail(400, e.what());
  } catch (const std::exception& e) {
    return internal_error(context_for_log, demangled_type_name(typeid(e)) + ": " + e.what());
  } catch (...) {
    return internal_error(context_for_log, "exception of unknown type");
  }
}

// The seconds of the first RetryLater in the exception or the ones it nests.
std::optional<int> retry_after(std::exception_ptr error) {
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const RetryLater& later) {
      return later.retry_after_seconds();
    } catch (const std::nested_exception& outer) {
      error = outer.nested_ptr();
    } catch (...) {
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : type.name();
}

void register_exception_mapper(ExceptionMapper mapper) {
  std::unique_lock lock(registry().mutex);
  registry().mappers.push_back(std::move(mapper));
}

ErrorAnswer map_exception(std::exception_ptr error, std::string_view context_for_log) {
  ErrorAnswer answer = answer_for(error, context_for_log);
  if (answer.status != 503) return answer;
  const bool has = std::any_of(answer.headers.begin(), answer.headers.end(), [](const auto& h) {
    return boost::algorithm::iequals(h.first, "Retry-After");
  });
  if (const auto seconds = retry_after(error); seconds && !has)
    answer.headers.emplace_back("Retry-After", std::to_string(*seconds));
  return answer;
}

}  // namespace kivo_core
