#pragma once
// Common helper functions for Google Mail operations.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace kivo::google_mail::helper {

// A copy of a Gmail answer in which `raw` and every body `data`, at any depth (mappings, and
// mappings inside lists; lists inside lists are not descended), hold their text decoded from
// URL-safe Base64 as strict UTF-8. A value that is no complete Base64 or no UTF-8 stays as it
// came; a value holding a character outside ASCII fails the whole call (std::invalid_argument).
boost::json::object decode_email_body(const boost::json::object& response);

// The lenient URL-safe Base64 reading of one value: "+" and "/" accepted beside "-" and "_",
// other ASCII characters skipped, "=" padding ends the data; nothing when the last group is
// incomplete. std::invalid_argument for a character outside ASCII.
std::optional<std::string> decode_base64url_lenient(std::string_view text);

}  // namespace kivo::google_mail::helper
