/*
 * Stores a record's values in one JSON object driven by its field list, and supplies the checks
 * the GitHub records share. assign copies the declared fields out of a named object, filling
 * defaults and reporting missing members. The functions in plain read, check and convert payload
 * members beforehand, and turn faults into GithubPayloadError with the member's name.
 */
#include "kivo_server_plugins/github/entities/plain_record.h"

#include "kivo_server_plugins/github/helper/common.h"
#include "platform/datetime/iso8601.h"

namespace kivo::github {

namespace json = boost::json;

const json::value& PlainRecord::get(std::string_view field) const { return values_.at(field); }

void PlainRecord::set(std::string_view field, json::value value) {
  // at finds existing fields and throws for an unknown name, so set can replace a value but not
  // add a field.
  values_.at(field) = std::move(value);
}

void PlainRecord::assign(std::string_view record, const std::vector<PlainField>& fields,
                         const json::object& named, bool exact) {
  // Runs before the copying, so an unexpected member is reported ahead of a missing one. Without
  // exact, undeclared members are silently dropped.
  if (exact) {
    for (const auto& member : named) {
      bool declared = false;
      for (const PlainField& f : fields) declared = declared || f.name == member.key();
      if (!declared)
        throw GithubPayloadError(std::string(record) + " got an unexpected member '" +
                                 std::string(member.key()) + "'");
    }
  }
  json::object values;
  values.reserve(fields.size());
  for (const PlainField& f : fields) {
    // Presence is what counts: a required member holding null is accepted. Values are stored in
    // field order, not payload order.
    if (const json::value* v = named.if_contains(f.name))
      values.emplace(f.name, *v);
    else if (f.required)
      throw GithubPayloadError(std::string(record) + " is missing the required member '" + f.name +
                               "'");
    else
      values.emplace(f.name, f.default_value);
  }
  // Replaced only after every field has passed, so an exception leaves the earlier values in
  // place.
  values_ = std::move(values);
}

namespace plain {

// The reference points into data and ends with it. A null value passes, so callers that need a
// certain kind must check it themselves.
const json::value& required_member(const json::object& data, std::string_view key,
                                   std::string_view record) {
  const json::value* v = data.if_contains(key);
  if (!v)
    throw GithubPayloadError(std::string(record) + " is missing the required member '" +
                             std::string(key) + "'");
  return *v;
}

const json::object& required_object(const json::object& data, std::string_view key,
                                    std::string_view record) {
  const json::value& v = required_member(data, key, record);
  if (!v.is_object())
    throw GithubPayloadError(std::string(record) + " member '" + std::string(key) +
                             "' is not an object");
  return v.get_object();
}

std::string timestamp(const json::value& text, std::string_view field) {
  if (!text.is_string())
    throw GithubPayloadError("GitHub sent a " + std::string(field) + " that is not a date text");
  std::string iso;
  for (const char c : text.get_string()) {
    // Rewrites the UTC mark as a numeric offset before parsing, so a time ending in "10:00:00Z" is
    // parsed as "10:00:00+00:00". The result is the parser's own ISO form, not the text GitHub
    // sent.
    if (c == 'Z')
      iso += "+00:00";
    else
      iso += c;
  }
  try {
    return kivo::datetime::parse_iso8601(iso).to_iso();
  } catch (const std::invalid_argument& e) {
    // Translated so that callers meet the same exception type for a bad date as for a missing
    // member.
    throw GithubPayloadError("GitHub sent a " + std::string(field) +
                             " that is no ISO 8601 date: " + e.what());
  }
}

bool is_set(const json::object& data, std::string_view key) {
  const json::value* v = data.if_contains(key);
  return v && !is_empty(v);
}

std::vector<PlainField> required(std::initializer_list<const char*> names) {
  std::vector<PlainField> out;
  for (const char* n : names) out.push_back({n, true});
  return out;
}

std::vector<PlainField> with_optional(std::vector<PlainField> fields,
                                      std::initializer_list<const char*> names) {
  // Appended after the required fields, which therefore come first in the stored record.
  for (const char* n : names) fields.push_back({n});
  return fields;
}

// Returns a copy, since the null for a missing member has no place in data to refer to.
json::value member_or_null(const json::object& data, std::string_view key) {
  const json::value* v = data.if_contains(key);
  return v ? *v : json::value(nullptr);
}

// The result holds each listed key, with null for a missing optional one, and drops the rest of
// data. Required keys are checked first, in list order, so the first missing one is named in the
// error.
json::object pick(const json::object& data, std::initializer_list<const char*> required_keys,
                  std::initializer_list<const char*> optional_keys, std::string_view record) {
  json::object out;
  for (const char* k : required_keys) out[k] = required_member(data, k, record);
  for (const char* k : optional_keys) out[k] = member_or_null(data, k);
  return out;
}

}  // namespace plain
}  // namespace kivo::github
