/*
 * Turns DOCX package bytes into an editable object and back: open() unzips, parses the main part
 * and its relationships into DOMs and keeps the remaining parts as bytes, and save() serializes
 * both DOMs and zips the lot. Between the two, callers change the DOM through node handles,
 * paragraphs and the free functions that set run properties, text and margins. The hyperlink index
 * and the next free id are built once in the constructor, then kept in step with the relationships
 * DOM by relate_hyperlink(). Text that append_text() or relate_hyperlink() puts into a DOM first
 * passes through xml_text().
 */
#include "platform/office/docx_document.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/json_text/writer.h"
#include "platform/office/office.h"
#include "platform/office/xml_util.h"
#include "platform/office/zip_package.h"

namespace kivo::office::docx {

namespace {

bool named(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::string_view(node.name()) == name;
}

// Length of the valid UTF-8 sequence at `i`, or 0 for none or one that is no XML character.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // ASCII control characters also count as length 1 here; xml_text() filters them afterwards.
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  const auto [code, n] = json_text::decode_utf8(s, i);
  // ASCII has already returned, so a decoded length of 1 can only mean an invalid byte.
  return n == 1 || code == 0xFFFE || code == 0xFFFF ? 0 : n;
}

// The XML text of a part in pieces of about a mebibyte: no buffer that doubles as it grows and
// no copy of the whole.
class PieceWriter : public pugi::xml_writer {
 public:
  static constexpr std::size_t PIECE_BYTES = std::size_t{1} << 20;

  void write(const void* data, std::size_t size) override {
    // A new piece starts before the current one would outgrow its reserved capacity, so an append
    // never reallocates. A chunk larger than PIECE_BYTES gets a piece of its own size.
    if (pieces_.empty() || pieces_.back().size() + size > pieces_.back().capacity()) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::max(size, PIECE_BYTES));
    }
    pieces_.back().append(static_cast<const char*>(data), size);
  }
  // The views point into pieces_, so they hold only while this writer lives and nothing more is
  // written to it.
  std::vector<std::string_view> views() const { return {pieces_.begin(), pieces_.end()}; }

 private:
  std::vector<std::string> pieces_;
};

void serialize(const pugi::xml_document& doc, PieceWriter& out) {
  // Raw format adds no indentation or line breaks between elements.
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
}

// Position of a run property in the schema's order (CT_RPr), for the few that are set here.
int rpr_rank(std::string_view name) {
  static constexpr std::array<std::string_view, 24> ORDER{
      "w:rStyle", "w:rFonts",    "w:b",       "w:bCs",        "w:i",        "w:iCs",
      "w:caps",   "w:smallCaps", "w:strike",  "w:dstrike",    "w:outline",  "w:shadow",
      "w:emboss", "w:imprint",   "w:noProof", "w:snapToGrid", "w:vanish",   "w:webHidden",
      "w:color",  "w:spacing",   "w:w",       "w:kern",       "w:position", "w:sz"};
  for (std::size_t i = 0; i < ORDER.size(); ++i)
    if (ORDER[i] == name) return static_cast<int>(i);
  // These two share a rank, and unlisted names rank last, so a property being set goes in front of
  // them.
  if (name == "w:szCs" || name == "w:highlight") return 24;
  if (name == "w:u") return 25;
  return 26;
}

void set_rpr(pugi::xml_node run, const char* name, const char* value) {
  pugi::xml_node rpr = run.child("w:rPr");
  // The schema wants w:rPr before the run's content, hence prepended.
  if (!rpr) rpr = run.prepend_child("w:rPr");
  pugi::xml_node property = rpr.child(name);
  if (!property) {
    const int rank = rpr_rank(name);
    pugi::xml_node after;
    // Finds the last property that may precede the new one. With w:b (2) and w:sz (23) present,
    // w:color (18) goes after w:b; if none ranks at or below it, it becomes the first child.
    for (auto c : rpr.children())
      if (c.type() == pugi::node_element && rpr_rank(c.name()) <= rank) after = c;
    property = after ? rpr.insert_child_after(name, after) : rpr.prepend_child(name);
  }
  // Clears every old attribute, not just w:val: a leftover w:themeColor, for example, would take
  // precedence over the new colour.
  property.remove_attributes();
  property.append_attribute("w:val") = value;
}

void collect_text(const pugi::xml_node& node, std::string& out) {
  for (auto c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    if (named(c, "w:t")) {
      out += c.text().get();
    } else if (named(c, "w:tab")) {
      out += '\t';
    } else if (named(c, "w:br") || named(c, "w:cr")) {
      out += '\n';
    }
  }
}

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      // One replacement per rejected byte, then decoding resumes at the next byte, so a broken
      // sequence doesn't swallow the valid text after it.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (n > 1 || c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string run_text(const pugi::xml_node& run) {
  std::string out;
  collect_text(run, out);
  return out;
}

void set_run_color(pugi::xml_node run, const char* rgb) { set_rpr(run, "w:color", rgb); }
void set_run_underline(pugi::xml_node run, const char* value) { set_rpr(run, "w:u", value); }

pugi::xml_node append_text(pugi::xml_node parent, std::string_view text) {
  pugi::xml_node t = parent.append_child("w:t");
  const std::string safe = xml_text(text);
  // Tested on the cleaned text, since dropping a control character can bring a blank to the edge:
  // "\x01 a" becomes " a".
  if (!safe.empty() &&
      (safe.front() == ' ' || safe.back() == ' ' || safe.front() == '\t' || safe.back() == '\t'))
    t.append_attribute("xml:space") = "preserve";
  // The C string loses nothing: xml_text() has dropped any NUL.
  t.text().set(safe.c_str());
  return t;
}

std::string Paragraph::text() const {
  std::string out;
  for (auto c : element_.children()) {
    if (named(c, "w:r")) {
      collect_text(c, out);
    } else if (named(c, "w:hyperlink")) {
      for (auto r : c.children("w:r")) collect_text(r, out);
    }
  }
  return out;
}

std::vector<pugi::xml_node> Paragraph::runs() const {
  std::vector<pugi::xml_node> out;
  for (auto c : element_.children("w:r")) out.push_back(c);
  return out;
}

void Paragraph::clear() {
  for (pugi::xml_node c = element_.first_child(); c;) {
    // Fetched before the removal, which destroys c and its sibling link.
    pugi::xml_node next = c.next_sibling();
    if (!named(c, "w:pPr")) element_.remove_child(c);
    c = next;
  }
}

pugi::xml_node Paragraph::add_run(std::string_view text) {
  pugi::xml_node run = element_.append_child("w:r");
  std::size_t start = 0;
  // Runs one step past the end so that the last stretch is flushed too. "a\tb" gives w:t "a" at i
  // = 1, then w:tab, then w:t "b" at i = 3. Neighbouring separators produce no empty w:t, and
  // empty text leaves an empty run.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\t' && text[i] != '\n') continue;
    if (i > start) append_text(run, text.substr(start, i - start));
    if (i < text.size()) run.append_child(text[i] == '\t' ? "w:tab" : "w:br");
    start = i + 1;
  }
  return run;
}

Document::Document(pugi::xml_document&& main, pugi::xml_document&& relationships,
                   std::vector<std::pair<std::string, std::string>> other_parts)
    : main_(std::move(main)),
      rels_(std::move(relationships)),
      other_parts_(std::move(other_parts)) {
  pugi::xml_node list = rels_.child("Relationships");
  if (!list) {
    list = rels_.append_child("Relationships");
    list.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/relationships";
  }
  for (auto rel : list.children("Relationship")) {
    const std::string_view id = rel.attribute("Id").value();
    if (id.starts_with("rId")) {
      const std::size_t n = std::strtoul(std::string(id.substr(3)).c_str(), nullptr, 10);
      // Keeps next_id_ above each numbered id: with rId2 and rId7 present it ends at 8. An id
      // without digits after "rId" parses as 0 and has no effect; ids with another prefix cannot
      // clash with generated ones.
      next_id_ = std::max(next_id_, n + 1);
    }
    if (std::string_view(rel.attribute("Type").value()) == HYPERLINK_TYPE &&
        std::string_view(rel.attribute("TargetMode").value()) == "External")
      hyperlink_ids_.emplace(rel.attribute("Target").value(), std::string(id));
  }
}

Document Document::open(std::string_view docx) {
  const ZipPackage package(docx);
  std::vector<std::pair<std::string, std::string>> others;
  std::optional<std::string> main_text;
  std::optional<std::string> rels_text;
  for (const auto& name : package.names()) {
    auto content = package.read(name);
    // A name whose content cannot be had is skipped, and so is absent from a later save().
    if (!content) continue;
    if (name == MAIN_PART) {
      main_text = std::move(content);
    } else if (name == MAIN_RELS_PART) {
      rels_text = std::move(content);
    } else {
      others.emplace_back(name, std::move(*content));
    }
  }
  if (!main_text) throw ConversionError("the package holds no word/document.xml");
  pugi::xml_document main = xml::parse(*main_text, MAIN_PART);
  // A missing w:document yields a null node whose child is null as well, so one test covers both
  // levels.
  if (!main.child("w:document").child("w:body"))
    throw ConversionError("word/document.xml holds no w:document/w:body");
  pugi::xml_document rels;
  // Without a relationships part, rels stays empty and the constructor adds the root element.
  if (rels_text) rels = xml::parse(*rels_text, MAIN_RELS_PART);
  return Document(std::move(main), std::move(rels), std::move(others));
}

std::string Document::save() const {
  // Both writers must outlive write_zip(), because the entries refer to their pieces instead of
  // copying them.
  PieceWriter main;
  PieceWriter rels;
  serialize(main_, main);
  serialize(rels_, rels);
  std::vector<ZipEntry> entries;
  entries.reserve(other_parts_.size() + 2);
  // [Content_Types].xml first, as readers expect.
  for (const auto& [name, content] : other_parts_)
    if (name == "[Content_Types].xml") entries.push_back({name, {content}});
  entries.push_back({MAIN_PART, main.views()});
  entries.push_back({MAIN_RELS_PART, rels.views()});
  for (const auto& [name, content] : other_parts_)
    if (name != "[Content_Types].xml") entries.push_back({name, {content}});
  return write_zip(entries);
}

pugi::xml_node Document::root() const { return main_.child("w:document"); }
pugi::xml_node Document::body() const { return root().child("w:body"); }

std::vector<Paragraph> Document::paragraphs() {
  std::vector<Paragraph> out;
  // Each Paragraph keeps a pointer to this Document, so it must not be used for part() after the
  // document is moved or destroyed.
  for (auto p : body().children("w:p")) out.emplace_back(*this, p);
  return out;
}

std::vector<pugi::xml_node> Document::sections() const {
  std::vector<pugi::xml_node> out;
  for (auto c : body().children()) {
    if (named(c, "w:p")) {
      // A section break sits in the properties of the section's last paragraph; a paragraph
      // without one yields a null node and is passed over.
      if (auto s = c.child("w:pPr").child("w:sectPr")) out.push_back(s);
    } else if (named(c, "w:sectPr")) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<pugi::xml_node> Document::tables() const {
  std::vector<pugi::xml_node> out;
  for (auto t : body().children("w:tbl")) out.push_back(t);
  return out;
}

pugi::xpath_node_set Document::select(const char* xpath) const {
  // Relative paths start at w:document, so "w:body/w:p" finds the body's paragraphs.
  return root().select_nodes(xpath);
}

std::string Document::relate_hyperlink(std::string_view url) {
  // Cleaned before the lookup, so the map key equals the Target written below and a repeated url
  // finds its earlier id.
  const std::string target = xml_text(url);
  if (auto found = hyperlink_ids_.find(target); found != hyperlink_ids_.end()) return found->second;
  const std::string id = "rId" + std::to_string(next_id_++);
  pugi::xml_node rel = rels_.child("Relationships").append_child("Relationship");
  rel.append_attribute("Id") = id.c_str();
  rel.append_attribute("Type") = HYPERLINK_TYPE;
  rel.append_attribute("Target") = target.c_str();
  rel.append_attribute("TargetMode") = "External";
  // Keeps the index in step with the DOM; without it the next call for this target would add a
  // second relationship.
  hyperlink_ids_.emplace(target, id);
  return id;
}

std::map<std::string, std::string> Document::hyperlink_targets() const {
  std::map<std::string, std::string> out;
  for (const auto& [target, id] : hyperlink_ids_) out.emplace(id, target);
  return out;
}

void set_page_margins(pugi::xml_node section, int top, int bottom, int left, int right) {
  pugi::xml_node margins = section.child("w:pgMar");
  // An existing w:pgMar keeps its header, footer and gutter values; just the four sides are
  // overwritten.
  if (!margins) {
    // After w:pgSz when there is one (schema order), else first.
    if (auto size = section.child("w:pgSz")) {
      margins = section.insert_child_after("w:pgMar", size);
    } else {
      margins = section.prepend_child("w:pgMar");
    }
    // The other attributes the schema requires, at Word's defaults.
    margins.append_attribute("w:header") = TWIPS_PER_INCH / 2;
    margins.append_attribute("w:footer") = TWIPS_PER_INCH / 2;
    margins.append_attribute("w:gutter") = 0;
  }
  const auto set = [&](const char* name, int value) {
    pugi::xml_attribute a = margins.attribute(name);
    // Reuses the attribute when present, as a second one of the same name would make the XML
    // malformed.
    if (!a) a = margins.append_attribute(name);
    a = value;
  };
  set("w:top", top);
  set("w:bottom", bottom);
  set("w:left", left);
  set("w:right", right);
}

}  // namespace kivo::office::docx
