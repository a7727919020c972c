// Pieces shared by the issue and pull-request search tasks: parked tokens, date-time
// parameters, digests and project details in their plain form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "platform/datetime/iso8601.h"

namespace kivo_core {
class CacheService;
class EncryptionManager;
}  // namespace kivo_core

namespace kivo::github::search {

// A date-time travels in a parameters map as {"$datetime": "<ISO text>"}.
inline constexpr std::string_view DATETIME_TAG = "$datetime";
boost::json::value datetime_value(const kivo::datetime::DateTime& value);
// The date-time of a tagged value or an ISO text; none for null or absent.
std::optional<kivo::datetime::DateTime> datetime_of(const boost::json::value* value);

// A value's digest form: tagged date-times become their plain text ("2024-01-01 00:00:00",
// fraction only when not zero, offset only when kept).
boost::json::value digest_form(const boost::json::value& value);
// Lower-case hex SHA-512 of the bytes.
std::string sha512_hex(std::string_view bytes);

// The caller's token parked at `auth_key` (cache value codec, then decrypted). Missing or
// unreadable credentials are a server fault (KivoException, 500); an unavailable cache stays
// the CacheUnavailableException it is.
std::string parked_token(kivo_core::CacheService& cache,
                         const kivo_core::EncryptionManager& encryption,
                         const std::string& auth_key, std::string_view search);

// (owner, name) of "owner/name"; std::invalid_argument unless the text splits into two parts.
std::pair<std::string, std::string> split_repository(const std::string& repository);

// A cached per-repository result as the joining tasks read it: a list of record objects, and
// issue numbers to project details (an object or null). Another shape throws
// std::invalid_argument.
boost::json::array record_list(boost::json::value& cached);
boost::json::object project_details(boost::json::value& cached);

// Argument `name` at `position`: from kwargs when given by name, else positional.
const boost::json::value* argument(const boost::json::array& args,
                                   const boost::json::object& kwargs, std::size_t position,
                                   std::string_view name);

// One entry of a joining task's results: (repository, records, project details, error).
struct RepositoryResult {
  std::string repository;
  const boost::json::array* records;
  const boost::json::object* project_details;
  std::optional<std::string> error;
};
RepositoryResult repository_result(const boost::json::value& entry);

// The plain form of the project details stored for `number`, or null.
boost::json::value project_details_of(const boost::json::object& project_details,
                                      const boost::json::value& number);

// Record reductions. Falsy as GitHub's payloads use it: null, false, 0, "", [] and {}.
bool truthy(const boost::json::value* value);
// The member, or null when absent.
boost::json::value copy_member(const boost::json::object& raw, std::string_view key);
// `inner` of the object member `outer`; null unless `outer` is truthy; a truthy non-object
// is an error.
boost::json::value object_text(const boost::json::object& raw, std::string_view outer,
                               std::string_view inner);
// `inner` of every object of the list member `outer` (absent: empty list; an element without
// it: null; anything but a list of objects: an error).
boost::json::array list_texts(const boost::json::object& raw, std::string_view outer,
                              std::string_view inner);

// The REST query of fetch parameters: date-times as YYYY-MM-DDTHH:MM:SSZ, lists comma-joined,
// other values as text.
boost::json::object listing_query(const boost::json::object& fetch_parameters);

// A storage for a result built of many small JSON values that live and die together: small
// blocks come from 64 KiB chunks, given back when the last value goes; large ones are freed at
// once. Up to 32 MiB of given-back chunks are kept for later results, whose writes then land on
// pages already mapped.
boost::json::storage_ptr result_storage();

// The texts of a field list (members or their texts).
std::vector<std::string> field_texts(const boost::json::value& fields);

}  // namespace kivo::github::search
