#pragma once
// Enumerations of the search tasks kept as arrays of their texts, in declaration order.
#include <array>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/string.hpp>

#include "platform/record/bind.h"

namespace kivo::github::enum_texts {

// The member whose text is `text`, if any.
template <class E, std::size_t N>
std::optional<E> member_of_text(const std::array<std::string_view, N>& texts,
                                std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Members named by their upper-cased texts ("-" as "_"), valued by the texts.
template <class E, std::size_t N>
void describe_texts(kivo::record::EnumBinder<E>& b, const char* name,
                    const std::array<std::string_view, N>& texts) {
  b.name(name);
  for (std::size_t i = 0; i < N; ++i) {
    std::string upper(texts[i]);
    for (char& c : upper)
      c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    b.value(static_cast<E>(i), upper, boost::json::string(texts[i]));
  }
}

}  // namespace kivo::github::enum_texts
