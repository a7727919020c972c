#pragma once
// Reading the documents Docs returns: the copier trusts their shape, and a member it needs that
// is missing, or of the wrong kind, ends the copy with one error that names it.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kivo::google_docs::copy_content {

// A value error (answered 400): "Missing member \"textStyle\" in textRun".
class DocumentFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The member `key` of `object`, which must be there; `where` names the object in the message.
const boost::json::value& require_member(const boost::json::object& object, std::string_view key,
                                         std::string_view where);
const boost::json::object& require_object(const boost::json::object& object, std::string_view key,
                                          std::string_view where);
const boost::json::array& require_array(const boost::json::object& object, std::string_view key,
                                        std::string_view where);
std::string require_string(const boost::json::object& object, std::string_view key,
                           std::string_view where);
// The member as an object; an empty one when it is missing or null.
boost::json::object object_or_empty(const boost::json::object& object, std::string_view key,
                                    std::string_view where);
// The same without a copy: a shared empty object when the member is missing or null.
const boost::json::object& object_ref_or_empty(const boost::json::object& object,
                                               std::string_view key, std::string_view where);
// An integer member, `fallback` when it is missing.
std::int64_t integer_or(const boost::json::object& object, std::string_view key,
                        std::int64_t fallback, std::string_view where);
// The value itself as an object, for members of arrays.
const boost::json::object& as_object(const boost::json::value& value, std::string_view where);

}  // namespace kivo::google_docs::copy_content
