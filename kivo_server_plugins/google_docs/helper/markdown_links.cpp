// Link restoration of the Markdown update: the links written in the Markdown become hyperlinks
// of one look in the converted document. Positions are UTF-8 byte offsets throughout.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kivo_server_plugins/google_docs/helper/markdown_scanners.h"
#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"

namespace kivo::google_docs::helper {

namespace docx = office::docx;

namespace {

constexpr std::size_t NPOS = std::string_view::npos;

std::uint32_t trigram(std::string_view text, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8 |
         static_cast<unsigned char>(text[i + 2]);
}

// A text of one or two bytes as a key of its own, apart from every trigram.
std::uint32_t short_gram(std::string_view text) {
  std::uint32_t key = std::uint32_t{1} << 24 | static_cast<std::uint32_t>(text.size()) << 16;
  for (std::size_t i = 0; i < text.size(); ++i)
    key |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  return key;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const std::size_t h = std::hash<std::string_view>()(p.first);
    return h ^
           (std::hash<std::string_view>()(p.second) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
  }
};

// The display texts a paragraph shows, each with its first position in the paragraph's text,
// in the order their first occurrences end; the empty one (when an entry has it) first, at 0.
using Shown = std::vector<std::pair<std::size_t, std::size_t>>;  // (display, position)

// What the paragraph pass looks up, built once from the links and the Markdown. Each paragraph
// costs what its own text, runs and display texts hold, not the number of links: entries are
// reached through their display texts and URLs.
class LinkIndex {
 public:
  LinkIndex(const LinkPatterns& links, std::string_view markdown);

  const LinkPatterns& links() const { return links_; }
  // Entries whose display text is `text`, in link-map order.
  const std::vector<std::size_t>* with_display_text(std::string_view text) const {
    const auto found = by_display_.find(text);
    return found == by_display_.end() ? nullptr : &found->second;
  }
  // The first entry, in link-map order, of display text `text` and URL `url`, or NPOS.
  std::size_t first_with(std::string_view text, std::string_view url) const {
    const auto found = by_display_and_url_.find({text, url});
    return found == by_display_and_url_.end() ? NPOS : found->second;
  }
  // The display texts `text` shows; marked as shown until the next call.
  Shown shown_in(std::string_view text) const;
  // The URL of the first entry, in Markdown line order and then link-map order, whose key lies in
  // a line that shows `text` or one of `run_texts` and whose display text is `shown`.
  std::optional<std::string_view> embedded_url(std::string_view text,
                                               const std::vector<std::string>& run_texts,
                                               const Shown& shown) const;
  // (first position, display text) of each shown display text that has an entry with `url`, once
  // per such entry of the empty display text, sorted.
  std::vector<std::pair<std::size_t, std::string_view>> shown_with_url(const Shown& shown,
                                                                       std::string_view url) const;
  // Per-display-text counter of paragraphs that showed a display text with several URLs.
  std::size_t& counter(std::string_view display_text) {
    return counters_.try_emplace(std::string(display_text), 0).first->second;
  }

 private:
  bool marked(std::size_t display) const { return marks_[display] == generation_; }
  // The first line before `limit` that holds `text` and the key of an entry of a shown display
  // text, or `limit`.
  std::size_t first_line_showing(std::string_view text, const Shown& shown,
                                 std::size_t limit) const;
  // The first entry of line `l` whose display text is shown, or NPOS.
  std::size_t first_shown_entry(std::size_t l) const;

  const LinkPatterns& links_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_display_;
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, PairHash>
      by_display_and_url_;                                                // first entry
  std::unordered_map<std::string_view, std::size_t> empty_display_urls_;  // entries per URL
  std::vector<std::string_view> displays_;  // distinct non-empty display texts, then ""
  std::size_t empty_display_ = NPOS;        // the index of "" when an entry has it
  std::vector<std::size_t> display_of_;     // by entry
  scan::SubstringIndex display_index_;
  std::vector<std::string_view> lines_;                    // Markdown lines holding a key
  std::vector<std::vector<std::size_t>> line_entries_;     // entries whose key is in that line
  std::vector<std::vector<std::uint32_t>> display_lines_;  // lines of a display text's entries
  // Three-byte sequences, and texts of one or two bytes -> the lines that hold them, in order:
  // the lines that can show a text.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> gram_lines_;
  mutable std::vector<std::size_t> marks_;  // by display: the generation that showed it
  mutable std::size_t generation_ = 0;
  std::unordered_map<std::string, std::size_t> counters_;
};

std::vector<std::string_view> distinct_displays(const LinkPatterns& links) {
  std::vector<std::string_view> out;
  std::unordered_map<std::string_view, bool> seen;
  for (const auto& link : links)
    if (!link.display_text.empty() && seen.emplace(link.display_text, true).second)
      out.push_back(link.display_text);
  return out;
}

LinkIndex::LinkIndex(const LinkPatterns& links, std::string_view markdown)
    : links_(links), displays_(distinct_displays(links)), display_index_(displays_) {
  std::unordered_map<std::string_view, std::size_t> display_number;
  for (std::size_t d = 0; d < displays_.size(); ++d) display_number.emplace(displays_[d], d);
  const bool any_empty = std::any_of(links.begin(), links.end(),
                                     [](const LinkPattern& l) { return l.display_text.empty(); });
  if (any_empty) empty_display_ = displays_.size();
  display_of_.resize(links.size());
  for (std::size_t e = 0; e < links.size(); ++e) {
    const LinkPattern& link = links[e];
    by_display_[link.display_text].push_back(e);
    by_display_and_url_.try_emplace({link.display_text, link.url}, e);
    if (link.display_text.empty()) {
      display_of_[e] = empty_display_;
      ++empty_display_urls_[link.url];
    } else {
      display_of_[e] = display_number.at(link.display_text);
    }
  }
  marks_.assign(displays_.size() + 1, 0);
  display_lines_.resize(displays_.size() + 1);

  // Lines (split at line feeds) and the keys each holds, in one pass over the Markdown.
  std::vector<std::string_view> keys;
  keys.reserve(links.size());
  for (const auto& link : links) keys.push_back(link.key);
  const scan::SubstringIndex key_index(keys);
  std::vector<std::size_t> last_line_of(links.size(), NPOS);  // of each entry, in lines_
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < markdown.size(); ++i)
    if (markdown[i] == '\n') line_starts.push_back(i + 1);
  std::size_t line = 0;
  std::size_t last_line = NPOS;
  key_index.for_each(
      markdown,
      [&](std::size_t entry, std::size_t end) {
        while (line + 1 < line_starts.size() && line_starts[line + 1] <= end - 1) ++line;
        if (line != last_line) {
          const std::size_t start = line_starts[line];
          const std::size_t stop = markdown.find('\n', start);
          lines_.push_back(markdown.substr(start, stop == NPOS ? NPOS : stop - start));
          line_entries_.emplace_back();
          last_line = line;
        }
        const std::size_t l = lines_.size() - 1;
        if (last_line_of[entry] != l) {
          last_line_of[entry] = l;
          line_entries_.back().push_back(entry);
          auto& of_display = display_lines_[display_of_[entry]];
          if (of_display.empty() || of_display.back() != l)
            of_display.push_back(static_cast<std::uint32_t>(l));
        }
      },
      '\n');
  for (auto& entries : line_entries_) std::sort(entries.begin(), entries.end());
  for (std::uint32_t l = 0; l < lines_.size(); ++l) {
    const std::string_view line = lines_[l];
    for (std::size_t i = 0; i < line.size(); ++i) {
      for (std::size_t n = 1; n <= 3 && i + n <= line.size(); ++n) {
        auto& holders = gram_lines_[n == 3 ? trigram(line, i) : short_gram(line.substr(i, n))];
        if (holders.empty() || holders.back() != l) holders.push_back(l);
      }
    }
  }
}

Shown LinkIndex::shown_in(std::string_view text) const {
  Shown out;
  ++generation_;
  if (empty_display_ != NPOS) {
    marks_[empty_display_] = generation_;
    out.emplace_back(empty_display_, 0);
  }
  display_index_.for_each(text, [&](std::size_t d, std::size_t end) {
    if (marked(d)) return;
    marks_[d] = generation_;
    out.emplace_back(d, end - displays_[d].size());
  });
  return out;
}

std::size_t LinkIndex::first_shown_entry(std::size_t l) const {
  for (std::size_t e : line_entries_[l])
    if (marked(display_of_[e])) return e;
  return NPOS;
}

std::size_t LinkIndex::first_line_showing(std::string_view text, const Shown& shown,
                                          std::size_t limit) const {
  if (text.find('\n') != NPOS) return limit;  // no line holds a line feed
  // The lines of the shown display texts' entries, and their count.
  std::size_t shown_lines = 0;
  for (const auto& [d, position] : shown) shown_lines += display_lines_[d].size();
  if (text.empty()) {
    std::size_t first = limit;
    for (const auto& [d, position] : shown)
      if (!display_lines_[d].empty()) first = std::min<std::size_t>(first, display_lines_[d][0]);
    return first;
  }
  // Only lines that hold the text's rarest three bytes (or the text, when shorter) can hold it.
  const std::vector<std::uint32_t>* rarest = nullptr;
  if (text.size() < 3) {
    const auto found = gram_lines_.find(short_gram(text));
    if (found == gram_lines_.end()) return limit;
    rarest = &found->second;
  }
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    const auto found = gram_lines_.find(trigram(text, i));
    if (found == gram_lines_.end()) return limit;
    if (rarest == nullptr || found->second.size() < rarest->size()) rarest = &found->second;
  }
  if (rarest->size() <= shown_lines) {
    for (std::uint32_t l : *rarest) {
      if (l >= limit) break;
      if ((text.size() <= 3 || lines_[l].find(text) != NPOS) && first_shown_entry(l) != NPOS)
        return l;
    }
    return limit;
  }
  // Fewer lines hold a shown display text's entry: those, merged in order.
  using Cursor = std::pair<std::uint32_t, std::size_t>;  // (line, shown index)
  std::vector<Cursor> heap;
  std::vector<std::size_t> next(shown.size(), 1);
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (!display_lines_[shown[i].first].empty())
      heap.emplace_back(display_lines_[shown[i].first][0], i);
  const auto later = [](const Cursor& a, const Cursor& b) { return a > b; };
  std::make_heap(heap.begin(), heap.end(), later);
  std::size_t last = NPOS;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const auto [l, i] = heap.back();
    heap.pop_back();
    if (l >= limit) break;
    if (l != last && lines_[l].find(text) != NPOS) return l;
    last = l;
    const auto& own = display_lines_[shown[i].first];
    if (next[i] < own.size()) {
      heap.emplace_back(own[next[i]++], i);
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  return limit;
}

std::optional<std::string_view> LinkIndex::embedded_url(std::string_view text,
                                                        const std::vector<std::string>& run_texts,
                                                        const Shown& shown) const {
  if (lines_.empty() || shown.empty()) return std::nullopt;
  // The first line that shows the text or one of the run texts and holds the key of an entry
  // whose display text occurs in the text; its first such entry in link-map order. A run text
  // met again gives the line it gave before, or none before the first line found since.
  std::size_t first = first_line_showing(text, shown, lines_.size());
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const auto& run_text : run_texts) {
    const auto [at, fresh] = seen.try_emplace(run_text, 0);
    if (fresh) at->second = first_line_showing(run_text, shown, first);
    first = std::min(first, at->second);
  }
  if (first == lines_.size()) return std::nullopt;
  return links_[first_shown_entry(first)].url;
}

std::vector<std::pair<std::size_t, std::string_view>> LinkIndex::shown_with_url(
    const Shown& shown, std::string_view url) const {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  for (const auto& [d, position] : shown) {
    if (d == empty_display_) {
      const auto found = empty_display_urls_.find(url);
      if (found != empty_display_urls_.end()) out.insert(out.end(), found->second, {0, ""});
    } else if (by_display_and_url_.contains({displays_[d], url})) {
      out.emplace_back(position, displays_[d]);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void add_hyperlink(docx::Paragraph& paragraph, std::string_view display_text,
                   std::string_view url) {
  const std::string id = paragraph.part().relate_hyperlink(url);
  pugi::xml_node hyperlink = paragraph.element().append_child("w:hyperlink");
  hyperlink.append_attribute("r:id") = id.c_str();
  pugi::xml_node run = hyperlink.append_child("w:r");
  pugi::xml_node properties = run.append_child("w:rPr");
  properties.append_child("w:color").append_attribute("w:val") = "0000FF";
  properties.append_child("w:u").append_attribute("w:val") = "single";
  // Edge blanks of a display text survive only with xml:space="preserve".
  docx::append_text(run, display_text);
}

// The paragraph's URL: its first bare URL, else the URL of the entry that shows its whole text
// (the next one, per display text, when that text has several).
std::optional<std::string> original_url_of(std::string_view text, LinkIndex& index) {
  if (auto bare = scan::first_bare_url(text)) return std::string(*bare);
  const auto* entries = index.with_display_text(text);
  if (entries == nullptr) return std::nullopt;
  if (entries->size() == 1) return index.links()[entries->front()].url;
  std::size_t& counter = index.counter(text);
  if (counter >= entries->size()) return std::nullopt;
  return index.links()[(*entries)[counter++]].url;
}

bool process_standalone(docx::Paragraph& paragraph, std::string_view text, bool has_runs,
                        const std::optional<std::string>& original_url, const LinkIndex& index) {
  if (has_runs) return false;
  const auto* entries = index.with_display_text(text);
  if (entries == nullptr) return false;
  const std::size_t e = original_url ? index.first_with(text, *original_url) : entries->front();
  if (e == NPOS) return false;
  const LinkPattern& link = index.links()[e];
  paragraph.clear();
  add_hyperlink(paragraph, link.display_text, link.url);
  return true;
}

// Rebuilds the paragraph from its text: every character once and in order, the entries with
// `original_url` as hyperlinks at the first occurrence of their display text. At one position
// an entry with that URL wins; entries starting inside one already written stay plain text, as
// do entries with another URL.
void rebuild(docx::Paragraph& paragraph, const std::string& original_text,
             std::string_view original_url, const Shown& shown, const LinkIndex& index) {
  const auto embedded = index.shown_with_url(shown, original_url);
  paragraph.clear();
  const std::string_view text(original_text);
  std::size_t cursor = 0;
  for (const auto& [position, display_text] : embedded) {
    if (position < cursor) continue;
    if (position > cursor) paragraph.add_run(text.substr(cursor, position - cursor));
    add_hyperlink(paragraph, display_text, original_url);
    cursor = position + display_text.size();
  }
  if (cursor < text.size() || shown.empty()) paragraph.add_run(text.substr(cursor));
}

bool process_embedded(docx::Paragraph& paragraph, const std::string& text,
                      const std::vector<pugi::xml_node>& runs, const LinkIndex& index) {
  if (runs.empty()) return false;
  std::vector<std::string> run_texts;
  run_texts.reserve(runs.size());
  for (const auto& run : runs) run_texts.push_back(docx::run_text(run));
  const Shown shown = index.shown_in(text);
  const auto url = index.embedded_url(text, run_texts, shown);
  if (!url) return false;
  rebuild(paragraph, text, *url, shown, index);
  return true;
}

bool has_hyperlink_below(const pugi::xml_node& node) {
  for (auto c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    if (std::string_view(c.name()) == "w:hyperlink" || has_hyperlink_below(c)) return true;
  }
  return false;
}

void style_existing_hyperlinks(const std::vector<pugi::xml_node>& runs) {
  for (const auto& run : runs) {
    if (!has_hyperlink_below(run)) continue;
    docx::set_run_color(run, "0000FF");
    docx::set_run_underline(run, "single");
  }
}

}  // namespace

LinkPatterns _extract_link_patterns(std::string_view markdown_content) {
  LinkPatterns out;
  std::unordered_map<std::string_view, bool> seen;
  const auto add = [&](std::string_view key, std::string_view display, std::string_view url) {
    if (!seen.emplace(key, true).second) return;  // same text, same groups: first place kept
    out.push_back({std::string(key), std::string(display), std::string(url)});
  };
  for (const auto& m : scan::markdown_links(markdown_content)) add(m.whole, m.display_text, m.url);
  for (const auto& m : scan::html_anchors(markdown_content)) add(m.whole, m.display_text, m.url);
  return out;
}

void _process_paragraphs(docx::Document& docx_doc, const LinkPatterns& link_patterns,
                         std::string_view markdown_content) {
  LinkIndex index(link_patterns, markdown_content);
  for (auto& paragraph : docx_doc.paragraphs()) {
    const std::string text = paragraph.text();
    const std::vector<pugi::xml_node> runs = paragraph.runs();
    const auto original_url = original_url_of(text, index);
    if (process_standalone(paragraph, text, !runs.empty(), original_url, index)) continue;
    if (!process_embedded(paragraph, text, runs, index)) style_existing_hyperlinks(runs);
  }
}

}  // namespace kivo::google_docs::helper
