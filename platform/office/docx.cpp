// DOCX (WordprocessingML) to Markdown.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/codec/codec.h"
#include "platform/office/markdown_text.h"
#include "platform/office/office.h"
#include "platform/office/xml_util.h"
#include "platform/office/zip_package.h"

namespace kivo::office {

namespace {

using xml::attr;
using xml::child;
using xml::is;

// Styles name their parent by id, so a damaged document can make a chain that loops. The walks
// along basedOn stop after this many steps.
constexpr int MAX_STYLE_CHAIN = 32;

// A formatting element counts as on by its mere presence: one without a val is true, one with val
// "0" or "false" is switched off, and a missing element is off.
bool on(const pugi::xml_node& flag) {
  if (!flag) return false;
  const std::string val = attr(flag, "val");
  return val.empty() || (val != "0" && val != "false" && val != "off" && val != "none");
}

// An empty num_id or an absent level means that the element did not say, and list_of() fills the
// gap from the paragraph's styles.
struct NumRef {
  std::string num_id;
  std::optional<int> level;
};

std::optional<NumRef> num_ref_of(const pugi::xml_node& ppr) {
  const auto numpr = child(ppr, "numPr");
  if (!numpr) return std::nullopt;
  NumRef ref;
  if (auto id = child(numpr, "numId")) ref.num_id = attr(id, "val");
  if (auto lvl = child(numpr, "ilvl")) ref.level = std::atoi(attr(lvl, "val").c_str());
  return ref;
}

struct Style {
  std::string name;
  std::string based_on;
  // Counts from 0, so 0 stands for heading level 1.
  std::optional<int> outline;
  std::optional<NumRef> num;
};

struct Level {
  bool bullet = true;
  std::optional<int> indent;  // twips
};

// A stretch of text with one formatting and one link target; an empty link means plain text.
struct Segment {
  std::string text;
  bool bold = false;
  bool italic = false;
  std::string link;
};

// Reads styles, numbering and links first, then walks the body once and appends Markdown blocks to
// out_. List counters and nesting carry over from paragraph to paragraph, so the blocks must
// arrive in document order and convert() is meant for one call per reader. The package is held by
// reference and has to outlive the reader.
class DocxReader {
 public:
  DocxReader(const ZipPackage& package, std::size_t max_markdown)
      : package_(package), max_markdown_(max_markdown) {
    read_styles();
    read_numbering();
    links_ = xml::relationships(package, "word/document.xml");
  }

  std::string convert() {
    const auto text = package_.read("word/document.xml");
    if (!text) throw ConversionError("the DOCX has no word/document.xml");
    const auto doc = xml::parse(*text, "word/document.xml");
    const auto body = child(child(doc, "document"), "body");
    if (!body) throw ConversionError("the DOCX document has no body");
    blocks(body);
    return out_;
  }

 private:
  void read_styles() {
    const auto text = package_.read("word/styles.xml");
    // The styles part is optional. Without it styles_ stays empty and headings and lists come from
    // the paragraphs' own properties.
    if (!text) return;
    const auto doc = xml::parse(*text, "word/styles.xml");
    for (auto s : child(doc, "styles").children()) {
      if (!is(s, "style")) continue;
      Style style;
      if (auto n = child(s, "name")) style.name = attr(n, "val");
      if (auto b = child(s, "basedOn")) style.based_on = attr(b, "val");
      const auto ppr = child(s, "pPr");
      if (auto o = child(ppr, "outlineLvl")) style.outline = std::atoi(attr(o, "val").c_str());
      style.num = num_ref_of(ppr);
      // A repeated styleId replaces the style read before it.
      styles_[attr(s, "styleId")] = std::move(style);
    }
  }

  void read_numbering() {
    const auto text = package_.read("word/numbering.xml");
    if (!text) return;
    const auto doc = xml::parse(*text, "word/numbering.xml");
    const auto numbering = child(doc, "numbering");
    // The level definitions sit in abstractNum, while paragraphs refer to a num that points to
    // one. They are gathered in a first pass so that the second can resolve each num wherever it
    // stands in the file.
    std::map<std::string, std::map<int, Level>> abstract_levels;
    for (auto n : numbering.children()) {
      if (is(n, "abstractNum")) {
        auto& levels = abstract_levels[attr(n, "abstractNumId")];
        for (auto lvl : n.children()) {
          if (!is(lvl, "lvl")) continue;
          Level level;
          // Other formats, such as decimal or lowerRoman, count as numbered and are written with
          // decimal numbers.
          level.bullet = attr(child(lvl, "numFmt"), "val") == "bullet";
          level.indent = indent_of(child(lvl, "pPr"));
          levels[std::atoi(attr(lvl, "ilvl").c_str())] = level;
        }
      }
    }
    for (auto n : numbering.children()) {
      if (!is(n, "num")) continue;
      const auto abstract = attr(child(n, "abstractNumId"), "val");
      // A num that points to an unknown definition gets an empty map, and paragraph() then writes
      // its items as bullets.
      levels_[attr(n, "numId")] = abstract_levels[abstract];
    }
  }

  // Heading level (1-6) of a paragraph, 0 for none.
  int heading_level(const pugi::xml_node& ppr) const {
    // The paragraph's own outline level goes before its style. It counts from 0: 0 gives heading
    // 1, and 7 gives min(8, 6) = 6, the deepest Markdown heading.
    if (auto o = child(ppr, "outlineLvl")) {
      const int level = std::atoi(attr(o, "val").c_str());
      if (level < 9) return std::min(level + 1, 6);
    }
    std::string id = attr(child(ppr, "pStyle"), "val");
    // The nearest style that names a heading or has an outline level decides; its ancestors are
    // tried in turn when it has neither.
    for (int hop = 0; hop < MAX_STYLE_CHAIN && !id.empty(); ++hop) {
      const auto it = styles_.find(id);
      if (it == styles_.end()) break;
      const std::string name = codec::ascii_lower(it->second.name);
      if (name == "title") return 1;
      // The number starts at index 8, after "heading ": "heading 2" gives 2 and "heading 9" is
      // capped at 6. The size test keeps name[8] inside the text.
      if (name.starts_with("heading ") && name.size() > 8 && std::isdigit(name[8]))
        return std::clamp(std::atoi(name.c_str() + 8), 1, 6);
      if (it->second.outline && *it->second.outline < 9)
        return std::min(*it->second.outline + 1, 6);
      id = it->second.based_on;
    }
    return 0;
  }

  // The list membership of a paragraph: its own numPr or its style chain's.
  std::optional<NumRef> list_of(const pugi::xml_node& ppr) const {
    std::optional<NumRef> own = num_ref_of(ppr);
    std::string id = attr(child(ppr, "pStyle"), "val");
    for (int hop = 0; hop < MAX_STYLE_CHAIN && !id.empty(); ++hop) {
      const auto it = styles_.find(id);
      if (it == styles_.end()) break;
      // Each style fills only what is still open, so nearer settings win: a paragraph with just
      // level 1 and a style with numId 5 give list 5 at level 1.
      if (it->second.num) {
        if (!own) own = it->second.num;
        if (own->num_id.empty()) own->num_id = it->second.num->num_id;
        if (!own->level) own->level = it->second.num->level;
      }
      id = it->second.based_on;
    }
    // numId 0 takes a paragraph out of its style's list. Being non-empty, it was not replaced by
    // the style's id above and ends here as no list.
    if (!own || own->num_id.empty() || own->num_id == "0") return std::nullopt;
    return own;
  }

  void blocks(const pugi::xml_node& container) {
    xml::walk(container, [&](const pugi::xml_node& node, const auto& enter) {
      if (is(node, "p")) {
        paragraph(node);
      } else if (is(node, "tbl")) {
        emit(table(node), false);
      } else if (is(node, "sdt")) {
        // A content control is only a wrapper, so its paragraphs and tables are handled as if they
        // stood directly in the container.
        enter(child(node, "sdtContent"));
      }
    });
  }

  void emit(const std::string& block, bool list_item) {
    // Returns before any state changes, so an empty block between two items does not break their
    // list.
    if (block.empty()) return;
    if (!list_item) {
      // Any other block closes the open lists, so the next item starts at depth 0 again. The
      // counters are kept, which lets a numbered list go on after a paragraph in between.
      indents_.clear();
      last_list_.clear();
    }
    // Items that follow one another are one line break apart; other blocks need an empty line
    // between them, and the first block has nothing before it.
    if (!out_.empty()) out_ += (list_item && last_was_item_) ? "\n" : "\n\n";
    out_ += block;
    check_markdown_size(out_.size(), max_markdown_);
    last_was_item_ = list_item;
  }

  void paragraph(const pugi::xml_node& p) {
    const auto ppr = child(p, "pPr");
    std::string text = inline_text(p);
    if (fold_whitespace(text).empty()) return;
    // Tested before the list, so a numbered heading becomes a heading and does not advance the
    // list's counters.
    if (const int level = heading_level(ppr); level > 0) {
      emit(std::string(static_cast<std::size_t>(level), '#') + " " + fold_whitespace(text), false);
      return;
    }
    if (const auto list = list_of(ppr)) {
      // Word lists have nine levels, and the clamp keeps the index within the nine counters used
      // below.
      const int level = std::clamp(list->level.value_or(0), 0, 8);
      const auto& levels = levels_[list->num_id];
      const auto found = levels.find(level);
      // An unknown list or level falls back to a bullet.
      const bool bullet = found == levels.end() || found->second.bullet;
      // Nesting follows the indentation: lists of one level each ("List Bullet 2") nest by it.
      std::optional<int> indent = indent_of(ppr);
      // The paragraph's own indentation comes first, then that of the list level, then 720 twips
      // (half an inch) per level: level 2 without either counts as 2160.
      if (!indent && found != levels.end()) indent = found->second.indent;
      const int depth = nesting(indent.value_or((level + 1) * 720));
      auto& counters = counters_[list->num_id];
      counters.resize(9, 0);
      // An item restarts the numbering below it: after 1, 2 and the nested items 1, 2, the outer
      // item 3 makes the next nested item 1 again.
      for (int deeper = level + 1; deeper < 9; ++deeper) counters[deeper] = 0;
      const std::string marker = bullet ? "- " : std::to_string(++counters[level]) + ". ";
      // A new list at the outer level stands apart from the one before it.
      if (depth == 0) {
        // Makes emit() put an empty line before the item. Nested items leave last_list_ alone, so
        // an inner list with another id does not split the outer one.
        if (list->num_id != last_list_) last_was_item_ = false;
        last_list_ = list->num_id;
      }
      // Four blanks per depth reach past the markers "- " and "1. ", so the item nests under
      // either kind.
      emit(std::string(static_cast<std::size_t>(depth) * 4, ' ') + marker + fold_whitespace(text),
           true);
      return;
    }
    emit(trim_lines(text), false);
  }

  static std::string trim_lines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = fold_whitespace(std::string_view(text).substr(start, end - start));
      if (!line.empty()) {
        // Two blanks before the line break make it a hard break in Markdown. Empty lines are
        // dropped because they would split the paragraph: "a\n\nb" becomes "a  \nb".
        if (!out.empty()) out += "  \n";
        out += line;
      }
      start = end + 1;
    }
    return out;
  }

  // The paragraph's runs as Markdown, formatting merged over consecutive runs.
  std::string inline_text(const pugi::xml_node& p) {
    std::vector<Segment> segments;
    collect(p, segments);
    std::string out;
    for (const auto& s : segments) {
      std::string piece = s.text;
      // Marks are set from the inside out, italic, then bold, then the link around both.
      if (s.italic) piece = emphasize(piece, "*");
      if (s.bold) piece = emphasize(piece, "**");
      if (!s.link.empty()) piece = "[" + piece + "](" + s.link + ")";
      out += piece;
      check_markdown_size(out.size(), max_markdown_);
    }
    return out;
  }

  void add(std::vector<Segment>& segments, Segment s) {
    // Dropping empty text also lets the runs on both sides of an empty one merge.
    if (s.text.empty()) return;
    if (!segments.empty()) {
      auto& last = segments.back();
      // Word often splits a phrase into several runs. Merged, two bold runs give **ab** instead of
      // **a****b**, which would not render as intended.
      if (last.bold == s.bold && last.italic == s.italic && last.link == s.link) {
        last.text += s.text;
        return;
      }
    }
    segments.push_back(std::move(s));
  }

  // Walks the inline elements in document order with its own stack instead of recursion, so deeply
  // nested elements do not use up the call stack. Each level carries the link that applies to the
  // text in it.
  void collect(const pugi::xml_node& node, std::vector<Segment>& segments) {
    struct Level {
      pugi::xml_node next;
      std::string link;
    };
    std::vector<Level> open{{node.first_child(), ""}};
    while (!open.empty()) {
      const pugi::xml_node c = open.back().next;
      if (!c) {
        open.pop_back();
        continue;
      }
      // The next sibling is stored before a child level is pushed, so the walk resumes there once
      // that level is done.
      open.back().next = c.next_sibling();
      // Refers to an element of `open`, which a push_back may move. The branches below therefore
      // copy the link into the new level and do not use the reference after a push.
      const std::string& link = open.back().link;
      if (is(c, "r")) {
        run(c, link, segments);
      } else if (is(c, "hyperlink")) {
        std::string target = link;
        const std::string id = xml::prefixed_attr(c, "id");
        // A known relationship id wins, then an anchor inside the document, written as "#name".
        // With neither, the link around this element stays in force.
        if (const auto it = links_.find(id); !id.empty() && it != links_.end())
          target = it->second;
        else if (const std::string anchor = attr(c, "anchor"); !anchor.empty())
          target = "#" + anchor;
        open.push_back({c.first_child(), std::move(target)});
      } else if (is(c, "ins") || is(c, "smartTag") || is(c, "fldSimple") || is(c, "customXml")) {
        // Tracked insertions count as text. A tracked deletion (del) is not among the elements
        // entered, so its text is left out.
        open.push_back({c.first_child(), link});
      } else if (is(c, "sdt")) {
        open.push_back({child(c, "sdtContent").first_child(), link});
      }
    }
  }

  void run(const pugi::xml_node& r, const std::string& link, std::vector<Segment>& segments) {
    const auto rpr = child(r, "rPr");
    Segment s;
    s.bold = on(child(rpr, "b"));
    s.italic = on(child(rpr, "i"));
    s.link = link;
    for (auto c : r.children()) {
      if (is(c, "t")) {
        s.text += c.text().get();
      } else if (is(c, "tab")) {
        s.text += '\t';
      } else if (is(c, "br") || is(c, "cr")) {
        // In a body paragraph trim_lines() turns this into a hard break; headings, list items and
        // table cells fold it with other white space.
        s.text += '\n';
      } else if (is(c, "drawing")) {
        const auto doc_pr = xml::descendant(c, "docPr");
        std::string alt = attr(doc_pr, "descr");
        if (alt.empty()) alt = attr(doc_pr, "title");
        // The text so far is stored before the picture to keep the order. Text after it starts
        // empty but with the same formatting and link.
        add(segments, s);
        s.text.clear();
        // The picture gets its alternative text and an empty target, outside the run's formatting
        // and link.
        add(segments, Segment{"![" + fold_whitespace(alt) + "]()", false, false, ""});
      }
    }
    add(segments, std::move(s));
  }

  std::string table(const pugi::xml_node& tbl) {
    auto rows = xml::table_rows(tbl, max_markdown_,
                                [&](const pugi::xml_node& tc, auto& cell) { cell_text(tc, cell); });
    // A pipe table row is a single line, so no line break may remain in a cell.
    for (auto& row : rows)
      for (auto& cell : row) cell = fold_whitespace(cell);
    return pipe_table(rows, max_markdown_);
  }

  // Flattens a cell into one line: its paragraphs, and those of tables nested in it, are joined by
  // blanks, because a Markdown table cannot hold another table.
  void cell_text(const pugi::xml_node& container, std::string& cell) {
    std::vector<pugi::xml_node> cells;
    xml::walk(container, [&](const pugi::xml_node& node, const auto& enter) {
      if (is(node, "p")) {
        const std::string text = fold_whitespace(inline_text(node));
        if (text.empty()) return;
        if (!cell.empty()) cell += ' ';
        cell += text;
        check_markdown_size(cell.size(), max_markdown_);
      } else if (is(node, "tbl")) {
        cells.clear();
        for (auto tr : node.children())
          for (auto tc : tr.children())
            if (is(tc, "tc")) cells.push_back(tc);
        for (auto it = cells.rbegin(); it != cells.rend(); ++it) enter(*it);
      } else if (is(node, "sdt")) {
        enter(child(node, "sdtContent"));
      }
    });
  }

  // Depth of a list item indented by `indent` among the items above it.
  int nesting(int indent) {
    while (!indents_.empty() && indents_.back() > indent) indents_.pop_back();
    // indents_ grows strictly from outer to inner. Indents 720, 1440, 1080 and 720 give depths 0,
    // 1, 1 and 0: 1080 drops 1440 and takes its place under 720.
    if (indents_.empty() || indents_.back() < indent) indents_.push_back(indent);
    return static_cast<int>(indents_.size()) - 1;
  }

  // Twips from "left" or, failing that, from "start", the other name of the same attribute. None
  // means not set, which lets the caller fall back, whereas an explicit 0 counts.
  static std::optional<int> indent_of(const pugi::xml_node& ppr) {
    const auto ind = child(ppr, "ind");
    if (!ind) return std::nullopt;
    std::string left = attr(ind, "left");
    if (left.empty()) left = attr(ind, "start");
    if (left.empty()) return std::nullopt;
    return std::atoi(left.c_str());
  }

  const ZipPackage& package_;
  std::size_t max_markdown_;
  // Keyed by styleId, the value that pStyle and basedOn refer to.
  std::map<std::string, Style> styles_;
  std::map<std::string, std::map<int, Level>> levels_;  // numId -> ilvl -> level
  std::vector<int> indents_;                            // of the open list items, outermost first
  // numId of the latest item at depth 0; empty after a block that is not a list item.
  std::string last_list_;
  // Relationship id to link target.
  std::map<std::string, std::string> links_;
  // By numId, the last number given out at each of the nine levels.
  std::map<std::string, std::vector<int>> counters_;
  std::string out_;
  bool last_was_item_ = false;
};

}  // namespace

std::string docx_to_markdown(std::string_view content, const Limits& limits) {
  const ZipPackage package(content, limits);
  // Tested before the reader is made, so a ZIP package of another kind is reported as such before
  // its styles or numbering are parsed.
  if (!package.contains("word/document.xml"))
    throw ConversionError("the content is not a DOCX document (no word/document.xml)");
  return DocxReader(package, limits.max_markdown_bytes).convert();
}

}  // namespace kivo::office
