// Reads a fuzz input as an HTTP request: "METHOD TARGET", header lines "Name: value", a blank
// line, then the body. Lines end with "\n" (a "\r" before it is dropped).
#pragma once
#include <string>
#include <string_view>

#include "platform/web/app.h"

namespace kivo::fuzz {

inline std::string_view take_line(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// `defaults` come first, so that a header of the input wins where handlers read the last one.
inline web::Request read_request(std::string_view input, web::Headers defaults = {}) {
  std::string_view first = take_line(input);
  std::size_t space = first.find(' ');
  std::string method(first.substr(0, space));
  std::string target(space == std::string_view::npos ? std::string_view("/")
                                                     : first.substr(space + 1));
  web::Headers headers = std::move(defaults);
  while (!input.empty()) {
    std::string_view line = take_line(input);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return web::make_request(std::move(method), std::move(target), std::move(headers),
                           std::string(input));
}

}  // namespace kivo::fuzz
