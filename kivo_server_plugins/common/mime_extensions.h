#pragma once
// File-name extensions and media types: one compiled-in table, the same on every host.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::common {

inline constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// The media type of a file name from its last extension, matched without regard to case;
// nothing when the name has none or the table lacks it.
std::optional<std::string_view> guess_media_type(std::string_view filename);
// Same, with application/octet-stream for an unknown name.
std::string_view media_type_for_filename(std::string_view filename);
// The first extension of a media type (".pdf" for application/pdf), its dot included;
// nothing for a type the table lacks.
std::optional<std::string_view> extension_for_media_type(std::string_view media_type);

}  // namespace kivo::common
