#pragma once
// Linear-time scanners for the patterns of the Markdown update, each matching exactly what the
// regular expression beside it matches under Python's `re` (leftmost, non-overlapping, `\s` being
// Unicode white space, str.isspace). Positions are UTF-8 byte offsets.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::google_docs::helper::scan {

struct LinkMatch {
  std::string_view whole;
  std::string_view display_text;
  std::string_view url;
};

// \[([^\]]*)\]\((https?://[^\s)]+|www\.[^\s)]+)\)
std::vector<LinkMatch> markdown_links(std::string_view text);
// <a href="([^"]+)">([^<]*)</a>
std::vector<LinkMatch> html_anchors(std::string_view text);
// https?://\S+|www\.\S+ (first match)
std::optional<std::string_view> first_bare_url(std::string_view text);
// re.sub(r"(\* .+)\n(\s+\* )", r"\1\n\n\2", text)
std::string separate_nested_bullets(std::string_view text);
// str.strip()
std::string_view strip(std::string_view text);

// Length in bytes of the Unicode white-space character at `i` (str.isspace), or 0.
std::size_t space_at(std::string_view text, std::size_t i);

// Every occurrence of a set of patterns in a text, in one pass (Aho-Corasick over bytes).
class SubstringIndex {
 public:
  explicit SubstringIndex(const std::vector<std::string_view>& patterns);
  // Calls found(pattern, end) for every occurrence, by increasing end offset; a pattern that
  // holds `barrier` never matches, and matching restarts after each `barrier` byte.
  template <typename F>
  void for_each(std::string_view text, F&& found, int barrier = -1) const {
    std::size_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (static_cast<int>(c) == barrier) {
        state = 0;
        continue;
      }
      state = step(state, c);
      for (std::size_t s = nodes_[state].output ? state : nodes_[state].dict; s != 0;
           s = nodes_[s].dict)
        for (std::size_t p : nodes_[s].patterns) found(p, i + 1);
    }
  }
  bool empty() const { return nodes_.size() == 1; }

 private:
  struct Node {
    // The first edge inline (most states have one: no allocation), the others sorted by byte.
    unsigned char first_byte = 0;
    std::size_t first = 0;  // 0: no edge
    std::vector<std::pair<unsigned char, std::size_t>> next;
    std::size_t fail = 0;
    std::size_t dict = 0;  // nearest proper suffix state with patterns
    bool output = false;
    std::vector<std::size_t> patterns;
  };
  std::size_t child(std::size_t state, unsigned char c) const;
  template <typename F>
  void for_each_edge(const Node& node, F&& f) const {
    if (node.first != 0) f(node.first_byte, node.first);
    for (const auto& [c, s] : node.next) f(c, s);
  }
  std::size_t step(std::size_t state, unsigned char c) const;
  std::vector<Node> nodes_;
};

}  // namespace kivo::google_docs::helper::scan
