// The scanners of the Markdown update on any text: matches lie in order without overlap and
// their groups inside them, the bullet rule only adds line feeds, and the substring index finds
// what a plain search finds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/google_docs/helper/markdown_scanners.h"

namespace scan = kivo::google_docs::helper::scan;

namespace {

// Aborts rather than asserts, so a broken rule stops the fuzzer in builds with NDEBUG too.
void check(bool ok) {
  if (!ok) std::abort();
}

// Compares addresses, not characters: the part must be a view into the same buffer, and an equal
// string stored elsewhere fails. An empty view at the very end of the whole passes.
bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The cursor is the end of the previous match, so the next one may start right there but not
// earlier.
void check_matches(const std::vector<scan::LinkMatch>& matches, std::string_view text) {
  const char* cursor = text.data();
  for (const auto& m : matches) {
    check(m.whole.data() >= cursor && inside(m.whole, text));
    check(inside(m.display_text, m.whole) && inside(m.url, m.whole) && !m.url.empty());
    cursor = m.whole.data() + m.whole.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_matches(scan::markdown_links(text), text);
  check_matches(scan::html_anchors(text), text);
  if (auto url = scan::first_bare_url(text)) check(inside(*url, text) && url->size() > 4);

  const std::string spaced = scan::separate_nested_bullets(text);
  std::string without;
  // Here j is the next character of the input still to be matched. For input "ab" and result
  // "a\nb", a moves j to 1, the line feed differs from b and is let through, and b moves j to 2,
  // the input's size.
  for (std::size_t i = 0, j = 0; i < spaced.size(); ++i) {
    if (j < text.size() && spaced[i] == text[j]) {
      ++j;
    } else {
      check(spaced[i] == '\n');
    }
    if (i + 1 == spaced.size()) check(j == text.size());
  }
  // Stripping must be idempotent: a second pass finds nothing more to remove.
  const std::string_view stripped = scan::strip(text);
  check(scan::strip(stripped) == stripped);

  // Patterns: the input's first few words.
  std::vector<std::string_view> patterns;
  // Takes up to four space-separated words, each cut to eight bytes. Consecutive spaces yield no
  // empty pattern, and the min turns a missing space into the end of the text, which also ends the
  // loop.
  for (std::size_t start = 0; start < text.size() && patterns.size() < 4;) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) patterns.push_back(text.substr(start, std::min<std::size_t>(end - start, 8)));
    start = end + 1;
  }
  const scan::SubstringIndex index(patterns);
  std::vector<std::size_t> found(patterns.size(), std::string_view::npos);
  // The index reports a pattern's number and the offset just past its match, so the start is the
  // end minus the pattern's size. Only the first report per pattern counts: in "ab cab", "ab" ends
  // at 2 and is recorded at 0, and its later match ending at 6 is ignored.
  index.for_each(text, [&](std::size_t p, std::size_t end) {
    if (found[p] == std::string_view::npos) found[p] = end - patterns[p].size();
  });
  // Every pattern was cut from the text, so the plain search always succeeds and a pattern the
  // index never reported fails here.
  for (std::size_t p = 0; p < patterns.size(); ++p) check(found[p] == text.find(patterns[p]));
  return 0;
}
