// PPTX (PresentationML) to Markdown.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/office/markdown_text.h"
#include "platform/office/office.h"
#include "platform/office/xml_util.h"
#include "platform/office/zip_package.h"

namespace kivo::office {

namespace {

using xml::attr;
using xml::child;
using xml::is;

// Compared with the end of a relationship type, so the namespace in front of it does not matter.
constexpr std::string_view NOTES_SLIDE_TYPE = "/notesSlide";

// Text of one a:p: runs, fields and line breaks.
std::string paragraph_text(const pugi::xml_node& p) {
  std::string out;
  for (auto c : p.children()) {
    if (is(c, "r") || is(c, "fld")) {
      out += child(c, "t").text().get();
    } else if (is(c, "br")) {
      // A break becomes a blank, which the folding below merges with its neighbours: "a ", break,
      // "b" gives "a b".
      out += ' ';
    }
  }
  return fold_whitespace(out);
}

// Appends the non-empty paragraph texts of a text body to `out`, `separator` before each one
// when `out` already holds text.
void join_paragraphs(const pugi::xml_node& body, char separator, std::string& out) {
  for (auto p : body.children()) {
    if (!is(p, "p")) continue;
    const std::string text = paragraph_text(p);
    if (text.empty()) continue;
    // The test is on `out`, not on the first paragraph of this body, so notes_text can gather
    // several shapes into one string with separators between them.
    if (!out.empty()) out += separator;
    out += text;
  }
}

// Collects the Markdown of one slide. Neighbouring list items are parted by one line break and
// other blocks by a blank line, so a list stays together and a paragraph after it stands apart.
struct Blocks {
  std::size_t before;  // Markdown of the slides before
  std::size_t limit;   // of the Markdown, all slides together
  std::string out;
  bool last_item = false;
  void add(const std::string& block, bool item) {
    if (block.empty()) return;
    if (!out.empty()) out += (item && last_item) ? "\n" : "\n\n";
    out += block;
    // Counts the earlier slides too: with 60 bytes before and a limit of 64, this slide may hold
    // 4.
    check_markdown_size(before + out.size(), limit);
    last_item = item;
  }
};

// Empty for a shape that is no placeholder. A placeholder without a type gives "obj", the default
// in PresentationML, so shape() can tell the two apart.
std::string placeholder_type(const pugi::xml_node& shape, std::string_view nv) {
  const auto ph = child(child(child(shape, nv), "nvPr"), "ph");
  if (!ph) return {};
  const std::string type = attr(ph, "type");
  return type.empty() ? "obj" : type;
}

void shape(const pugi::xml_node& sp, Blocks& blocks) {
  const std::string ph = placeholder_type(sp, "nvSpPr");
  // Date, footer, slide number and header placeholders add nothing to the Markdown.
  if (ph == "dt" || ph == "ftr" || ph == "sldNum" || ph == "hdr") return;
  const auto body = child(sp, "txBody");
  if (!body) return;
  if (ph == "title" || ph == "ctrTitle") {
    std::string title;
    // Joined with a blank because a "# " heading ends at the first line break.
    join_paragraphs(body, ' ', title);
    if (!title.empty()) blocks.add("# " + title, false);
    return;
  }
  const bool body_placeholder = ph == "body" || ph == "obj";
  for (auto p : body.children()) {
    if (!is(p, "p")) continue;
    const std::string text = paragraph_text(p);
    if (text.empty()) continue;
    const auto ppr = child(p, "pPr");
    const bool bulleted = child(ppr, "buChar") || child(ppr, "buAutoNum");
    // An explicit bullet makes an item in any shape. Body and untyped placeholders usually inherit
    // their bullets, so there a paragraph is an item unless buNone switches the bullet off.
    const bool item = bulleted || (body_placeholder && !child(ppr, "buNone"));
    if (item) {
      // A missing level reads as 0. The clamp keeps a negative level from becoming a huge string
      // length below; level 2 indents by four blanks.
      const int level = std::clamp(std::atoi(attr(ppr, "lvl").c_str()), 0, 8);
      blocks.add(std::string(static_cast<std::size_t>(level) * 2, ' ') + "- " + text, true);
    } else {
      blocks.add(text, false);
    }
  }
}

void table(const pugi::xml_node& tbl, Blocks& blocks) {
  // The limit is applied in stages: to the raw cell text here, to the padded and escaped table in
  // pipe_table, and to the sum with the earlier slides in add().
  const auto rows = xml::table_rows(tbl, blocks.limit, [](const pugi::xml_node& tc, auto& cell) {
    join_paragraphs(child(tc, "txBody"), ' ', cell);
  });
  blocks.add(pipe_table(rows, blocks.limit), false);
}

// Turns shapes into blocks in document order. Groups are entered through walk instead of by
// recursion, so their shapes come out at the group's place and deep grouping does not use up the
// call stack.
void tree(const pugi::xml_node& container, Blocks& blocks) {
  xml::walk(container, [&](const pugi::xml_node& node, const auto& enter) {
    if (is(node, "sp")) {
      shape(node, blocks);
    } else if (is(node, "grpSp")) {
      enter(node);
    } else if (is(node, "graphicFrame")) {
      // The table lies some levels below the frame; a frame without one, such as a chart, adds
      // nothing.
      if (auto tbl = xml::descendant(node, "tbl")) table(tbl, blocks);
    } else if (is(node, "pic")) {
      const auto nv = child(child(node, "nvPicPr"), "cNvPr");
      std::string alt = attr(nv, "descr");
      if (alt.empty()) alt = attr(nv, "title");
      // The target stays empty, so a picture with neither description nor title still leaves
      // "![]()" as a trace.
      blocks.add("![" + fold_whitespace(alt) + "]()", false);
    } else if (is(node, "AlternateContent")) {
      // The branches of AlternateContent describe the same content, so entering just the first
      // Choice avoids writing it twice. Without a Choice the node is empty and walk moves on.
      enter(child(node, "Choice"));
    }
  });
}

std::string notes_text(const ZipPackage& package, const std::string& notes_part) {
  const auto text = package.read(notes_part);
  if (!text) return {};
  const auto doc = xml::parse(*text, notes_part);
  const auto sp_tree = child(child(child(doc, "notes"), "cSld"), "spTree");
  std::string out;
  for (auto sp : sp_tree.children()) {
    // Only body placeholders directly in the shape tree count as notes; other shapes on the notes
    // page are passed over.
    if (!is(sp, "sp") || placeholder_type(sp, "nvSpPr") != "body") continue;
    join_paragraphs(child(sp, "txBody"), '\n', out);
  }
  return out;
}

}  // namespace

std::string pptx_to_markdown(std::string_view content, const Limits& limits) {
  const ZipPackage package(content, limits);
  const std::string presentation_part = "ppt/presentation.xml";
  const auto presentation = package.read(presentation_part);
  if (!presentation)
    throw ConversionError("the content is not a PPTX document (no ppt/presentation.xml)");
  const auto doc = xml::parse(*presentation, presentation_part);
  const auto slide_parts = xml::relationships(package, presentation_part);
  std::string out;
  int number = 0;
  for (auto id : child(child(doc, "presentation"), "sldIdLst").children()) {
    if (!is(id, "sldId")) continue;
    // A sldId carries a plain `id` as well as the prefixed relationship id, and only the latter is
    // a key of slide_parts.
    const auto it = slide_parts.find(xml::prefixed_attr(id, "id"));
    if (it == slide_parts.end()) continue;
    const auto slide_text = package.read(it->second);
    if (!slide_text) continue;
    // Counted after the skips, so numbers stay consecutive: if the second of three entries has no
    // part, the third becomes slide 2.
    ++number;
    const auto slide = xml::parse(*slide_text, it->second);
    Blocks blocks{out.size(), limits.max_markdown_bytes, {}, false};
    tree(child(child(child(slide, "sld"), "cSld"), "spTree"), blocks);
    // Both maps are built from the same relationships part and share their ids, so targets.at(rel)
    // finds each one. The part is read twice, and both reads count toward the package limit.
    const auto types = xml::relationships(package, it->second, true);
    const auto targets = xml::relationships(package, it->second);
    for (const auto& [rel, type] : types) {
      if (!type.ends_with(NOTES_SLIDE_TYPE)) continue;
      const std::string notes = notes_text(package, targets.at(rel));
      if (!notes.empty()) blocks.add("### Notes:\n" + notes, false);
    }
    if (!out.empty()) out += "\n\n";
    out += "<!-- Slide number: " + std::to_string(number) + " -->";
    if (!blocks.out.empty()) out += "\n" + blocks.out;
    // The separator and the slide comment were not in the sum that Blocks checked, so the total is
    // tested again.
    check_markdown_size(out.size(), limits.max_markdown_bytes);
  }
  return out;
}

}  // namespace kivo::office
