/*
 * Scans UTF-8 text byte by byte for Markdown links, HTML anchors and bare URLs, widens the break
 * before nested bullets, trims white space and finds many substrings in one pass. The two link
 * scanners walk a rising offset and ask NextByte and NextStop for the next delimiter; these keep
 * their last hit, so failed attempts do not rescan the same bytes. White space is decided by
 * space_at, which keeps the scans consistent. Links, URLs and stripped text are returned as views,
 * so the caller's text must outlive them. SubstringIndex is separate: its constructor builds a
 * trie with fallback links, which step then follows.
 */
#include "kivo_server_plugins/google_docs/helper/markdown_scanners.h"

#include <algorithm>
#include <deque>

namespace kivo::google_docs::helper::scan {

namespace {

constexpr std::size_t NPOS = std::string_view::npos;

// First offset >= `from` whose byte is `c`, remembered so that rising starts cost no rescan.
class NextByte {
 public:
  NextByte(std::string_view text, char c) : text_(text), c_(c) {}
  std::size_t from(std::size_t i) {
    // No c_ lies in [from_, found_), so a start within that range or on found_ has the same
    // answer. The initial from_ of NPOS forces the first search, and a found_ of NPOS answers
    // later starts without another one.
    if (i < from_ || i > found_) {
      from_ = i;
      found_ = text_.find(c_, i);
    }
    return found_;
  }

 private:
  std::string_view text_;
  char c_;
  std::size_t from_ = NPOS;
  std::size_t found_ = 0;
};

// First offset >= `from` that holds white space or ")", remembered like NextByte.
class NextStop {
 public:
  explicit NextStop(std::string_view text, bool stop_at_paren)
      : text_(text), paren_(stop_at_paren) {}
  std::size_t from(std::size_t i) {
    if (from_ == NPOS || i < from_ || i > found_) {
      from_ = i;
      // With no stop left the answer is the text size, not NPOS, so a caller must compare it with
      // the size before reading that byte.
      found_ = text_.size();
      for (std::size_t k = i; k < text_.size(); ++k) {
        // Single-byte steps are enough, because space_at returns 0 on a UTF-8 continuation byte
        // and so cannot match inside a character.
        if ((paren_ && text_[k] == ')') || space_at(text_, k) != 0) {
          found_ = k;
          break;
        }
      }
    }
    return found_;
  }

 private:
  std::string_view text_;
  bool paren_;
  std::size_t from_ = NPOS;
  std::size_t found_ = 0;
};

bool at(std::string_view text, std::size_t i, std::string_view word) {
  // substr throws for an offset past the end, hence the bound first; an offset equal to the size
  // just yields an empty view.
  return i <= text.size() && text.substr(i).starts_with(word);
}

// Length of a URL scheme prefix at `i` for the two link alternatives: "https://", "http://",
// "www."; 0 when none.
std::size_t url_prefix(std::string_view text, std::size_t i) {
  if (at(text, i, "https://")) return 8;
  if (at(text, i, "http://")) return 7;
  if (at(text, i, "www.")) return 4;
  return 0;
}

}  // namespace

// The offset must be below text.size(), because the first byte is read unchecked.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
  // Bytes past the end read as 0, which no case below accepts, so a sequence cut off by the end of
  // the text is not white space.
  const auto byte = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  // U+0085 and U+00A0.
  if (c == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    const auto b1 = byte(1);
    const auto b2 = byte(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                              // U+2000-200A, U+2028, U+2029, U+202F
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (c == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

std::vector<LinkMatch> markdown_links(std::string_view text) {
  std::vector<LinkMatch> out;
  NextByte open(text, '[');
  NextByte close(text, ']');
  NextStop stop(text, true);
  std::size_t i = 0;
  while ((i = open.from(i)) != NPOS) {
    // [^\]]* cannot pass a "]" and must end on one: the first "]" closes the display text.
    const std::size_t j = close.from(i + 1);
    if (j == NPOS) break;
    if (at(text, j + 1, "(")) {
      const std::size_t u = j + 2;
      const std::size_t prefix = url_prefix(text, u);
      if (prefix != 0) {
        const std::size_t end = stop.from(u + prefix);
        // At least one byte must follow the prefix, and the first stop must be the ")" itself: a
        // URL ended by white space or by the end of the text is no link.
        if (end > u + prefix && end < text.size() && text[end] == ')') {
          out.push_back({text.substr(i, end + 1 - i), text.substr(i + 1, j - i - 1),
                         text.substr(u, end - u)});
          i = end + 1;
          continue;
        }
      }
    }
    // Every "[" before j closes at j too, and fails the same way.
    i = j + 1;
  }
  return out;
}

// For <a href="u">t</a>, u is 9, q is 10, d is 12 and lt is 13, so the whole match is 17 bytes.
// The address must not be empty but its scheme is not checked; the display text may be empty.
std::vector<LinkMatch> html_anchors(std::string_view text) {
  std::vector<LinkMatch> out;
  constexpr std::string_view OPEN = "<a href=\"";
  NextByte quote(text, '"');
  NextByte angle(text, '<');
  std::size_t i = 0;
  while ((i = text.find(OPEN, i)) != NPOS) {
    const std::size_t u = i + OPEN.size();
    const std::size_t q = quote.from(u);
    if (q != NPOS && q > u && at(text, q + 1, ">")) {
      const std::size_t d = q + 2;
      const std::size_t lt = angle.from(d);
      if (lt != NPOS && at(text, lt, "</a>")) {
        out.push_back({text.substr(i, lt + 4 - i), text.substr(d, lt - d), text.substr(u, q - u)});
        i = lt + 4;
        continue;
      }
    }
    ++i;
  }
  return out;
}

std::optional<std::string_view> first_bare_url(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != 'h' && c != 'w') continue;
    const std::size_t prefix = url_prefix(text, i);
    if (prefix == 0) continue;
    std::size_t end = i + prefix;
    while (end < text.size() && space_at(text, end) == 0) ++end;
    if (end > i + prefix) return text.substr(i, end - i);
  }
  return std::nullopt;
}

std::string separate_nested_bullets(std::string_view text) {
  std::string out;
  // Each match adds exactly one byte, so 16 matches fit before the string has to grow.
  out.reserve(text.size() + 16);
  // Everything before this offset is already in the output; the tail is appended after the loop,
  // also when the loop breaks early.
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = text.find("* ", i)) != NPOS) {
    // (\* .+)\n : ".+" is the rest of the line, at least one byte, up to its line feed.
    const std::size_t eol = text.find('\n', i + 2);
    if (eol == NPOS) break;
    if (eol > i + 2) {
      // (\s+\* ) : the whole white-space run, then "* ".
      std::size_t k = eol + 1;
      while (k < text.size()) {
        const std::size_t n = space_at(text, k);
        if (n == 0) break;
        k += n;
      }
      if (k > eol + 1 && at(text, k, "* ")) {
        // For "* a\n  * b", eol is 3 and k is 6: "* a", two line feeds and "  * " are written, and
        // both offsets move to 8. The nested marker is thereby consumed and cannot open the next
        // match.
        out.append(text.substr(copied, eol - copied));
        out += "\n\n";
        out.append(text.substr(eol + 1, k + 2 - (eol + 1)));
        copied = k + 2;
        i = k + 2;
        continue;
      }
    }
    // Any other "* " of this line ends at the same line feed and fails the same way.
    i = eol + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string_view strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at the last byte that is no UTF-8 continuation byte.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = space_at(text, start);
    // The white-space character has to end exactly at end; otherwise stray continuation bytes
    // after it would be trimmed along with it.
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Node 0 is the root. No edge leads back to it, so 0 can also mean "no child". Pattern bytes are
// copied into the edges, so the views are needed only during construction; matches are reported by
// index in this vector.
SubstringIndex::SubstringIndex(const std::vector<std::string_view>& patterns) {
  // At most one state per pattern byte: reserved, so that no regrowth moves every node again.
  std::size_t bytes = 0;
  for (const auto pattern : patterns) bytes += pattern.size();
  nodes_.reserve(bytes + 1);
  nodes_.emplace_back();
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    std::size_t state = 0;
    for (char ch : patterns[p]) {
      const auto c = static_cast<unsigned char>(ch);
      std::size_t next = child(state, c);
      if (next == 0) {
        next = nodes_.size();
        Node& node = nodes_[state];
        if (node.first == 0) {
          node.first_byte = c;
          node.first = next;
        } else {
          auto& edges = node.next;
          // Child states are at least 1, so the pair (c, 0) sorts just before any edge for c, and
          // the insertion keeps the order that child searches by.
          edges.insert(
              std::lower_bound(edges.begin(), edges.end(), std::make_pair(c, std::size_t{0})),
              {c, next});
        }
        nodes_.emplace_back();
      }
      state = next;
    }
    // An empty pattern stays at the root and is never reported. Equal patterns share a state,
    // which lists each of their indices.
    if (state != 0) {
      nodes_[state].output = true;
      nodes_[state].patterns.push_back(p);
    }
  }
  // Failure and dictionary links, breadth first.
  std::deque<std::size_t> queue;
  // The root's children keep fail and dict at 0. Breadth-first order matters because a fail link
  // leads to a shallower state, whose own links must already be final.
  for_each_edge(nodes_[0], [&](unsigned char, std::size_t s) { queue.push_back(s); });
  while (!queue.empty()) {
    const std::size_t state = queue.front();
    queue.pop_front();
    for_each_edge(nodes_[state], [&](unsigned char c, std::size_t s) {
      std::size_t f = nodes_[state].fail;
      while (f != 0 && child(f, c) == 0) f = nodes_[f].fail;
      std::size_t target = child(f, c);
      if (target == s) target = 0;
      nodes_[s].fail = target;
      // With patterns "he" and "she", the state for "she" fails to the one for "he", which has
      // output and becomes its dict link. Reading "she" therefore reports both at end offset 3.
      nodes_[s].dict = nodes_[target].output ? target : nodes_[target].dict;
      queue.push_back(s);
    });
  }
}

std::size_t SubstringIndex::child(std::size_t state, unsigned char c) const {
  const Node& node = nodes_[state];
  if (node.first != 0 && node.first_byte == c) return node.first;
  const auto& edges = node.next;
  auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(c, std::size_t{0}));
  return it != edges.end() && it->first == c ? it->second : 0;
}

// Each fail link shortens the matched suffix, so the loop ends at the root at the latest, where a
// byte without an edge leaves the state at 0.
std::size_t SubstringIndex::step(std::size_t state, unsigned char c) const {
  while (true) {
    if (const std::size_t next = child(state, c); next != 0) return next;
    if (state == 0) return 0;
    state = nodes_[state].fail;
  }
}

}  // namespace kivo::google_docs::helper::scan
