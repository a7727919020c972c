#pragma once
// The file types the comment summary accepts.
#include <array>

#include "kivo_server_plugins/common/mimetypes.h"

namespace kivo::google_docs {

inline constexpr std::array<kivo::common::MimeType, 2> GOOGLE_DOCS_SUPPORTED_MIME_TYPES = {
    kivo::common::MimeTypes::GOOGLE_DOCS, kivo::common::MimeTypes::DOCX};

}  // namespace kivo::google_docs
