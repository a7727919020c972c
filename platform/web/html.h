#pragma once
// Text for HTML pages.
#include <string>
#include <string_view>

namespace kivo::web {

// Text safe inside HTML elements and quoted attributes.
std::string html_escape(std::string_view text);

}  // namespace kivo::web
