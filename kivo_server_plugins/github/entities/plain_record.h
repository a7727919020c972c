// Plain records of GitHub REST payloads: fields in declared order, held as the JSON values
// GitHub sent (a present null included), only required fields checked.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/kivo_core/exceptions.h"

namespace kivo::github {

// GitHub sent a payload that a record cannot hold (a missing member, a bad timestamp, a value
// that fails validation): a fault on GitHub's side, answered 502.
class GithubPayloadError : public kivo_core::KivoException {
 public:
  explicit GithubPayloadError(const std::string& message) : KivoException(message, 502) {}
};

struct PlainField {
  std::string name;
  bool required = false;
  boost::json::value default_value = nullptr;  // when not required
};

class PlainRecord;
template <class R>
R build_plain(const boost::json::object& named, bool exact = false);

class PlainRecord {
 public:
  // The field's value; std::out_of_range for a name that is no field.
  const boost::json::value& get(std::string_view field) const;
  // Replaces a field's value; std::out_of_range for a name that is no field.
  void set(std::string_view field, boost::json::value value);
  // Every field by name, in declared order.
  const boost::json::object& to_dict() const { return values_; }
  friend bool operator==(const PlainRecord& a, const PlainRecord& b) {
    return a.values_ == b.values_;
  }

 protected:
  template <class R>
  friend R build_plain(const boost::json::object& named, bool exact);
  // Named values: undeclared names are dropped (or refused when `exact`), absent fields take
  // their default, an absent required field is a GithubPayloadError naming it.
  void assign(std::string_view record, const std::vector<PlainField>& fields,
              const boost::json::object& named, bool exact = false);

  boost::json::object values_;
};

// Builds R (a PlainRecord with `static const std::vector<PlainField>& fields()` and `NAME`)
// from named values.
template <class R>
R build_plain(const boost::json::object& named, bool exact) {
  R record;
  record.assign(R::NAME, R::fields(), named, exact);
  return record;
}

namespace plain {

// The member as an object; GithubPayloadError naming it when absent or not an object.
const boost::json::object& required_object(const boost::json::object& data, std::string_view key,
                                           std::string_view record);
// The member; GithubPayloadError naming it when absent.
const boost::json::value& required_member(const boost::json::object& data, std::string_view key,
                                          std::string_view record);
// A GitHub timestamp text ("Z" read as "+00:00") as ISO text with its offset; a text without
// offset stays without. GithubPayloadError for other texts and other kinds.
std::string timestamp(const boost::json::value& text, std::string_view field);
// Set: present and not null, false, 0, "", [] or {}.
bool is_set(const boost::json::object& data, std::string_view key);

// Fields without default, in order; the same list with further fields defaulting to null.
std::vector<PlainField> required(std::initializer_list<const char*> names);
std::vector<PlainField> with_optional(std::vector<PlainField> fields,
                                      std::initializer_list<const char*> names);
// The member, null when absent.
boost::json::value member_or_null(const boost::json::object& data, std::string_view key);
// The `required_keys` (GithubPayloadError naming a missing one) and `optional_keys` (null when
// absent) of `data`, in that order.
boost::json::object pick(const boost::json::object& data,
                         std::initializer_list<const char*> required_keys,
                         std::initializer_list<const char*> optional_keys, std::string_view record);

}  // namespace plain
}  // namespace kivo::github
