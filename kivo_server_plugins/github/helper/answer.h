// Reading GitHub's answers: a value of a shape they are not read for is GitHub's fault,
// answered 502 as data that failed validation, never as the caller's or an unexplained 500.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "platform/record/errors.h"

namespace kivo::github::answer {

// GithubPayloadError "GitHub data failed validation: " + reason.
[[noreturn]] void refuse(const std::string& reason);

// `value` as an object or a list; refused as "<what> should be an object" ("... a list").
const boost::json::object& object_of(const boost::json::value& value, std::string_view what);
const boost::json::array& array_of(const boost::json::value& value, std::string_view what);
// The member `key` of `data`, refused as "<key> is missing" when absent; as an object or a list.
const boost::json::value& member_of(const boost::json::object& data, std::string_view key);
const boost::json::object& object_member(const boost::json::object& data, std::string_view key);
const boost::json::array& array_member(const boost::json::object& data, std::string_view key);

// Runs `read_answer` over GitHub's data. A member it lacks or a value of another kind than it
// reads (the failures of boost::json's checked accessors) and a record that fails validation
// are refused as "<what>: <reason>".
template <class F>
decltype(auto) read(std::string_view what, F&& read_answer) {
  try {
    return std::forward<F>(read_answer)();
  } catch (const kivo::record::ValidationError& e) {
    refuse(std::string(what) + ": " + e.what());
  } catch (const std::out_of_range& e) {
    refuse(std::string(what) + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    refuse(std::string(what) + ": " + e.what());
  } catch (const boost::system::system_error& e) {
    refuse(std::string(what) + ": " + e.code().message());
  }
}

}  // namespace kivo::github::answer
