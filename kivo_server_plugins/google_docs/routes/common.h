#pragma once
// The tool descriptions of the Docs routes.
#include <string>
#include <string_view>

namespace kivo::google_docs::routes {

// The sentence, then the Args block and, when given, a Returns block.
inline std::string route_doc(std::string_view sentence, std::string_view returns = {}) {
  std::string doc(sentence);
  doc +=
      "\n\n"
      "            Args:\n"
      "                request: The request object.\n"
      "                http_headers: The HTTP headers.\n";
  if (!returns.empty()) {
    doc += "\n            Returns:\n                ";
    doc += returns;
    doc += "\n";
  }
  doc += "            ";
  return doc;
}

}  // namespace kivo::google_docs::routes
