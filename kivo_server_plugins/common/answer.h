#pragma once
// Reading an outside service's answer: a body that is not JSON, or not of the shape it is read
// for, is that service's fault, answered 502 naming the service; never an unexplained 500 nor
// a 4xx that blames the caller.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http_client/client.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/record/errors.h"

namespace kivo::common::answer {

// 502 "<service> sent an answer of an unexpected shape: <reason>".
class UnexpectedAnswerError : public kivo_core::KivoException {
 public:
  UnexpectedAnswerError(std::string_view service, std::string_view reason)
      : KivoException(
            std::string(service) + " sent an answer of an unexpected shape: " + std::string(reason),
            502) {}
};

[[noreturn]] inline void refuse(std::string_view service, std::string_view reason) {
  throw UnexpectedAnswerError(service, reason);
}

// The body parsed as JSON (into `sp`, nesting up to kivo::http::MAX_ANSWER_DEPTH); 502
// "<service> sent an answer that is not valid JSON" (or "... nests too deeply") otherwise.
inline boost::json::value parse(std::string_view service, std::string_view body,
                                const boost::json::storage_ptr& sp = {}) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(body, ec, sp, kivo::http::answer_parse_options());
  if (ec) {
    const kivo::http::UpstreamFailure failure = kivo::http::upstream_invalid_json(service, ec);
    throw kivo_core::KivoException(failure.message, failure.status);
  }
  return value;
}
inline boost::json::value parse(std::string_view service, const kivo::http::Response& response,
                                const boost::json::storage_ptr& sp = {}) {
  return parse(service, response.body, sp);
}

// `value` as an object or a list; refused as "<what> should be an object" ("... a list").
inline const boost::json::object& object_of(std::string_view service,
                                            const boost::json::value& value,
                                            std::string_view what) {
  if (!value.is_object()) refuse(service, std::string(what) + " should be an object");
  return value.get_object();
}
inline const boost::json::array& array_of(std::string_view service, const boost::json::value& value,
                                          std::string_view what) {
  if (!value.is_array()) refuse(service, std::string(what) + " should be a list");
  return value.get_array();
}

// Runs `read_answer` over the service's data: a member it lacks or a value of another kind
// than it reads (the failures of boost::json's checked accessors, std::out_of_range and
// std::invalid_argument) and a record that fails validation are refused as
// "<what>: <reason>". Keep caller input out of `read_answer`: its faults would become 502s.
template <class F>
decltype(auto) read(std::string_view service, std::string_view what, F&& read_answer) {
  try {
    return std::forward<F>(read_answer)();
  } catch (const kivo::record::ValidationError& e) {
    refuse(service, std::string(what) + ": " + e.what());
  } catch (const std::out_of_range& e) {
    refuse(service, std::string(what) + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    refuse(service, std::string(what) + ": " + e.what());
  } catch (const boost::system::system_error& e) {
    refuse(service, std::string(what) + ": " + e.code().message());
  }
}

}  // namespace kivo::common::answer
