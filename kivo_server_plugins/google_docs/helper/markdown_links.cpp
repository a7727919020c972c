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

// What the paragraph pass looks up, built once from the links and the Markdown.
class LinkIndex {
 public:
  LinkIndex(const LinkPatterns& links, std::string_view markdown);

  const LinkPatterns& links() const { return links_; }
  // Entries whose display text is `text`, in link-map order.
  const std::vector<std::size_t>* with_display_text(std::string_view text) const {
    const auto found = by_display_.find(text);
    return found == by_display_.end() ? nullptr : &found->second;
  }
  // (entry, position of the first occurrence of its display text in `text`) for each entry
  // whose display text occurs there, by entry.
  std::vector<std::pair<std::size_t, std::size_t>> first_positions(std::string_view text) const;
  // The URL of the first entry, in Markdown line order and then link-map order, whose key lies in
  // a line that shows `text` or one of `run_texts` and whose display text occurs in `text`.
  std::optional<std::string_view> embedded_url(std::string_view text,
                                               const std::vector<std::string>& run_texts) const;
  // Per-display-text counter of paragraphs that showed a display text with several URLs.
  std::size_t& counter(std::string_view display_text) {
    return counters_.try_emplace(std::string(display_text), 0).first->second;
  }

 private:
  const LinkPatterns& links_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_display_;
  std::vector<std::string_view> displays_;                    // distinct non-empty display texts
  std::vector<std::vector<std::size_t>> entries_of_display_;  // by displays_ index
  std::vector<std::size_t> empty_display_entries_;
  scan::SubstringIndex display_index_;
  std::vector<std::string_view> lines_;                 // Markdown lines holding a key
  std::vector<std::vector<std::size_t>> line_entries_;  // entries whose key is in that line
  std::vector<std::vector<std::size_t>> entry_lines_;   // lines (indexes of lines_) of an entry
  // Three-byte sequence -> the lines that hold it, in order: the lines that can show a text.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> trigram_lines_;
  using Positions = std::vector<std::pair<std::size_t, std::size_t>>;
  // The first line before `limit` that holds `text` and the key of one of the entries of
  // `positions` (sorted by entry), or `limit`.
  std::size_t first_line_showing(std::string_view text, const Positions& positions,
                                 std::size_t limit) const;
  // The first entry of line `l` among `positions`, or NPOS.
  std::size_t first_common_entry(std::size_t l, const Positions& positions) const;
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
  entries_of_display_.resize(displays_.size());
  for (std::size_t e = 0; e < links.size(); ++e) {
    by_display_[links[e].display_text].push_back(e);
    if (links[e].display_text.empty()) {
      empty_display_entries_.push_back(e);
    } else {
      entries_of_display_[display_number.at(links[e].display_text)].push_back(e);
    }
  }

  // Lines (split at line feeds) and the keys each holds, in one pass over the Markdown.
  std::vector<std::string_view> keys;
  keys.reserve(links.size());
  for (const auto& link : links) keys.push_back(link.key);
  const scan::SubstringIndex key_index(keys);
  entry_lines_.resize(links.size());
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
        auto& entries = line_entries_.back();
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
          entries.push_back(entry);
          entry_lines_[entry].push_back(lines_.size() - 1);
        }
      },
      '\n');
  for (auto& entries : line_entries_) std::sort(entries.begin(), entries.end());
  for (std::uint32_t l = 0; l < lines_.size(); ++l) {
    const std::string_view line = lines_[l];
    for (std::size_t i = 0; i + 3 <= line.size(); ++i) {
      auto& holders = trigram_lines_[trigram(line, i)];
      if (holders.empty() || holders.back() != l) holders.push_back(l);
    }
  }
}

std::vector<std::pair<std::size_t, std::size_t>> LinkIndex::first_positions(
    std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t e : empty_display_entries_) out.emplace_back(e, 0);
  std::vector<std::size_t> seen;  // display texts met so far: few per paragraph
  display_index_.for_each(text, [&](std::size_t d, std::size_t end) {
    if (std::find(seen.begin(), seen.end(), d) != seen.end()) return;
    seen.push_back(d);
    for (std::size_t e : entries_of_display_[d]) out.emplace_back(e, end - displays_[d].size());
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t LinkIndex::first_common_entry(std::size_t l, const Positions& positions) const {
  // Both sorted by entry.
  auto p = positions.begin();
  for (std::size_t e : line_entries_[l]) {
    while (p != positions.end() && p->first < e) ++p;
    if (p == positions.end()) break;
    if (p->first == e) return e;
  }
  return NPOS;
}

std::size_t LinkIndex::first_line_showing(std::string_view text, const Positions& positions,
                                          std::size_t limit) const {
  if (text.find('\n') != NPOS) return limit;  // no line holds a line feed
  if (text.size() < 3) {
    // The entries' lines merged in order, up to the first that holds the text.
    using Cursor = std::pair<std::size_t, std::size_t>;  // (line, entry), next line of the entry
    std::vector<Cursor> heap;
    std::vector<std::size_t> next(positions.size(), 1);
    for (std::size_t i = 0; i < positions.size(); ++i)
      if (!entry_lines_[positions[i].first].empty())
        heap.emplace_back(entry_lines_[positions[i].first].front(), i);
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
      const auto& own = entry_lines_[positions[i].first];
      if (next[i] < own.size()) {
        heap.emplace_back(own[next[i]++], i);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    return limit;
  }
  // Only lines that hold the text's rarest three bytes can hold the text.
  const std::vector<std::uint32_t>* rarest = nullptr;
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    const auto found = trigram_lines_.find(trigram(text, i));
    if (found == trigram_lines_.end()) return limit;
    if (rarest == nullptr || found->second.size() < rarest->size()) rarest = &found->second;
  }
  for (std::uint32_t l : *rarest) {
    if (l >= limit) break;
    if (lines_[l].find(text) != NPOS && first_common_entry(l, positions) != NPOS) return l;
  }
  return limit;
}

std::optional<std::string_view> LinkIndex::embedded_url(
    std::string_view text, const std::vector<std::string>& run_texts) const {
  if (lines_.empty()) return std::nullopt;
  const auto positions = first_positions(text);
  if (positions.empty()) return std::nullopt;
  // The first line that shows the text or one of the run texts and holds the key of an entry
  // whose display text occurs in the text; its first such entry in link-map order.
  std::size_t first = first_line_showing(text, positions, lines_.size());
  for (const auto& run_text : run_texts) first = first_line_showing(run_text, positions, first);
  if (first == lines_.size()) return std::nullopt;
  return links_[first_common_entry(first, positions)].url;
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
  for (std::size_t e : *entries) {
    const LinkPattern& link = index.links()[e];
    if (original_url && *original_url != link.url) continue;
    paragraph.clear();
    add_hyperlink(paragraph, link.display_text, link.url);
    return true;
  }
  return false;
}

// Rebuilds the paragraph from its text: every character once and in order, the entries with
// `original_url` as hyperlinks at the first occurrence of their display text. At one position
// an entry with that URL wins; entries starting inside one already written stay plain text, as
// do entries with another URL.
void rebuild(docx::Paragraph& paragraph, const std::string& original_text,
             std::string_view original_url, const LinkIndex& index) {
  const auto positions = index.first_positions(original_text);
  paragraph.clear();
  std::vector<std::tuple<std::size_t, std::string_view, std::string_view>> embedded;
  for (const auto& [e, position] : positions)
    embedded.emplace_back(position, index.links()[e].display_text, index.links()[e].url);
  std::sort(embedded.begin(), embedded.end());
  const std::string_view text(original_text);
  std::size_t cursor = 0;
  for (const auto& [position, display_text, url] : embedded) {
    if (position < cursor || url != original_url) continue;
    if (position > cursor) paragraph.add_run(text.substr(cursor, position - cursor));
    add_hyperlink(paragraph, display_text, url);
    cursor = position + display_text.size();
  }
  if (cursor < text.size() || embedded.empty()) paragraph.add_run(text.substr(cursor));
}

bool process_embedded(docx::Paragraph& paragraph, const std::string& text,
                      const std::vector<pugi::xml_node>& runs, const LinkIndex& index) {
  if (runs.empty()) return false;
  std::vector<std::string> run_texts;
  run_texts.reserve(runs.size());
  for (const auto& run : runs) run_texts.push_back(docx::run_text(run));
  const auto url = index.embedded_url(text, run_texts);
  if (!url) return false;
  rebuild(paragraph, text, *url, index);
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
