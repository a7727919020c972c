#include "kivo_server_plugins/utils/request.h"

#include <stdexcept>
#include <vector>

#include "platform/codec/codec.h"

namespace kivo::utils {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replaces every malformed UTF-8 sequence by U+FFFD.
std::string sanitise_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80                   ? 1
                    : (c >= 0xc2 && c <= 0xdf) ? 2
                    : (c >= 0xe0 && c <= 0xef) ? 3
                    : (c >= 0xf0 && c <= 0xf4) ? 4
                                               : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
    }
    if (ok && n == 4) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string quote_plus(std::string_view text) { return kivo::codec::form_encode(text); }

std::string unquote_plus(std::string_view text) {
  return sanitise_utf8(kivo::codec::percent_decode(text, true));
}

std::string append_query_param(std::string_view url, std::string_view key, std::string_view value) {
  std::string scheme;
  std::string_view rest = url;
  if (std::size_t colon = rest.find(':');
      colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
    bool valid = true;
    for (char c : rest.substr(0, colon))
      if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) valid = false;
    if (valid) {
      for (char c : rest.substr(0, colon))
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      rest = rest.substr(colon + 1);
    }
  }
  bool has_authority = false;
  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    has_authority = true;
    std::size_t end = rest.find_first_of("/?#", 2);
    authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    bool open = authority.find('[') != std::string_view::npos;
    bool close = authority.find(']') != std::string_view::npos;
    if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  }
  std::string_view fragment;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view path = rest, query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }

  // The other parameters stay as written; only the named one is set.
  std::string new_piece = quote_plus(key) + "=" + quote_plus(value);
  std::vector<std::string_view> pieces;
  bool replaced = false;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::string_view name = piece.substr(0, piece.find('='));
    if (!piece.empty() && unquote_plus(name) == key) {
      if (!replaced) pieces.push_back(new_piece);
      replaced = true;
    } else {
      pieces.push_back(piece);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!replaced) pieces.push_back(new_piece);
  // Empty pieces ("a=1&&b=2", a trailing "&") carry nothing and are dropped.
  std::string new_query;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (!new_query.empty()) new_query += '&';
    new_query += p;
  }

  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) out += "//" + std::string(authority);
  out += path;
  out += "?" + new_query;
  if (!fragment.empty()) out += "#" + std::string(fragment);
  return out;
}

}  // namespace kivo::utils
