#pragma once
// The descriptions of the Gmail route handlers (the MCP tools' descriptions).
#include <string>
#include <string_view>

namespace kivo::google_mail::routes {

// First sentence, a blank line, an optional note paragraph and the "Args:" section, indented
// as the handlers' descriptions are everywhere.
inline std::string route_doc(std::string_view sentence, std::string_view note = {},
                             bool with_request = true) {
  std::string out(sentence);
  out += "\n\n";
  if (!note.empty()) {
    out += note;
    out += "\n\n";
  }
  out += "            Args:\n";
  if (with_request) out += "                request: The request object.\n";
  out += "                http_headers: The HTTP headers.\n            ";
  return out;
}

}  // namespace kivo::google_mail::routes
