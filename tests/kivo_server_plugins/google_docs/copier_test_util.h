/*
 * Builds small paragraph objects from literal text and JSON styles, and renders a batch of
 * requests as compact text that a test can compare as one string. The builders nest: an element
 * pairs an insertion with its style update, a paragraph owns a list of elements, and the footnote
 * variant hangs a whole paragraph inside one element. Ownership moves upward at each step, so the
 * returned paragraph holds everything. The summary works on the finished JSON and shares no state
 * with the builders.
 */
#pragma once
// Small builders and a one-line-per-request summary for the copier's tests.
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"

namespace kivo::google_docs::copy_content::testing {

inline ParagraphElement text_element(const std::string& text,
                                     const char* style = R"({"bold": true})") {
  auto insert = std::make_unique<InsertText>(text);
  // Read the length before the move below: `insert` is null once the element has taken it.
  const auto length = insert->length();
  return ParagraphElement(std::move(insert), std::make_unique<UpdateTextStyle>(
                                                 boost::json::parse(style).as_object(), length));
}

inline std::unique_ptr<Paragraph> text_paragraph(
    const std::string& text, const char* text_style = R"({"bold": true})",
    const char* paragraph_style = R"({"namedStyleType": "NORMAL_TEXT"})") {
  std::vector<ParagraphElement> elements;
  elements.push_back(text_element(text, text_style));
  return std::make_unique<Paragraph>(std::move(elements),
                                     boost::json::parse(paragraph_style).as_object());
}

// `text`, a footnote reference whose footnote holds one paragraph, and a newline.
inline std::unique_ptr<Paragraph> footnote_paragraph(const std::string& text) {
  std::vector<ParagraphElement> elements;
  elements.push_back(text_element(text));
  StructuralElements contents;
  // The note's own paragraph gets its newline here, because text_paragraph adds none.
  contents.push_back(text_paragraph("note of " + text + "\n"));
  // No length is passed for the reference, whereas text_element hands over the length of its
  // insertion.
  elements.emplace_back(std::make_unique<CreateFootnote>(std::move(contents)),
                        std::make_unique<UpdateTextStyle>(boost::json::object{{"bold", true}}));
  // The paragraph's newline is an element of its own, so `text` must come without one.
  elements.push_back(text_element("\n"));
  return std::make_unique<Paragraph>(std::move(elements),
                                     boost::json::object{{"namedStyleType", "NORMAL_TEXT"}});
}

// Keeps a request on one summary line: a text of a, newline, b prints as `a\nb`.
inline std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// One line per request: kind, place, and what identifies it; " seg" when it names a segment.
inline std::string summary(const boost::json::array& requests, bool inserts_only = false) {
  std::string out;
  for (const auto& value : requests) {
    const auto& request = value.as_object();
    // The first member's key is the kind, so a request must not be an empty object.
    const auto& kind = request.begin()->key();
    const auto& body = request.begin()->value().as_object();
    std::string line(kind);
    const boost::json::value* segment = nullptr;
    // Both lambdas append the place to `line` and note the segment for the check after the chain.
    // They use at(), so "segmentId" must be present, even if null, or they throw.
    const auto at = [&](const char* key) {
      const auto& location = body.at(key).as_object();
      segment = &location.at("segmentId");
      line += "@" + std::to_string(location.at("index").to_number<std::int64_t>());
    };
    const auto span = [&]() {
      const auto& range = body.at("range").as_object();
      segment = &range.at("segmentId");
      line += " " + std::to_string(range.at("startIndex").to_number<std::int64_t>()) + "-" +
              std::to_string(range.at("endIndex").to_number<std::int64_t>());
    };
    // Stays true for updateTableColumnProperties too, so `inserts_only` drops just bullet and
    // style requests.
    bool insert = true;
    if (kind == "insertText") {
      at("location");
      line += " '" + escaped(body.at("text").as_string()) + "'";
    } else if (kind == "insertTable") {
      at("location");
      line += " " + std::to_string(body.at("rows").to_number<std::int64_t>()) + "x" +
              std::to_string(body.at("columns").to_number<std::int64_t>());
    } else if (kind == "updateTableColumnProperties") {
      at("tableStartLocation");
      // Prints the first column index alone, so a request for several columns shows one.
      line += " [" +
              std::to_string(body.at("columnIndices").as_array()[0].to_number<std::int64_t>()) +
              "]";
    } else if (kind == "createParagraphBullets") {
      span();
      line += " " + std::string(body.at("bulletPreset").as_string());
      insert = false;
    } else if (kind == "updateParagraphStyle" || kind == "updateTextStyle") {
      span();
      line += " " + std::string(body.at("fields").as_string());
      insert = false;
    } else {
      // Any other kind needs a "location" and prints as its kind and index, such as `kind@5`.
      at("location");
    }
    if (segment && !segment->is_null()) line += " seg";
    if (inserts_only && !insert) continue;
    out += line + "\n";
  }
  return out;
}

}  // namespace kivo::google_docs::copy_content::testing
