#pragma once
// The request headers a handler sees: a typed record of the documented ones, and a
// case-insensitive view of all of them.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/record/record.h"

namespace kivo::handler {

// Exposed default headers.
class ExposedDefaultHeaders : public kivo::record::Model {
 public:
  std::string x_api_key;
  std::optional<std::string> authorization;
  std::optional<std::string> x_kivo_integration;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> user_agent;
  std::optional<std::string> x_forwarded_for;
  std::optional<std::string> x_forwarded_proto;

  // Validates a mapping of field names to values; names that are not fields are ignored.
  static ExposedDefaultHeaders validate(const boost::json::value& values);
  // From raw request headers: each name lower-cased with "-" turned into "_" and white space
  // around it dropped; a name sent more than once counts with its last value.
  static ExposedDefaultHeaders from_headers(
      const std::vector<std::pair<std::string, std::string>>& headers);
  // The same, the values moved out of the headers.
  static ExposedDefaultHeaders from_headers(
      std::vector<std::pair<std::string, std::string>>&& headers);

  static void describe(kivo::record::Binder<ExposedDefaultHeaders>& b);
};

// Case-insensitive view of all raw request headers; of a name sent more than once, the last value
// counts.
class HttpHeaders {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  HttpHeaders() = default;
  explicit HttpHeaders(const Fields& headers);  // a copy
  explicit HttpHeaders(const std::map<std::string, std::string>& headers);
  // Over headers that outlive it, copying nothing: the form of the per-request checks.
  static HttpHeaders view_of(const Fields& headers);

  // Values are views into the headers, valid while they (or this view's copies) live.
  std::optional<std::string_view> authorization() const { return get_header("authorization"); }
  std::optional<std::string_view> content_type() const { return get_header("content-type"); }
  std::optional<std::string_view> accept() const { return get_header("accept"); }
  // The value of the header of that name, compared case-insensitively, or nothing.
  std::optional<std::string_view> get_header(std::string_view name) const;

 private:
  std::shared_ptr<const Fields> owned_;
  const Fields* fields_ = nullptr;
};

}  // namespace kivo::handler
