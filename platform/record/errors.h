// Validation failures in the familiar shape: a list of
// {"type", "loc", "msg", "input"[, "ctx"]} objects, all field errors collected.
#pragma once

#include <boost/json.hpp>

#include <exception>
#include <string>

namespace kivo::record {

class ValidationError : public std::exception {
 public:
  // `title` names what was validated (usually the record name).
  ValidationError(std::string title, boost::json::array errors);

  const std::string& title() const { return title_; }
  // Each entry: {"type": code, "loc": [names and indexes], "msg": text,
  // "input": the offending value[, "ctx": {...}]}.
  const boost::json::array& errors() const { return errors_; }
  // "N validation error(s) for Title" followed by one block per error.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string title_;
  boost::json::array errors_;
  std::string text_;
};

}  // namespace kivo::record
