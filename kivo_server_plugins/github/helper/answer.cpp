/*
 * Checks the shape of JSON values step by step and throws a GithubPayloadError that names the
 * offending key or value. The member readers chain the lookup with the kind check, and the
 * references they return point into the caller's document, which must outlive them.
 */
#include "kivo_server_plugins/github/helper/answer.h"

namespace kivo::github::answer {

namespace json = boost::json;

void refuse(const std::string& reason) {
  throw GithubPayloadError("GitHub data failed validation: " + reason);
}

const json::object& object_of(const json::value& value, std::string_view what) {
  if (!value.is_object()) refuse(std::string(what) + " should be an object");
  return value.get_object();
}

const json::array& array_of(const json::value& value, std::string_view what) {
  if (!value.is_array()) refuse(std::string(what) + " should be a list");
  return value.get_array();
}

const json::value& member_of(const json::object& data, std::string_view key) {
  const json::value* v = data.if_contains(key);
  // refuse never returns, so the dereference below is reached only with a member that exists.
  if (!v) refuse(std::string(key) + " is missing");
  return *v;
}

const json::object& object_member(const json::object& data, std::string_view key) {
  return object_of(member_of(data, key), key);
}

const json::array& array_member(const json::object& data, std::string_view key) {
  return array_of(member_of(data, key), key);
}

}  // namespace kivo::github::answer
