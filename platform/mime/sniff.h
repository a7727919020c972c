#pragma once
// Media types told from content with libmagic.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::mime {

// The media type libmagic reads from the first `max_bytes` of `data` (all of it by default);
// none when libmagic fails (its database missing or unreadable).
std::optional<std::string> sniff_media_type(std::string_view data,
                                            std::size_t max_bytes = std::string_view::npos);

}  // namespace kivo::mime
