#pragma once
// multipart/form-data parsing, bounded and strict: malformed input is a BadRequest.
#include <string_view>

#include "platform/web/request.h"

namespace kivo::web {

// `content_type` is the request's Content-Type header value (holding the boundary).
MultipartForm parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace kivo::web
