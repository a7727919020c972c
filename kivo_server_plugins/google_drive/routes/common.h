#pragma once
// What the Drive route groups share: the caller's Google credentials and the doc texts.
#include <memory>
#include <string>
#include <string_view>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/handler/header.h"

namespace kivo::google_drive::routes {

// The tool description of a Drive route: the sentence, then the Args block.
inline std::string route_doc(std::string_view sentence, std::string_view paragraph = {}) {
  std::string doc(sentence);
  doc += "\n\n";
  if (!paragraph.empty()) {
    doc += "            ";
    doc += paragraph;
    doc += "\n\n";
  }
  doc +=
      "            Args:\n"
      "                request: The request object.\n"
      "                http_headers: The HTTP headers.\n"
      "            ";
  return doc;
}

}  // namespace kivo::google_drive::routes
