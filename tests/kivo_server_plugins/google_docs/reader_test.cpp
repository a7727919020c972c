// The copy reader and the document resources, on the figures of their edge cases.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/copy_reader.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/utf16.h"
#include "kivo_server_plugins/google_docs/helper/document_resource.h"
#include "tests/kivo_server_plugins/google_docs/copier_test_util.h"

namespace kivo::google_docs::copy_content {
namespace {

namespace json = boost::json;
using helper::DocumentResources;

// Returns by value because the parsed value is a temporary; that copy is also what lets a
// range-for run directly over parse(extra). JSON whose top level is not an object throws, so a
// broken fixture shows up as an exception in the test.
json::object parse(std::string_view text) { return json::parse(text).as_object(); }

// An element other than InsertText yields its dynamic type name in angle brackets instead of
// failing, so a wrong kind of element shows up in the mismatch message of the comparison.
std::string text_of(const ParagraphElement& element) {
  const auto* text = dynamic_cast<const InsertText*>(&element.get_element());
  return text ? text->text : "<" + std::string(typeid(element.get_element()).name()) + ">";
}

// A paragraph content item of one text run at [start, start + units of text).
json::object paragraph(std::int64_t start, const std::string& text, const char* extra = "") {
  // The end is counted in UTF-16 units, not bytes of the std::string. With start 4 and "a2\n" the
  // item spans [4, 7), so the next paragraph in a fixture must start at 7 to keep the indices
  // contiguous.
  const std::int64_t end = start + utf16_length(text);
  json::object run{{"startIndex", start},
                   {"endIndex", end},
                   {"textRun", {{"content", text}, {"textStyle", json::object{}}}}};
  json::object body{{"elements", json::array{run}}};
  // The guard keeps empty text from reaching the JSON parser, which would reject it. The members
  // of extra are assigned by key, so bullet or paragraphStyle is added beside elements, while an
  // elements member in extra would replace the generated run.
  if (*extra) {
    for (const auto& member : parse(extra)) body[member.key()] = member.value();
  }
  return {{"startIndex", start}, {"endIndex", end}, {"paragraph", std::move(body)}};
}

// The extra members land at the top level beside body, which is how the tests supply lists,
// namedStyles or inlineObjects. The body is assigned last, so one given in extra would be
// overwritten.
json::object document_of(json::array content, const char* extra = "{}") {
  json::object document = parse(extra);
  // The leading section break occupies [0, 1) and has no startIndex, so fixture content begins at
  // index 1. The reader has to pass over this item; it does not appear in any expected shape.
  json::array full{parse(R"({"endIndex": 1, "sectionBreak": {}})")};
  for (auto& item : content) full.push_back(std::move(item));
  document["body"] = json::object{{"content", std::move(full)}};
  return document;
}

// "P(text)" for a paragraph, "G[preset](level:text,...)" for a group, "T(rows x columns)".
std::string shape(const StructuralElements& elements) {
  std::string out;
  const auto paragraph_text = [](const Paragraph& p) {
    // Joins the elements of one paragraph, so a split into several runs is not visible in the
    // result. Escaping turns the newline into a backslash and n, which is why the expected strings
    // spell it as \\n.
    std::string text;
    for (const auto& element : p.elements) text += text_of(element);
    return testing::escaped(text);
  };
  for (const auto& element : elements) {
    if (!out.empty()) out += " ";
    // A group is not rendered through the paragraph branch: its paragraphs sit in pairs of
    // paragraph and nesting level, so "1:a2\n" means text a2 at level 1. The cast order would
    // matter if one of these types derived from another.
    if (const auto* p = dynamic_cast<const Paragraph*>(element.get())) {
      out += "P(" + paragraph_text(*p) + ")";
    } else if (const auto* g = dynamic_cast<const BulletGroupParagraph*>(element.get())) {
      out += "G[" + g->bullet_preset + "](";
      for (std::size_t i = 0; i < g->elements.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(g->elements[i].second) + ":" + paragraph_text(*g->elements[i].first);
      }
      out += ")";
    } else if (const auto* t = dynamic_cast<const Table*>(element.get())) {
      // Only the dimensions are shown. A test that cares about cell contents has to call shape on
      // the cells itself, as the table test does.
      out += "T(" + std::to_string(t->rows) + "x" + std::to_string(t->columns) + ")";
    }
  }
  return out;
}

TEST(CopyIndex, DefaultsAndRefusals) {
  const CopyIndex whole;
  EXPECT_EQ(whole.start_index, 1);
  EXPECT_FALSE(whole.end_index);
  EXPECT_NO_THROW(CopyIndex(5, std::nullopt));
  // In the third row the missing start takes its default of 1, so an end of 1 leaves an empty
  // range and is refused. In the last row the default start 1 is also above -3, yet the message is
  // about the sign: the sign check has to come before the order check.
  const struct {
    std::optional<std::int64_t> start, end;
    const char* message;
  } refused[] = {
      {5, 5, "start_index must be less than end_index"},
      {6, 5, "start_index must be less than end_index"},
      {std::nullopt, 1, "start_index must be less than end_index"},
      {-1, std::nullopt, "start_index must not be negative"},
      {std::nullopt, -3, "end_index must not be negative"},
  };
  for (const auto& row : refused) {
    try {
      // Reaching the next statement means the constructor accepted the pair. An exception of a
      // type not derived from std::invalid_argument passes the handler and fails the test through
      // the framework.
      CopyIndex(row.start, row.end);
      ADD_FAILURE() << row.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

TEST(CopyReader, TextRunsAreClippedInUtf16Units) {
  const DocumentCopyReader reader;
  const DocumentResources resources;
  // The 12 units of the text fill [1, 13), so the unit at index i is at offset i - 1. Start 5
  // gives offset 4, the first "o", and end 9 leaves four units: "o wo". The range 0 to 40 is
  // clamped to the run.
  const json::array hello{parse(
      R"({"startIndex": 1, "endIndex": 13, "textRun": {"content": "Hello world\n", "textStyle": {"bold": true}}})")};
  // The emoji is one code point but two UTF-16 units: "a" is at 1, the pair at 2 and 3, "b" at 4
  // and the newline at 5. Counting bytes or code points would shift the results for this run.
  const json::array surrogate{parse(
      R"({"startIndex": 1, "endIndex": 6, "textRun": {"content": "a\ud83d\ude00b\n", "textStyle": {}}})")};
  const struct {
    const json::array* elements;
    std::optional<std::int64_t> start, end;
    const char* text;
  } cases[] = {
      {&hello, 5, 9, "o wo"},           {&hello, 5, std::nullopt, "o world\n"},
      {&hello, 1, 13, "Hello world\n"}, {&hello, 0, 40, "Hello world\n"},
      {&surrogate, 4, 6, "b\n"},        {&surrogate, 2, 4, "\U0001F600"},
      {&surrogate, 3, 5, "b"},  // starts inside the pair: that character is left out
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    // Calls the element step directly, without a document around it. Empty resources are enough
    // here, since text runs refer to no image or footnote.
    const auto elements = reader._process_paragraph_elements(
        *row.elements, parse(R"({"fontSize": {"magnitude": 11}})"), CopyIndex(row.start, row.end),
        resources);
    // Has to be fatal, because the following lines index element 0.
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(text_of(elements[0]), row.text);
    // The style is applied to a range of the pasted text, so after clipping its length must follow
    // the shortened text and not the source run.
    EXPECT_EQ(elements[0].get_style().length(), elements[0].get_element().length());
  }
  // The run is [1, 6) and the requested range [4, 6): the offset is 4 - 1 = 3 and the length 6 - 4
  // = 2, the same figures as the "b\n" case above.
  const auto [offset, length] =
      DocumentCopyReader::_calculate_offset_start_index_and_length(1, 6, 4, 6);
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(length, 2);
}

TEST(CopyReader, ElementKindsAndTheirStyles) {
  const DocumentCopyReader reader;
  DocumentResources resources;
  // The resources are filled by hand in the form the reader expects, an image reduced to uri and
  // size, so this test does not depend on the extraction from a document.
  resources.inline_images =
      parse(R"({"img": {"uri": "https://img/1", "size": {"width": {"magnitude": 5}}}})");
  // Footnote content has its own indices starting at 0, unrelated to the body index 6 of the
  // reference. The body range [1, 8) therefore must not be used to clip it.
  resources.footnotes = parse(R"({"fn": {"content": [
      {"endIndex": 1, "paragraph": {"elements": [{"startIndex": 0, "endIndex": 1, "textRun": {"content": " ", "textStyle": {}}}]}},
      {"startIndex": 1, "endIndex": 6, "paragraph": {"paragraphStyle": {"pageBreakBefore": true, "direction": "LEFT_TO_RIGHT"},
        "elements": [{"startIndex": 1, "endIndex": 6, "textRun": {"content": "note\n", "textStyle": {}}}]}}]}})");
  const json::array elements = json::parse(R"([
      {"startIndex": 1, "endIndex": 2, "horizontalRule": {}},
      {"startIndex": 2, "endIndex": 3, "richLink": {"richLinkProperties": {"title": "Plan", "uri": "https://x/plan"}}},
      {"startIndex": 3, "endIndex": 4, "person": {"personProperties": {"name": "Ann", "email": "ann@x.org"}}},
      {"startIndex": 4, "endIndex": 5, "pageBreak": {"textStyle": {"italic": true}}},
      {"startIndex": 5, "endIndex": 6, "inlineObjectElement": {"inlineObjectId": "img", "textStyle": {}}},
      {"startIndex": 6, "endIndex": 7, "footnoteReference": {"footnoteId": "fn", "textStyle": {"bold": true}}},
      {"startIndex": 7, "endIndex": 8, "equation": {}}])")
                                   .as_array();
  // Underline is set to false on purpose: the link style below has to keep its own true, while the
  // page break, which says nothing about underline, takes the false.
  const auto template_style =
      parse(R"({"underline": false, "fontSize": {"magnitude": 11, "unit": "PT"}})");
  const auto result =
      reader._process_paragraph_elements(elements, template_style, CopyIndex(1, 8), resources);
  // Seven elements go in and five come out: the horizontal rule and the equation are skipped
  // without an error. The indices below therefore run from the rich link at 0 to the footnote at
  // 4.
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(text_of(result[0]), "Plan");
  // Comparing serialized text also fixes the member order: the element's own members come first
  // and those filled in from the template follow. A change in merge order fails here even if the
  // values are equal.
  EXPECT_EQ(json::serialize(*result[0].get_style().style),
            R"({"link":{"url":"https://x/plan"},"underline":true,)"
            R"("foregroundColor":{"color":{"rgbColor":{"red":0,"green":0,"blue":1}}},)"
            R"("fontSize":{"magnitude":11,"unit":"PT"}})");
  EXPECT_EQ(text_of(result[1]), "Ann");
  EXPECT_EQ(result[1].get_style().style->at("link").at("url"), "mailto:ann@x.org");
  EXPECT_EQ(json::serialize(*result[2].get_style().style),
            R"({"italic":true,"underline":false,"fontSize":{"magnitude":11,"unit":"PT"}})");
  // The location is the index passed to paste, 9, and not the source index 5. The source position
  // plays no part once an element has been read.
  EXPECT_EQ(
      json::serialize(result[3].get_element().paste(9)),
      R"({"insertInlineImage":{"uri":"https://img/1","location":{"index":9,"segmentId":null},"objectSize":{"width":{"magnitude":5}}}})");
  // The pointer form of the cast gives null for another type, and the fatal assertion below stops
  // the test before it is dereferenced.
  const auto* footnote = dynamic_cast<const CreateFootnote*>(&result[4].get_element());
  ASSERT_NE(footnote, nullptr);
  // The whole footnote but its first unit, without pageBreakBefore.
  EXPECT_EQ(shape(footnote->contents), "P(note\\n)");
  const auto& note = static_cast<const Paragraph&>(*footnote->contents[0]);
  EXPECT_EQ(json::serialize(*note.style->style), R"({"direction":"LEFT_TO_RIGHT"})");
  // Holds for the non-text kinds too: text, page break, image and footnote each report a style
  // range as long as the element itself.
  for (const auto& element : result) {
    EXPECT_EQ(element.get_style().length(), element.get_element().length());
  }
}

TEST(CopyReader, ListRunsBecomeBulletGroups) {
  const DocumentCopyReader reader;
  // The two variants for list A differ in nestingLevel only. Where it is absent the level is 0, as
  // the expected 0:a1 shows.
  const char* list_a = R"({"bullet": {"listId": "A", "nestingLevel": 1}})";
  const char* list_a0 = R"({"bullet": {"listId": "A"}})";
  const char* list_b = R"({"bullet": {"listId": "B"}})";
  const char* lists = R"({"lists": {
      "A": {"listProperties": {"nestingLevels": [{"glyphType": "DECIMAL"}, {"glyphType": "DECIMAL"}]}},
      "B": {"listProperties": {"nestingLevels": [{"glyphSymbol": "\u2756"}, {"glyphSymbol": "\u27a2"}]}}}})";
  // A plain paragraph ends a group, so a4 opens a new one although its list is still A. The table
  // of contents at [22, 30) is skipped without ending it, so a6 joins a4 and a5. A change of list
  // id, from A to B and B to C, also splits. List C has no entry in lists and gets the disc
  // preset.
  json::array content{paragraph(1, "a1\n", list_a0),
                      paragraph(4, "a2\n", list_a),
                      paragraph(7, "a3\n", list_a0),
                      paragraph(10, "plain\n"),
                      paragraph(16, "a4\n", list_a0),
                      paragraph(19, "a5\n", list_a0),
                      parse(R"({"startIndex": 22, "endIndex": 30, "tableOfContents": {}})"),
                      paragraph(30, "a6\n", list_a0),
                      paragraph(33, "b1\n", list_b),
                      paragraph(36, "c1\n", R"({"bullet": {"listId": "C"}})")};
  const auto [elements, resources] = reader.read(document_of(content, lists), CopyIndex());
  EXPECT_EQ(shape(elements),
            "G[NUMBERED_DECIMAL_NESTED](0:a1\\n,1:a2\\n,0:a3\\n) P(plain\\n) "
            "G[NUMBERED_DECIMAL_NESTED](0:a4\\n,0:a5\\n,0:a6\\n) "
            "G[BULLET_DIAMONDX_ARROW3D_SQUARE](0:b1\\n) G[BULLET_DISC_CIRCLE_SQUARE](0:c1\\n)");

  // Bounds: contents ending at the start are skipped, one starting at the end stops the walk.
  const auto [clipped, unused] =
      reader.read(document_of({paragraph(1, "ab\n"), paragraph(4, "cd\n"), paragraph(7, "ef\n")}),
                  CopyIndex(4, 7));
  EXPECT_EQ(shape(clipped), "P(cd\\n)");
  // The range [3, 5) cuts both paragraphs: the first [1, 4) keeps only its newline at 3, the
  // second [4, 7) only "c" at 4. Partly covered paragraphs are clipped, not dropped.
  const auto [straddling, unused2] =
      reader.read(document_of({paragraph(1, "ab\n"), paragraph(4, "cd\n")}), CopyIndex(3, 5));
  EXPECT_EQ(shape(straddling), "P(\\n) P(c)");
}

TEST(CopyReader, TablesAreTakenOnlyWhole) {
  const DocumentCopyReader reader;
  // A 1x2 table at [4, 16): cells at [5, 10) "x1\n" + "y\n"... laid out as Docs does.
  const json::object table = parse(R"({"startIndex": 4, "endIndex": 16, "table": {
      "rows": 1, "columns": 2,
      "tableStyle": {"tableColumnProperties": [{"widthType": "FIXED_WIDTH", "width": {"magnitude": 90, "unit": "PT"}}, {"widthType": "EVENLY_DISTRIBUTED"}]},
      "tableRows": [{"startIndex": 5, "endIndex": 15, "tableCells": [
        {"startIndex": 6, "endIndex": 11, "content": [
          {"startIndex": 7, "endIndex": 11, "paragraph": {"paragraphStyle": {"pageBreakBefore": true, "alignment": "CENTER"},
            "elements": [{"startIndex": 7, "endIndex": 11, "textRun": {"content": "x1y\n", "textStyle": {}}}]}}]},
        {"startIndex": 11, "endIndex": 13, "content": [
          {"startIndex": 12, "endIndex": 13, "paragraph": {"elements": [{"startIndex": 12, "endIndex": 13, "textRun": {"content": "\n", "textStyle": {}}}]}}]}]}]}})");
  const json::array content{
      paragraph(1, "ab\n", R"({"paragraphStyle": {"pageBreakBefore": true}})"), table,
      paragraph(16, "cd\n")};
  const auto document = document_of(content);
  // The table must fit entirely: 4 to 16 matches its bounds exactly and is accepted. Start 5 lies
  // past the table's start, so only the paragraph at [16, 19) remains. End 15 falls short of 16,
  // so only "b\n" from [2, 4) remains. A range inside a cell does not descend into it and gives
  // nothing.
  const struct {
    std::optional<std::int64_t> start, end;
    const char* shape;
  } cases[] = {
      {std::nullopt, std::nullopt, "P(ab\\n) T(1x2) P(cd\\n)"},
      {4, 16, "T(1x2)"},
      {5, 19, "P(cd\\n)"},  // starts inside the table
      {2, 15, "P(b\\n)"},   // ends inside it
      {8, 10, ""},          // inside one cell
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.shape);
    const auto [elements, resources] = reader.read(document, CopyIndex(row.start, row.end));
    EXPECT_EQ(shape(elements), row.shape);
  }
  const auto [elements, resources] = reader.read(document, CopyIndex());
  // The body keeps pageBreakBefore; the cell loses it, and its last newline.
  EXPECT_TRUE(
      static_cast<const Paragraph&>(*elements[0]).style->style->contains("pageBreakBefore"));
  const auto& copied = static_cast<const Table&>(*elements[1]);
  // One row is required before the cells are indexed. Contents are addressed by row, then column,
  // and a cell is itself a list of structural elements, so shape can be applied to it.
  ASSERT_EQ(copied.contents.size(), 1u);
  EXPECT_EQ(shape(copied.contents[0][0]), "P(x1y)");
  // The second cell holds just a newline. Once the last newline is removed nothing is left, and
  // the cell becomes an empty list instead of one holding an empty paragraph.
  EXPECT_TRUE(copied.contents[0][1].empty());
  EXPECT_EQ(json::serialize(*static_cast<const Paragraph&>(*copied.contents[0][0][0]).style->style),
            R"({"alignment":"CENTER"})");
  // Both columns are kept, including the evenly distributed one that gives no width, so the
  // properties stay aligned with the column numbers.
  EXPECT_EQ(copied.column_properties.size(), 2u);
  // The sum is 11, while the source table spans 16 - 4 = 12 units. The length describes what gets
  // pasted, so it must not be taken from the source indices.
  EXPECT_EQ(copied.length(), 3 + 1 + 4 + 3);
}

TEST(CopyReader, NamedStylesFillWhatTheParagraphLacks) {
  const DocumentCopyReader reader;
  // HEADING_1 is incomplete on purpose: its font size lacks a unit and its spaceAbove a magnitude,
  // both of which NORMAL_TEXT has. This makes the test depend on a merge that goes into nested
  // objects.
  const char* styles = R"({"namedStyles": {"styles": [
      {"namedStyleType": "NORMAL_TEXT", "textStyle": {"fontSize": {"magnitude": 11, "unit": "PT"}, "bold": false},
       "paragraphStyle": {"lineSpacing": 115, "spaceAbove": {"magnitude": 0, "unit": "PT"}}},
      {"namedStyleType": "HEADING_1", "textStyle": {"fontSize": {"magnitude": 20}},
       "paragraphStyle": {"headingId": "h.x", "spaceAbove": {"unit": "PT"}}}]}})";
  const auto [elements, resources] = reader.read(
      document_of(
          {paragraph(
              1, "Title\n",
              R"({"paragraphStyle": {"namedStyleType": "HEADING_1", "headingId": "h.1", "lineSpacing": 100}})")},
          styles),
      CopyIndex());
  const auto& heading = static_cast<const Paragraph&>(*elements[0]);
  // The paragraph's own lineSpacing of 100 wins over the 115 of NORMAL_TEXT. The heading id is
  // gone, both the paragraph's h.1 and the named style's h.x. The spaceAbove object is combined
  // from two levels: the unit from HEADING_1, the magnitude 0 from NORMAL_TEXT.
  EXPECT_EQ(
      json::serialize(*heading.style->style),
      R"({"namedStyleType":"HEADING_1","lineSpacing":100,"spaceAbove":{"unit":"PT","magnitude":0}})");
  // The run's empty style is filled in from the named style: size 20 from HEADING_1, with the unit
  // and bold from NORMAL_TEXT.
  EXPECT_EQ(json::serialize(*heading.elements[0].get_style().style),
            R"({"fontSize":{"magnitude":20,"unit":"PT"},"bold":false})");
}

TEST(CopyReader, MissingMembersFailTheReadWithTheirNames) {
  const DocumentCopyReader reader;
  // An embedded drawing has no imageProperties, so it does not become an inline image. Reading the
  // document still works; the error comes when an element refers to it.
  const char* images =
      R"({"inlineObjects": {"drawing": {"inlineObjectProperties": {"embeddedObject": {"embeddedDrawingProperties": {}}}}}})";
  // Each row leaves out one thing the reader needs, and the message names both the missing member
  // and the object it was looked for in. The elements have no startIndex either, yet that is not
  // what gets reported: its absence is accepted.
  const struct {
    const char* element;
    const char* message;
  } cases[] = {
      {R"({"endIndex": 3, "textRun": {"content": "ab"}})",
       "Missing member \"textStyle\" in textRun"},
      {R"({"endIndex": 3, "richLink": {"richLinkProperties": {"title": "t"}}})",
       "Missing member \"uri\" in richLinkProperties"},
      {R"({"endIndex": 3, "person": {"personProperties": {"name": "n"}}})",
       "Missing member \"email\" in personProperties"},
      {R"({"endIndex": 3, "inlineObjectElement": {"inlineObjectId": "drawing", "textStyle": {}}})",
       "Missing member \"drawing\" in inline images: only inline images can be copied, not "
       "drawings or other embedded objects"},
      {R"({"endIndex": 3, "footnoteReference": {"footnoteId": "nope", "textStyle": {}}})",
       "Missing member \"nope\" in footnotes"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.element);
    json::object content{{"startIndex", 1},
                         {"endIndex", 3},
                         {"paragraph", {{"elements", json::array{json::parse(row.element)}}}}};
    try {
      (void)reader.read(document_of({content}, images), CopyIndex());
      ADD_FAILURE() << "no error";
    } catch (const DocumentFormatError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  // The same error type covers the levels above the element: here a paragraph without elements,
  // and next a bullet without listId.
  EXPECT_THROW(
      (void)reader.read(document_of({parse(R"({"endIndex": 3, "paragraph": {}})")}), CopyIndex()),
      DocumentFormatError);
  EXPECT_THROW(
      (void)reader.read(document_of({paragraph(1, "a\n", R"({"bullet": {}})")}), CopyIndex()),
      DocumentFormatError);
  // A document without a body gives nothing and still its resources.
  const auto [nothing, resources] = reader.read(parse(R"({"footnotes": {"f": {}}})"), CopyIndex());
  EXPECT_TRUE(nothing.empty());
  EXPECT_TRUE(resources.footnotes.contains("f"));
}

TEST(DocumentResources, BulletPresetsFromTheFirstTwoLevels) {
  // Bullets and numbering are chosen from level 0, and level 1 matters only for some of them. A
  // DECIMAL list is nested only if level 1 is DECIMAL too. A U+2756 list takes the arrow preset
  // for U+27A2 at level 1, and the hollow diamond for the two other symbols tried. Glyphs without
  // a preset, such as "-" or the type ROMAN, fall back to the disc instead of failing.
  const struct {
    const char* level0;
    const char* level1;
    const char* preset;
  } cases[] = {
      {R"({"glyphSymbol": "\u25cf"})", R"({"glyphSymbol": "\u2756"})", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"({"glyphSymbol": "\u2756"})", R"({"glyphSymbol": "\u25c7"})",
       "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
      {R"({"glyphSymbol": "\u2756"})", R"({"glyphSymbol": "\u27a2"})",
       "BULLET_DIAMONDX_ARROW3D_SQUARE"},
      {R"({"glyphSymbol": "\u2756"})", R"({"glyphSymbol": "\u25cf"})",
       "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
      {R"({"glyphType": "DECIMAL"})", R"({"glyphType": "DECIMAL"})", "NUMBERED_DECIMAL_NESTED"},
      {R"({"glyphType": "DECIMAL"})", R"({"glyphType": "ROMAN"})", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
      {R"({"glyphType": "ZERO_DECIMAL"})", R"({})", "NUMBERED_ZERODECIMAL_ALPHA_ROMAN"},
      {R"({"glyphType": "ROMAN"})", R"({})", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"({"glyphType": "ALPHA"})", R"({})", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"({"glyphSymbol": "\u25cb"})", R"({})", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"({"glyphSymbol": "-"})", R"({})", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"({})", R"({})", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"({"glyphType": "UPPER_ROMAN", "glyphSymbol": "\u2605"})", R"({})",
       "NUMBERED_UPPERROMAN_UPPERALPHA_DECIMAL"},  // the glyph type decides
      {R"({"glyphSymbol": "\u2605"})", R"({})", "BULLET_STAR_CIRCLE_SQUARE"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.preset);
    // The doubled braces matter: in Boost.JSON a lone {key, value} list becomes an array of two
    // values, and only a list of such pairs becomes an object.
    json::object document{
        {"lists",
         {{"L",
           {{"listProperties",
             {{"nestingLevels", json::array{parse(row.level0), parse(row.level1)}}}}}}}}};
    EXPECT_EQ(helper::get_document_resources(document).list_bullet_formats.at("L"), row.preset);
  }
  // Two levels are required even where the second has no influence, which is why the rows above
  // pass an empty object for it. A list with a single level throws.
  EXPECT_THROW(helper::get_document_resources(
                   parse(R"({"lists": {"L": {"listProperties": {"nestingLevels": [{}]}}}})")),
               DocumentFormatError);
}

TEST(DocumentResources, StylesImagesAndFootnotes) {
  // NORMAL_TEXT stands after the first HEADING_2, so the result must not depend on the order in
  // which the base style is listed. HEADING_2 occurs twice to show which entry is kept.
  const auto resources = helper::get_document_resources(parse(R"({
      "namedStyles": {"styles": [
        {"namedStyleType": "HEADING_2", "textStyle": {"bold": true}, "paragraphStyle": {}},
        {"namedStyleType": "NORMAL_TEXT", "textStyle": {"bold": false, "fontSize": {"magnitude": 11}}, "paragraphStyle": {"direction": "LEFT_TO_RIGHT"}},
        {"namedStyleType": "HEADING_2", "textStyle": {"italic": true}, "paragraphStyle": {}},
        {"textStyle": {}, "paragraphStyle": {}}]},
      "inlineObjects": {
        "img": {"inlineObjectProperties": {"embeddedObject": {"imageProperties": {"contentUri": "https://c/1"}, "size": {"height": {"magnitude": 1}}}}},
        "drawing": {"inlineObjectProperties": {"embeddedObject": {"embeddedDrawingProperties": {}}}}}})"));
  // The later HEADING_2 replaces the earlier one as a whole: its italic is there, while bold is
  // the false of NORMAL_TEXT and not the true of the first entry. The empty paragraph style is
  // filled the same way.
  EXPECT_EQ(json::serialize(resources.styles.at("HEADING_2")),
            R"({"text_style":{"italic":true,"bold":false,"fontSize":{"magnitude":11}},)"
            R"("paragraph_style":{"direction":"LEFT_TO_RIGHT"}})");
  // An entry without namedStyleType is not rejected, and it takes its missing members from
  // NORMAL_TEXT as well.
  EXPECT_EQ(resources.styles.at("").at("text_style").at("bold"), false);
  // The image is flattened to uri and size, and the drawing is left out without an error.
  EXPECT_EQ(json::serialize(resources.inline_images),
            R"({"img":{"uri":"https://c/1","size":{"height":{"magnitude":1}}}})");
  EXPECT_TRUE(resources.footnotes.empty());
  // Styles need NORMAL_TEXT as the base to fill from, so a list without it is refused, even though
  // TITLE itself is complete. The case after it shows that a style must also have a paragraphStyle
  // member, even if empty.
  EXPECT_THROW(
      helper::get_document_resources(parse(
          R"({"namedStyles": {"styles": [{"namedStyleType": "TITLE", "textStyle": {}, "paragraphStyle": {}}]}})")),
      DocumentFormatError);
  EXPECT_THROW(
      helper::get_document_resources(parse(
          R"({"namedStyles": {"styles": [{"namedStyleType": "NORMAL_TEXT", "textStyle": {}}]}})")),
      DocumentFormatError);
}

}  // namespace
}  // namespace kivo::google_docs::copy_content
