#include "platform/office/markdown_docx.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace kivo::office {

namespace {

using docx::append_text;
using docx::Document;

constexpr const char* CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/>)"
    R"(</Types>)";

constexpr const char* PACKAGE_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

constexpr const char* STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Arial" w:hAnsi="Arial" w:eastAsia="Arial" w:cs="Arial"/>)"
    R"(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before="400" w:after="120"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:sz w:val="40"/><w:szCs w:val="40"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before="360" w:after="120"/><w:outlineLvl w:val="1"/></w:pPr><w:rPr><w:b/><w:sz w:val="32"/><w:szCs w:val="32"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading3"><w:name w:val="heading 3"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before="320" w:after="80"/><w:outlineLvl w:val="2"/></w:pPr><w:rPr><w:b/><w:sz w:val="28"/><w:szCs w:val="28"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading4"><w:name w:val="heading 4"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before="280" w:after="80"/><w:outlineLvl w:val="3"/></w:pPr><w:rPr><w:b/><w:sz w:val="24"/><w:szCs w:val="24"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading5"><w:name w:val="heading 5"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before="240" w:after="80"/><w:outlineLvl w:val="4"/></w:pPr><w:rPr><w:b/><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading6"><w:name w:val="heading 6"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before="240" w:after="80"/><w:outlineLvl w:val="5"/></w:pPr><w:rPr><w:b/><w:i/><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="ListParagraph"><w:name w:val="List Paragraph"/><w:basedOn w:val="Normal"/><w:qFormat/><w:pPr><w:spacing w:after="0"/><w:contextualSpacing/></w:pPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/><w:basedOn w:val="Normal"/><w:qFormat/><w:pPr><w:ind w:left="720" w:right="720"/></w:pPr><w:rPr><w:i/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="SourceCode"><w:name w:val="Source Code"/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr><w:rPr><w:rFonts w:ascii="Courier New" w:hAnsi="Courier New" w:cs="Courier New"/><w:sz w:val="20"/></w:rPr></w:style>)"
    R"(<w:style w:type="character" w:styleId="VerbatimChar"><w:name w:val="Verbatim Char"/><w:rPr><w:rFonts w:ascii="Courier New" w:hAnsi="Courier New" w:cs="Courier New"/><w:sz w:val="20"/></w:rPr></w:style>)"
    R"(<w:style w:type="table" w:styleId="Table"><w:name w:val="Table"/><w:tblPr><w:tblCellMar><w:left w:w="108" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>)"
    R"(</w:styles>)";

constexpr int LEVELS = 9;
constexpr int INDENT = 720;  // twips per list level
constexpr int HANGING = 360;

enum class ListKind { bullet, ordered };

struct ListState {
  int num_id;
  int level;
  bool item_started = false;  // the current item's first paragraph was written
};

// A text the parser gives: "" for none.
std::string text_of(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// The backslashes that the bounds below inserted, so that some characters stay text, found again
// by line as the parser numbers lines (from 1, each ended by "\r\n", "\n" or "\r"). Code and raw
// HTML take no escapes: the writer takes the inserted backslashes out of them again.
class EscapeIndex {
 public:
  EscapeIndex(std::string_view text, const std::vector<std::size_t>& escapes);

  // The literal of a code or HTML block whose first line is line `first`, as written.
  std::string restore_lines(std::string literal, std::size_t first) const;
  // The literal of a code span on line `line` whose content the parser puts at `column` (from
  // 1), as written; found again only when it lies on that one line.
  std::string restore_span(std::string literal, std::size_t line, std::size_t column) const;

 private:
  struct Escape {
    std::size_t line;
    std::string_view text;  // of the line, without its ending
    std::size_t column;     // from 0
  };
  using Escapes =
      std::pair<std::vector<Escape>::const_iterator, std::vector<Escape>::const_iterator>;
  Escapes on_line(std::size_t line) const {
    return std::equal_range(escapes_.begin(), escapes_.end(), Escape{line, {}, 0},
                            [](const Escape& a, const Escape& b) { return a.line < b.line; });
  }
  // `text` without the characters at `drop` (ascending) appended to `out`.
  static void append_without(std::string_view text, const std::vector<std::size_t>& drop,
                             std::string& out);

  std::vector<Escape> escapes_;  // in text order
};

EscapeIndex::EscapeIndex(std::string_view text, const std::vector<std::size_t>& escapes) {
  escapes_.reserve(escapes.size());
  std::size_t line = 1;
  std::size_t start = 0;  // of the line
  std::size_t i = 0;
  std::string_view current;
  std::size_t current_start = std::string_view::npos;
  for (const std::size_t at : escapes) {
    for (; i < at; ++i) {
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
        ++line, start = i + 1;
    }
    if (start != current_start) {
      current = text.substr(start, text.find_first_of("\r\n", start) - start);
      current_start = start;
    }
    escapes_.push_back({line, current, at - start});
  }
}

void EscapeIndex::append_without(std::string_view text, const std::vector<std::size_t>& drop,
                                 std::string& out) {
  std::size_t from = 0;
  for (const std::size_t at : drop) {
    out.append(text.substr(from, at - from));
    from = at + 1;
  }
  out.append(text.substr(from));
}

std::string EscapeIndex::restore_lines(std::string literal, std::size_t first) const {
  if (escapes_.empty()) return literal;
  std::string out;
  out.reserve(literal.size());
  std::vector<std::size_t> drop;
  std::size_t start = 0;
  for (std::size_t line = first; start < literal.size(); ++line) {
    std::size_t end = literal.find('\n', start);
    if (end == std::string::npos) end = literal.size();
    const std::string_view code(literal.data() + start, end - start);
    // The parser keeps the end of each line, after the prefixes of its containers and its
    // indentation (a tab may have become blanks).
    drop.clear();
    const auto [first_escape, last_escape] = on_line(line);
    for (auto e = first_escape; e != last_escape; ++e) {
      const std::size_t from_end = e->text.size() - e->column;
      if (from_end > code.size()) continue;
      if (drop.empty() && code.substr(code.size() - from_end) != e->text.substr(e->column)) break;
      drop.push_back(code.size() - from_end);
    }
    append_without(code, drop, out);
    if (end < literal.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

std::string EscapeIndex::restore_span(std::string literal, std::size_t line,
                                      std::size_t column) const {
  const auto [first_escape, last_escape] = on_line(line);
  if (first_escape == last_escape || literal.empty()) return literal;
  const std::string_view text = first_escape->text;
  // The column is exact on a paragraph's first line; on a later one the span is looked for.
  std::size_t at = column - 1;
  if (text.substr(std::min(at, text.size()), literal.size()) != literal) {
    at = text.find(literal);
    if (at == std::string_view::npos || text.find(literal, at + 1) != std::string_view::npos)
      return literal;
  }
  std::vector<std::size_t> drop;
  for (auto e = first_escape; e != last_escape; ++e)
    if (e->column >= at && e->column < at + literal.size()) drop.push_back(e->column - at);
  if (drop.empty()) return literal;
  std::string out;
  append_without(literal, drop, out);
  return out;
}

class Writer {
 public:
  explicit Writer(const EscapeIndex& escapes) : escapes_(escapes) {
    auto root = main_.append_child("w:document");
    root.append_attribute("xmlns:w") = docx::W_NS;
    root.append_attribute("xmlns:r") = docx::R_NS;
    body_ = root.append_child("w:body");
    auto rels = rels_.append_child("Relationships");
    rels.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/relationships";
    add_rel(rels, "rId1", "styles", "styles.xml");
    add_rel(rels, "rId2", "numbering", "numbering.xml");
    write_abstract_numbers();
  }

  Document run(cmark_node* document);

 private:
  static void add_rel(pugi::xml_node rels, const char* id, const char* type, const char* target) {
    auto rel = rels.append_child("Relationship");
    rel.append_attribute("Id") = id;
    rel.append_attribute("Type") =
        (std::string("http://schemas.openxmlformats.org/officeDocument/2006/relationships/") + type)
            .c_str();
    rel.append_attribute("Target") = target;
  }

  void write_abstract_numbers();
  int new_num(ListKind kind, int level, int start);

  void enter(cmark_node* node);
  void exit(cmark_node* node);

  pugi::xml_node start_paragraph(const char* style = nullptr);
  void end_paragraph() { paragraph_ = {}; }
  pugi::xml_node run_parent();
  void add_text(std::string_view text);
  void add_break();
  void write_html(std::string_view html, bool block);
  void write_code_block(std::string_view code);
  void write_rule();

  pugi::xml_document main_;
  pugi::xml_document rels_;
  const EscapeIndex& escapes_;
  std::string numbering_;  // word/numbering.xml as it grows
  pugi::xml_node body_;
  pugi::xml_node paragraph_;
  pugi::xml_node hyperlink_;
  int link_depth_ = 0;
  std::vector<ListState> lists_;
  int quote_depth_ = 0;
  int bold_ = 0;
  int italic_ = 0;
  int strike_ = 0;
  int header_row_ = 0;
  pugi::xml_node table_;
  pugi::xml_node row_;
  int next_num_ = 1;
  int pending_task_ = 0;  // 1 open, 2 checked: the marker the item's first paragraph opens with
  std::map<std::string, std::string, std::less<>> link_ids_;  // target -> relationship id
};

void Writer::write_abstract_numbers() {
  static constexpr const char* BULLETS[3] = {"\xE2\x80\xA2", "\xE2\x97\xA6", "\xE2\x96\xAA"};
  static constexpr const char* FORMATS[3] = {"decimal", "lowerLetter", "lowerRoman"};
  numbering_ = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  numbering_ += std::string(R"(<w:numbering xmlns:w=")") + docx::W_NS + "\">";
  for (int abstract = 0; abstract < 2; ++abstract) {
    const bool bullet = abstract == 0;
    numbering_ += "<w:abstractNum w:abstractNumId=\"" + std::to_string(abstract) +
                  R"("><w:multiLevelType w:val="multilevel"/>)";
    for (int level = 0; level < LEVELS; ++level) {
      numbering_ += "<w:lvl w:ilvl=\"" + std::to_string(level) + R"("><w:start w:val="1"/>)";
      numbering_ += std::string(R"(<w:numFmt w:val=")") + (bullet ? "bullet" : FORMATS[level % 3]);
      numbering_ += R"("/><w:lvlText w:val=")";
      numbering_ += bullet ? BULLETS[level % 3] : "%" + std::to_string(level + 1) + ".";
      numbering_ += R"("/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left=")" +
                    std::to_string(INDENT * (level + 1)) + "\" w:hanging=\"" +
                    std::to_string(HANGING) + "\"/></w:pPr></w:lvl>";
    }
    numbering_ += "</w:abstractNum>";
  }
}

int Writer::new_num(ListKind kind, int level, int start) {
  // Written as text: a list costs its 100 bytes, not a tree of nodes.
  const int id = next_num_++;
  numbering_ += "<w:num w:numId=\"" + std::to_string(id) + "\"><w:abstractNumId w:val=\"";
  if (kind == ListKind::bullet) {
    numbering_ += "0\"/></w:num>";
    return id;
  }
  // Each ordered list counts from its own start.
  numbering_ += "1\"/><w:lvlOverride w:ilvl=\"" + std::to_string(level) +
                "\"><w:startOverride w:val=\"" + std::to_string(start) +
                "\"/></w:lvlOverride></w:num>";
  return id;
}

pugi::xml_node Writer::start_paragraph(const char* style) {
  if (row_) {
    // Inside a table cell: the cell's paragraph.
    paragraph_ = row_.last_child().child("w:p");
    return paragraph_;
  }
  // Properties only where there are some: a node added and removed again keeps its memory.
  paragraph_ = body_.append_child("w:p");
  if (style != nullptr) {
    paragraph_.append_child("w:pPr").append_child("w:pStyle").append_attribute("w:val") = style;
    return paragraph_;
  }
  if (!lists_.empty()) {
    auto ppr = paragraph_.append_child("w:pPr");
    ListState& list = lists_.back();
    ppr.append_child("w:pStyle").append_attribute("w:val") = "ListParagraph";
    if (!list.item_started) {
      auto numpr = ppr.append_child("w:numPr");
      numpr.append_child("w:ilvl").append_attribute("w:val") = list.level;
      numpr.append_child("w:numId").append_attribute("w:val") = list.num_id;
      list.item_started = true;
    } else {
      ppr.append_child("w:ind").append_attribute("w:left") = INDENT * (list.level + 1);
    }
  } else if (quote_depth_ > 0) {
    paragraph_.append_child("w:pPr").append_child("w:pStyle").append_attribute("w:val") = "Quote";
  }
  return paragraph_;
}

pugi::xml_node Writer::run_parent() {
  if (!paragraph_) start_paragraph();
  return hyperlink_ ? hyperlink_ : paragraph_;
}

void Writer::add_text(std::string_view text) {
  if (text.empty()) return;
  auto run = run_parent().append_child("w:r");
  if (bold_ > 0 || header_row_ > 0 || italic_ > 0 || strike_ > 0 || link_depth_ > 0) {
    auto rpr = run.append_child("w:rPr");
    if (bold_ > 0 || header_row_ > 0) rpr.append_child("w:b");
    if (italic_ > 0) rpr.append_child("w:i");
    if (strike_ > 0) rpr.append_child("w:strike");
    if (link_depth_ > 0) {
      rpr.append_child("w:color").append_attribute("w:val") = "0000FF";
      rpr.append_child("w:u").append_attribute("w:val") = "single";
    }
  }
  append_text(run, text);
}

void Writer::add_break() { run_parent().append_child("w:r").append_child("w:br"); }

// Text of raw HTML without its tags (and comments); in a block each line is a paragraph, the
// text between two tags a run of its own.
void Writer::write_html(std::string_view html, bool block) {
  std::size_t i = 0;
  bool wrote_line = false;
  std::string segment;
  const auto flush = [&] {
    if (!segment.empty()) {
      if (block && !paragraph_) start_paragraph();
      add_text(segment);
      wrote_line = true;
      segment.clear();
    }
  };
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      flush();
      const bool comment = html.substr(i).starts_with("<!--");
      const std::size_t end = comment ? html.find("-->", i + 4) : html.find('>', i + 1);
      if (end == std::string_view::npos) break;
      i = end + (comment ? 3 : 1);
      continue;
    }
    if (c == '\n' && block) {
      flush();
      if (wrote_line) end_paragraph();
      wrote_line = false;
      ++i;
      continue;
    }
    segment += c;
    ++i;
  }
  flush();
  if (block) end_paragraph();
}

void Writer::write_code_block(std::string_view code) {
  if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = code.find('\n', start);
    const std::string_view line = code.substr(start, end - start);
    start_paragraph("SourceCode");
    if (!line.empty()) {
      auto run = paragraph_.append_child("w:r");
      append_text(run, line);
    }
    end_paragraph();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void Writer::write_rule() {
  auto p = body_.append_child("w:p");
  auto border = p.append_child("w:pPr").append_child("w:pBdr").append_child("w:bottom");
  border.append_attribute("w:val") = "single";
  border.append_attribute("w:sz") = 6;
  border.append_attribute("w:space") = 1;
  border.append_attribute("w:color") = "auto";
}

void Writer::enter(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_HEADING: {
      const std::string style = "Heading" + std::to_string(cmark_node_get_heading_level(node));
      start_paragraph(style.c_str());
      return;
    }
    case CMARK_NODE_PARAGRAPH:
      if (!row_) start_paragraph();
      return;
    case CMARK_NODE_LIST: {
      const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
      const int level = std::min(static_cast<int>(lists_.size()), LEVELS - 1);
      const int start = ordered ? cmark_node_get_list_start(node) : 1;
      lists_.push_back(
          {new_num(ordered ? ListKind::ordered : ListKind::bullet, level, start), level, false});
      return;
    }
    case CMARK_NODE_ITEM:
      if (!lists_.empty()) lists_.back().item_started = false;
      if (text_of(cmark_node_get_type_string(node)) == "tasklist")
        pending_task_ = cmark_gfm_extensions_get_tasklist_item_checked(node) ? 2 : 1;
      return;
    case CMARK_NODE_BLOCK_QUOTE:
      ++quote_depth_;
      return;
    case CMARK_NODE_CODE_BLOCK: {
      // A fenced block's text starts on the line after its opening fence.
      int length = 0;
      int offset = 0;
      char fence = 0;
      const int fenced = cmark_node_get_fenced(node, &length, &offset, &fence);
      const auto first = static_cast<std::size_t>(cmark_node_get_start_line(node) + fenced);
      write_code_block(escapes_.restore_lines(text_of(cmark_node_get_literal(node)), first));
      return;
    }
    case CMARK_NODE_HTML_BLOCK:
      end_paragraph();
      write_html(escapes_.restore_lines(text_of(cmark_node_get_literal(node)),
                                        static_cast<std::size_t>(cmark_node_get_start_line(node))),
                 true);
      return;
    case CMARK_NODE_THEMATIC_BREAK:
      write_rule();
      return;
    case CMARK_NODE_TEXT:
      add_text(text_of(cmark_node_get_literal(node)));
      return;
    case CMARK_NODE_SOFTBREAK:
      add_text(" ");
      return;
    case CMARK_NODE_LINEBREAK:
      add_break();
      return;
    case CMARK_NODE_CODE: {
      auto run = run_parent().append_child("w:r");
      run.append_child("w:rPr").append_child("w:rStyle").append_attribute("w:val") = "VerbatimChar";
      append_text(
          run, escapes_.restore_span(text_of(cmark_node_get_literal(node)),
                                     static_cast<std::size_t>(cmark_node_get_start_line(node)),
                                     static_cast<std::size_t>(cmark_node_get_start_column(node))));
      return;
    }
    case CMARK_NODE_HTML_INLINE:
      return;  // the tag goes, the text around it stays
    case CMARK_NODE_EMPH:
      ++italic_;
      return;
    case CMARK_NODE_STRONG:
      ++bold_;
      return;
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE: {
      // An image is never fetched: its alt text links to its address.
      if (link_depth_++ > 0) return;
      const char* url = cmark_node_get_url(node);
      const std::string target = url == nullptr ? "" : url;
      if (target.empty()) return;
      hyperlink_ = run_parent().append_child("w:hyperlink");
      if (target.front() == '#') {
        hyperlink_.append_attribute("w:anchor") = docx::xml_text(target.substr(1)).c_str();
      } else {
        const std::string safe = docx::xml_text(target);
        auto found = link_ids_.find(safe);
        if (found == link_ids_.end()) {
          const std::string id = "rId" + std::to_string(link_ids_.size() + 3);
          auto rel = rels_.child("Relationships").append_child("Relationship");
          rel.append_attribute("Id") = id.c_str();
          rel.append_attribute("Type") = docx::HYPERLINK_TYPE;
          rel.append_attribute("Target") = safe.c_str();
          rel.append_attribute("TargetMode") = "External";
          found = link_ids_.emplace(safe, id).first;
        }
        hyperlink_.append_attribute("r:id") = found->second.c_str();
      }
      return;
    }
    default:
      break;
  }
  const std::string type = text_of(cmark_node_get_type_string(node));
  if (type == "table") {
    end_paragraph();
    table_ = body_.append_child("w:tbl");
    auto tblpr = table_.append_child("w:tblPr");
    tblpr.append_child("w:tblStyle").append_attribute("w:val") = "Table";
    auto width = tblpr.append_child("w:tblW");
    width.append_attribute("w:w") = 5000;
    width.append_attribute("w:type") = "pct";
    auto grid = table_.append_child("w:tblGrid");
    const int columns = cmark_gfm_extensions_get_table_columns(node);
    for (int i = 0; i < columns; ++i) grid.append_child("w:gridCol");
  } else if (type == "table_header" || type == "table_row") {
    row_ = table_.append_child("w:tr");
    if (type == "table_header") {
      row_.append_child("w:trPr").append_child("w:tblHeader");
      ++header_row_;
    }
  } else if (type == "table_cell") {
    auto cell = row_.append_child("w:tc");
    cell.append_child("w:p");
    paragraph_ = cell.child("w:p");
  } else if (type == "strikethrough") {
    ++strike_;
  }
}

void Writer::exit(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_HEADING:
    case CMARK_NODE_PARAGRAPH:
      if (!row_) end_paragraph();
      return;
    case CMARK_NODE_LIST:
      lists_.pop_back();
      return;
    case CMARK_NODE_ITEM:
      pending_task_ = 0;
      // An empty item still shows its bullet or number.
      if (!lists_.empty() && !lists_.back().item_started) {
        start_paragraph();
        end_paragraph();
      }
      return;
    case CMARK_NODE_BLOCK_QUOTE:
      --quote_depth_;
      return;
    case CMARK_NODE_EMPH:
      --italic_;
      return;
    case CMARK_NODE_STRONG:
      --bold_;
      return;
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE:
      if (--link_depth_ == 0) hyperlink_ = {};
      return;
    default:
      break;
  }
  const std::string type = text_of(cmark_node_get_type_string(node));
  if (type == "table") {
    table_ = {};
  } else if (type == "table_header" || type == "table_row") {
    if (type == "table_header") --header_row_;
    row_ = {};
    paragraph_ = {};
  } else if (type == "table_cell") {
    paragraph_ = {};
  } else if (type == "strikethrough") {
    --strike_;
  }
}

Document Writer::run(cmark_node* document) {
  // The parse tree is freed as the document grows: a node's earlier sibling when the node is
  // entered, its last child when it is left. Only the path being written and what is still to
  // come stay in the tree, so the two are never both held whole.
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(document),
                                                               &cmark_iter_free);
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event == CMARK_EVENT_ENTER) {
      if (cmark_node* done = cmark_node_previous(node)) cmark_node_free(done);
      enter(node);
      // Leaf nodes get no exit event.
      if (pending_task_ != 0 && cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH) {
        add_text(pending_task_ == 2 ? "\xE2\x98\x92 " : "\xE2\x98\x90 ");
        pending_task_ = 0;
      }
    } else if (event == CMARK_EVENT_EXIT) {
      exit(node);
      if (cmark_node* last = cmark_node_last_child(node)) cmark_node_free(last);
    }
  }
  auto section = body_.append_child("w:sectPr");
  auto size = section.append_child("w:pgSz");
  size.append_attribute("w:w") = 12240;
  size.append_attribute("w:h") = 15840;
  auto margins = section.append_child("w:pgMar");
  for (const char* side : {"w:top", "w:right", "w:bottom", "w:left"})
    margins.append_attribute(side) = docx::TWIPS_PER_INCH;
  margins.append_attribute("w:header") = docx::TWIPS_PER_INCH / 2;
  margins.append_attribute("w:footer") = docx::TWIPS_PER_INCH / 2;
  margins.append_attribute("w:gutter") = 0;

  numbering_ += "</w:numbering>";
  std::vector<std::pair<std::string, std::string>> parts{
      {"[Content_Types].xml", CONTENT_TYPES},
      {"_rels/.rels", PACKAGE_RELS},
      {"word/styles.xml", STYLES},
      {"word/numbering.xml", std::move(numbering_)},
  };
  return Document(std::move(main_), std::move(rels_), std::move(parts));
}

// Markdown with backslashes inserted before some characters, so that they stay text, and where
// those backslashes stand. Every bound below only inserts such backslashes: the lines keep their
// numbers, and the writer takes them out of code again.
struct Bounded {
  std::string text;
  std::vector<std::size_t> escapes;  // positions in `text`, ascending
  std::size_t containers = 0;        // list items and block quotes the lines open
};

// Inserts a backslash before each position of `at` (ascending positions in `bounded.text`).
void insert_escapes(Bounded& bounded, const std::vector<std::size_t>& at) {
  if (at.empty()) return;
  std::string text;
  text.reserve(bounded.text.size() + at.size());
  std::vector<std::size_t> escapes;
  escapes.reserve(bounded.escapes.size() + at.size());
  std::size_t from = 0;
  std::size_t earlier = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    // An inserted backslash is never escaped itself: the earlier ones before at[i] move by i.
    for (; earlier < bounded.escapes.size() && bounded.escapes[earlier] < at[i]; ++earlier)
      escapes.push_back(bounded.escapes[earlier] + i);
    text.append(bounded.text, from, at[i] - from);
    escapes.push_back(text.size());
    text += '\\';
    from = at[i];
  }
  for (; earlier < bounded.escapes.size(); ++earlier)
    escapes.push_back(bounded.escapes[earlier] + at.size());
  text.append(bounded.text, from);
  bounded.text = std::move(text);
  bounded.escapes = std::move(escapes);
}

// Calls visit(line, offset, in_code) for each line of `markdown` (with its line feed) at
// `offset`; in_code for the fences and lines of a fenced code block.
template <class Visit>
void for_each_line(std::string_view markdown, Visit visit) {
  std::string fence;  // the open code fence, if any
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    end = end == std::string_view::npos ? markdown.size() : end + 1;
    const std::string_view line = markdown.substr(start, end - start);
    const std::size_t indent = line.find_first_not_of(' ');
    const std::string_view body = indent == std::string_view::npos ? "" : line.substr(indent);
    const bool fence_line = indent <= 3 && (body.starts_with("```") || body.starts_with("~~~"));
    if (fence_line) {
      if (fence.empty()) {
        fence = body.substr(0, body.find_first_not_of(body[0]));
      } else if (body.starts_with(fence)) {
        fence.clear();
      }
    }
    visit(line, start, !fence.empty() || fence_line);
    start = end;
  }
}

// cmark-gfm's table rows cost the square of their cells. Past MAX_ROW_PIPES pipes on a line, the
// further pipes are escaped: they stay as text in the row's last cell (Word tables hold at most
// 63 columns anyway). Lines of code blocks are left alone.
constexpr std::size_t MAX_ROW_PIPES = 64;

void bound_table_rows(Bounded& markdown) {
  const std::string_view text = markdown.text;
  if (std::count(text.begin(), text.end(), '|') <= static_cast<long>(MAX_ROW_PIPES)) return;
  std::vector<std::size_t> at;
  for_each_line(text, [&](std::string_view line, std::size_t offset, bool in_code) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (in_code || (indent != std::string_view::npos && indent >= 4) || line.starts_with('\t'))
      return;
    std::size_t pipes = 0;
    for (std::size_t i = 0; i < line.size(); ++i)
      if (line[i] == '|' && (i == 0 || line[i - 1] != '\\') && ++pipes > MAX_ROW_PIPES)
        at.push_back(offset + i);
  });
  insert_escapes(markdown, at);
}

// Every list or quote marker opens a level of its own, which costs the parser and the document
// about a kilobyte whatever the two bytes of text: "- - - x" nests three lists. A line holds at
// most MAX_LINE_MARKERS markers (Word shows nine list levels); the next one is escaped and stays
// text, with the rest of its line, in the deepest item. Deeper nesting needs indentation, which
// grows with the square of the depth. Thematic breaks ("- - -") and fenced code are left alone
// (any code gets its text back from the writer). The same pass counts the list items and block
// quotes that the lines open, before they cost anything: each list marker opens an item, each '>'
// past those of the line before a quote.
constexpr std::size_t MAX_LINE_MARKERS = 9;

bool blank_at(std::string_view line, std::size_t i) {
  return i >= line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\n' ||
         line[i] == '\r';
}

// Three or more of one of '-', '*', '_' from `i` to the end of the line, and blanks only.
bool thematic_break_at(std::string_view line, std::size_t i) {
  char mark = 0;
  std::size_t count = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (blank_at(line, i)) continue;
    if ((c != '-' && c != '*' && c != '_') || (mark != 0 && c != mark)) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

// The position of the container marker's last character at `i` ('>', a bullet, the '.' or ')'
// after an ordered item's number), or npos.
std::size_t marker_at(std::string_view line, std::size_t i) {
  const char c = line[i];
  if (c == '>') return i;
  if (c == '-' || c == '+' || c == '*')
    return blank_at(line, i + 1) && !thematic_break_at(line, i) ? i : std::string_view::npos;
  std::size_t k = i;
  while (k < line.size() && k - i < 9 && std::isdigit(static_cast<unsigned char>(line[k]))) ++k;
  if (k == i || k >= line.size() || (line[k] != '.' && line[k] != ')') || !blank_at(line, k + 1))
    return std::string_view::npos;
  return k;
}

void bound_nesting(Bounded& markdown) {
  const std::string_view text = markdown.text;
  const auto markers = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return c == '>' || c == '-' || c == '+' || c == '*' || c == '.' || c == ')';
  }));
  if (markers <= MAX_LINE_MARKERS) return;  // so few: the count of parsed nodes decides
  std::vector<std::size_t> at;
  std::size_t quotes_before = 0;  // '>' markers of the line before; 0 after a blank one
  for_each_line(text, [&](std::string_view line, std::size_t offset, bool in_code) {
    std::size_t quotes = 0;
    std::size_t i = 0;
    for (std::size_t count = 0; !in_code;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size()) break;
      const std::size_t marker = marker_at(line, i);
      if (marker == std::string_view::npos) break;
      if (++count > MAX_LINE_MARKERS) {
        at.push_back(offset + marker);
        break;
      }
      if (line[marker] == '>') {
        ++quotes;
      } else {
        ++markdown.containers;
      }
      i = marker + 1;
    }
    markdown.containers += quotes > quotes_before ? quotes - quotes_before : 0;
    quotes_before = line.find_first_not_of(" \t\r\n") == std::string_view::npos ? 0 : quotes;
  });
  insert_escapes(markdown, at);
}

// cmark-gfm keeps every open image opener ("![") on its bracket stack and walks past all of them
// each time a link closes, so "![" runs followed by links cost the square of their length. Past
// MAX_OPEN_IMAGES image openers left open in one block, the further "![" are escaped and stay
// text. The count is an upper bound of the parser's: every "[" it may take as an opener is
// counted, and a "]" closes one only where it cannot sit in a code span, HTML, an autolink or a
// link's destination or title. Blocks never cross a blank line, so the count restarts there.
constexpr std::size_t MAX_OPEN_IMAGES = 128;

void bound_image_openers_in_block(std::string_view block, std::size_t offset,
                                  std::vector<std::size_t>& at) {
  // Backtick runs by length (longer runs share the last slot) and their last start in the block;
  // the last '>' in the block.
  constexpr std::size_t RUN_SLOTS = 33;
  std::array<std::size_t, RUN_SLOTS> last_run{};
  std::size_t last_gt = 0;
  bool any_gt = false;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '>') last_gt = i, any_gt = true;
    if (block[i] != '`' || (i > 0 && block[i - 1] == '`')) continue;
    std::size_t end = block.find_first_not_of('`', i);
    if (end == std::string_view::npos) end = block.size();
    last_run[std::min(end - i, RUN_SLOTS - 1)] = i + 1;  // 0: none
  }
  std::vector<bool> stack;  // open brackets, true for images
  std::size_t images = 0;
  std::size_t code_until = 0;  // a code span may enclose every position before this (plus one)
  bool tag_open = false;       // a '<' that may open HTML or an autolink was seen
  enum class Link { NONE, DEST, ANGLE, AFTER_DEST, TITLE, AFTER_TITLE } link = Link::NONE;
  char title_end = 0;
  int depth = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char c = block[i];
    if (c == '`' && (i == 0 || block[i - 1] != '`')) {
      std::size_t end = block.find_first_not_of('`', i);
      if (end == std::string_view::npos) end = block.size();
      const std::size_t length = end - i;
      code_until = std::max(code_until, last_run[std::min(length, RUN_SLOTS - 1)]);
      // After a backslash the run opens one shorter.
      code_until = std::max(code_until, last_run[std::min(length - 1, RUN_SLOTS - 1)]);
    }
    if (c == '<' && i + 1 < block.size() &&
        (std::isalpha(static_cast<unsigned char>(block[i + 1])) || block[i + 1] == '/' ||
         block[i + 1] == '!' || block[i + 1] == '?'))
      tag_open = true;
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    switch (link) {
      case Link::NONE:
        break;
      case Link::DEST:
        if (c == '<' && block[i - 1] == '(') {
          link = Link::ANGLE;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (depth-- == 0) link = Link::NONE;
        } else if (blank) {
          link = Link::AFTER_DEST;
        }
        break;
      case Link::ANGLE:
        if (c == '>' || c == '\n') link = Link::AFTER_DEST;
        break;
      case Link::AFTER_DEST:
      case Link::AFTER_TITLE:
        if (c == '"' || c == '\'' || c == '(') {
          link = link == Link::AFTER_DEST ? Link::TITLE : Link::NONE;
          title_end = c == '(' ? ')' : c;
        } else if (!blank) {
          link = Link::NONE;
        }
        break;
      case Link::TITLE:
        if (c == title_end) link = Link::AFTER_TITLE;
        break;
    }
    if (c == '[') {
      const bool image = i > 0 && block[i - 1] == '!';
      if (image && images >= MAX_OPEN_IMAGES) {
        at.push_back(offset + i);
      } else {
        stack.push_back(image);
        images += image;
      }
    } else if (c == ']') {
      const bool hidden =
          code_until > i || (tag_open && any_gt && last_gt > i) || link != Link::NONE;
      if (!hidden && !stack.empty()) {
        images -= stack.back();
        stack.pop_back();
      }
      if (link == Link::NONE && i + 1 < block.size() && block[i + 1] == '(') {
        ++i;
        link = Link::DEST;
        depth = 0;
        continue;
      }
    }
  }
}

// Calls bound(block, offset, at) for each run of lines between blank lines, at its offset.
template <class Bound>
void for_each_block(std::string_view markdown, Bound bound) {
  std::size_t start = 0;  // of the current block
  std::size_t line = 0;
  while (line < markdown.size()) {
    std::size_t end = markdown.find('\n', line);
    end = end == std::string_view::npos ? markdown.size() : end + 1;
    const std::string_view text = markdown.substr(line, end - line);
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      bound(markdown.substr(start, line - start), start);
      start = end;
    }
    line = end;
  }
  bound(markdown.substr(start), start);
}

void bound_image_openers(Bounded& markdown) {
  const std::string_view text = markdown.text;
  std::size_t openers = 0;
  for (std::size_t i = text.find("!["); i != std::string_view::npos; i = text.find("![", i + 2))
    if (++openers > MAX_OPEN_IMAGES) break;
  if (openers <= MAX_OPEN_IMAGES) return;
  std::vector<std::size_t> at;
  for_each_block(text, [&](std::string_view block, std::size_t offset) {
    bound_image_openers_in_block(block, offset, at);
  });
  insert_escapes(markdown, at);
}

// Each link or image that closes without emphasis inside makes cmark-gfm walk every emphasis
// delimiter run ('*', '_', '~') before it in its block. Where a block's runs times its closing
// brackets exceed MAX_DELIMITER_WORK, the runs past MAX_DELIMITER_WORK / brackets are escaped
// and stay text. Every run of those characters counts, so the parser's walks stay below the bound.
constexpr std::size_t MAX_DELIMITER_WORK = std::size_t{1} << 25;

bool is_delimiter(char c) { return c == '*' || c == '_' || c == '~'; }

void bound_delimiters_in_block(std::string_view block, std::size_t offset,
                               std::vector<std::size_t>& at) {
  std::size_t runs = 0;
  std::size_t brackets = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (is_delimiter(block[i]) && (i == 0 || block[i - 1] != block[i])) ++runs;
    brackets += block[i] == ']';
  }
  if (brackets == 0 || runs <= MAX_DELIMITER_WORK / brackets) return;
  const std::size_t kept = MAX_DELIMITER_WORK / brackets;
  std::size_t run = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char c = block[i];
    if (is_delimiter(c)) {
      if (i == 0 || block[i - 1] != c) ++run;
      if (run > kept && !escaped) at.push_back(offset + i);
    }
    escaped = !escaped && c == '\\';
  }
}

void bound_delimiters(Bounded& markdown) {
  const std::string_view text = markdown.text;
  const auto runs = std::count_if(text.begin(), text.end(), is_delimiter);
  const auto brackets = std::count(text.begin(), text.end(), ']');
  if (brackets == 0 || static_cast<std::size_t>(runs) <= MAX_DELIMITER_WORK / brackets) return;
  std::vector<std::size_t> at;
  for_each_block(text, [&](std::string_view block, std::size_t offset) {
    bound_delimiters_in_block(block, offset, at);
  });
  insert_escapes(markdown, at);
}

}  // namespace

docx::Document markdown_to_docx(std::string_view markdown, std::size_t max_nodes) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options),
                                                                     &cmark_parser_free);
  if (!parser) throw std::runtime_error("the Markdown parser cannot be created");
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
    if (extension == nullptr)
      throw std::runtime_error(std::string("no Markdown extension ") + name);
    cmark_parser_attach_syntax_extension(parser.get(), extension);
  }
  Bounded bounded{std::string(markdown), {}, 0};
  bound_nesting(bounded);
  bound_table_rows(bounded);
  bound_image_openers(bounded);
  bound_delimiters(bounded);
  // Containers cost the most: refused before the parser builds them, the other nodes once parsed.
  if (bounded.containers > max_nodes) throw TooManyNodesError(max_nodes);
  cmark_parser_feed(parser.get(), bounded.text.data(), bounded.text.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
      cmark_parser_finish(parser.get()), &cmark_node_free);
  if (!document) throw std::runtime_error("the Markdown text cannot be parsed");
  parser.reset();
  if (max_nodes != std::numeric_limits<std::size_t>::max()) {
    std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(document.get()),
                                                                 &cmark_iter_free);
    std::size_t nodes = 0;  // the document's own node aside
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;)
      if (event == CMARK_EVENT_ENTER && ++nodes > max_nodes + 1) throw TooManyNodesError(max_nodes);
  }
  const EscapeIndex escapes(bounded.text, bounded.escapes);
  Writer writer(escapes);
  return writer.run(document.get());
}

}  // namespace kivo::office
