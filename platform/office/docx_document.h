#pragma once
// Editing a WordprocessingML document in memory: the main document part and its relationships
// as pugixml DOMs, every other part kept as bytes. Element names are matched as written with the
// prefixes `w` and `r`, the ones this library writes (pugixml's XPath knows no namespaces).
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace kivo::office::docx {

inline constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* R_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* HYPERLINK_TYPE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";
inline constexpr const char* MAIN_PART = "word/document.xml";
inline constexpr const char* MAIN_RELS_PART = "word/_rels/document.xml.rels";
// Twentieths of a point in an inch.
inline constexpr int TWIPS_PER_INCH = 1440;

// Text made safe for XML 1.0: invalid UTF-8 becomes U+FFFD, control characters other than tab,
// line feed and carriage return are dropped.
std::string xml_text(std::string_view text);

class Document;

// A run's text: its w:t texts, w:tab as a tab, w:br and w:cr as a line feed.
std::string run_text(const pugi::xml_node& run);
// Sets the run's colour ("0000FF") and underline ("single") in its w:rPr, created when absent.
void set_run_color(pugi::xml_node run, const char* rgb);
void set_run_underline(pugi::xml_node run, const char* value);
// Appends a w:t holding `text` to `parent`, with xml:space="preserve" when it starts or ends
// with a blank.
pugi::xml_node append_text(pugi::xml_node parent, std::string_view text);

// One body paragraph (a w:p element) of a document.
class Paragraph {
 public:
  Paragraph(Document& document, pugi::xml_node element) : document_(&document), element_(element) {}

  pugi::xml_node element() const { return element_; }
  Document& part() const { return *document_; }
  // The text of its runs and of the runs inside its hyperlinks, in document order.
  std::string text() const;
  // Only the w:r elements that are direct children.
  std::vector<pugi::xml_node> runs() const;
  // Removes every child but w:pPr.
  void clear();
  // Appends a plain run; tabs become w:tab and line feeds w:br.
  pugi::xml_node add_run(std::string_view text);

 private:
  Document* document_;
  pugi::xml_node element_;
};

class Document {
 public:
  // ConversionError when the bytes are no WordprocessingML package.
  static Document open(std::string_view docx);
  // A package of the given main part, its relationships and the other parts (name, bytes).
  Document(pugi::xml_document&& main, pugi::xml_document&& relationships,
           std::vector<std::pair<std::string, std::string>> other_parts);
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  // The package as DOCX bytes.
  std::string save() const;

  pugi::xml_node root() const;  // w:document
  pugi::xml_node body() const;  // w:body
  // Direct w:p children of the body, in order.
  std::vector<Paragraph> paragraphs();
  // Each w:sectPr that ends a body paragraph's section, then the body's final one.
  std::vector<pugi::xml_node> sections() const;
  // Direct w:tbl children of the body.
  std::vector<pugi::xml_node> tables() const;
  // Elements of the main part for an XPath written with the `w` and `r` prefixes.
  pugi::xpath_node_set select(const char* xpath) const;

  // The id of an External hyperlink relationship to `url`, reusing one with that target.
  std::string relate_hyperlink(std::string_view url);
  // Targets of the External hyperlink relationships, by id.
  std::map<std::string, std::string> hyperlink_targets() const;

 private:
  pugi::xml_document main_;
  pugi::xml_document rels_;
  std::vector<std::pair<std::string, std::string>> other_parts_;
  std::map<std::string, std::string, std::less<>> hyperlink_ids_;  // target -> id
  std::size_t next_id_ = 1;
};

// Page margins of a section (w:sectPr), in twips; w:pgMar is created when absent.
void set_page_margins(pugi::xml_node section, int top, int bottom, int left, int right);

}  // namespace kivo::office::docx
