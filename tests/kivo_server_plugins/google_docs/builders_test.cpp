// Request builders and structural elements, on the worked examples they are laid out by.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/create_paragraph_bullet.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_inline_image.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_page_break.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_table.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_paragraph_style.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_table_column_properties.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_text_style.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/utf16.h"
#include "tests/kivo_server_plugins/google_docs/copier_test_util.h"

namespace kivo::google_docs::copy_content {
namespace {

namespace json = boost::json;
using testing::text_element;
using testing::text_paragraph;

TEST(Utf16, LengthsCountSurrogatePairsTwice) {
  const struct {
    const char* text;
    std::int64_t length;
    // Counts characters above U+FFFF, each of which takes two UTF-16 units. The length is
    // therefore the character count plus this number: "a", an emoji and "b" are 3 characters and 1
    // pair, giving 4.
    std::int64_t pairs;
  } cases[] = {
      {"", 0, 0},           {"ab\n", 3, 0},         {"a\U0001F600b", 4, 1}, {"\uFFFF", 1, 0},
      {"\U00010000", 2, 1}, {"\u00E9\u4E2D", 2, 0},  // two and three UTF-8 bytes, one unit each
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    // Lengths are checked through the builder because its length() is what moves later paste
    // indices. Counting UTF-8 bytes or code points instead would misplace everything after a
    // non-ASCII character.
    const InsertText insert(row.text);
    EXPECT_EQ(insert.length(), row.length);
    EXPECT_EQ(insert.get_utf16_surrogate_pairs(), row.pairs);
  }
}

TEST(Utf16, SubstringCutsByUnitsAndDropsHalfPairs) {
  const std::string text = "a\U0001F600b\n";  // units: a=0, pair=1-2, b=3, newline=4
  const struct {
    // Offset and length are both in UTF-16 units. A length running past the end is clamped, as in
    // {3, 99}, and an offset beyond the end, as in {9, 3}, gives an empty result rather than an
    // error.
    std::int64_t offset;
    std::int64_t length;
    const char* expected;
  } cases[] = {
      {0, 5, "a\U0001F600b\n"},
      {1, 2, "\U0001F600"},
      {3, 2, "b\n"},
      {3, 99, "b\n"},
      {0, 2, "a"},    // the cut falls inside the pair: the character goes
      {2, 3, "b\n"},  // starts in its second half
      {0, 0, ""},
      {9, 3, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.length));
    EXPECT_EQ(utf16_substr(text, row.offset, row.length), row.expected);
  }
}

TEST(Builders, RecordsCarrySegmentIdAndKeyOrder) {
  const json::value size = json::parse(
      R"({"height": {"magnitude": 10, "unit": "PT"}, "width": {"magnitude": 20, "unit": "PT"}})");
  // Each row pairs a builder with its reported length and its exact serialised request when pasted
  // at index 5. The builders are held by unique_ptr, so rows are move-only and the loop takes them
  // by reference.
  const struct {
    std::unique_ptr<BatchUpdateRequest> builder;
    // The number of index positions the builder reports. A page break, footnote reference or image
    // counts as 1, and column properties count as 0. An empty 2x3 table takes 3 + R + 2RC = 3 + 2
    // + 12 = 17.
    std::int64_t length;
    const char* body;
    // Expected text when a segment id is passed to paste(), or nullptr to skip that check. Without
    // an id the key is still written, with a null value.
    const char* footnote;
  } cases[] = {
      {std::make_unique<InsertText>(""), 0,
       R"({"insertText":{"text":"","location":{"index":5,"segmentId":null}}})",
       R"({"insertText":{"text":"","location":{"index":5,"segmentId":"fn.1"}}})"},
      {std::make_unique<InsertPageBreak>(), 1,
       R"({"insertPageBreak":{"location":{"index":5,"segmentId":null}}})", nullptr},
      {std::make_unique<CreateFootnote>(StructuralElements{}), 1,
       R"({"createFootnote":{"location":{"index":5,"segmentId":null}}})", nullptr},
      {std::make_unique<InsertInlineImage>("https://img/1", size), 1,
       R"({"insertInlineImage":{"uri":"https://img/1","location":{"index":5,"segmentId":null},)"
       R"("objectSize":{"height":{"magnitude":10,"unit":"PT"},"width":{"magnitude":20,"unit":"PT"}}}})",
       nullptr},
      {std::make_unique<InsertTable>(2, 3), 3 + 2 + 12,
       R"({"insertTable":{"rows":2,"columns":3,"location":{"index":5,"segmentId":null}}})",
       nullptr},
      {std::make_unique<CreateParagraphBullet>(5), 5,
       R"({"createParagraphBullets":{"bulletPreset":"BULLET_DISC_CIRCLE_SQUARE",)"
       R"("range":{"startIndex":5,"endIndex":10,"segmentId":null}}})",
       R"({"createParagraphBullets":{"bulletPreset":"BULLET_DISC_CIRCLE_SQUARE",)"
       R"("range":{"startIndex":5,"endIndex":10,"segmentId":"fn.1"}}})"},
      {std::make_unique<CreateParagraphBullet>(0, "NUMBERED_DECIMAL_NESTED"), 0,
       R"({"createParagraphBullets":{"bulletPreset":"NUMBERED_DECIMAL_NESTED",)"
       R"("range":{"startIndex":5,"endIndex":5,"segmentId":null}}})",
       nullptr},
      {std::make_unique<UpdateTableColumnProperties>(3, json::object{{"widthType", "FIXED_WIDTH"}}),
       0,
       R"({"updateTableColumnProperties":{"tableStartLocation":{"index":5,"segmentId":null},)"
       R"("columnIndices":[3],"tableColumnProperties":{"widthType":"FIXED_WIDTH"},"fields":"*"}})",
       nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(row.builder->length(), row.length);
    const auto first = row.builder->paste(5);
    EXPECT_EQ(json::serialize(first), row.body);  // serialised: key order counts
    // Pasting must leave the builder unchanged, so the same one can be pasted repeatedly with the
    // same outcome.
    EXPECT_EQ(row.builder->paste(5), first);      // a new, equal record each time
    if (row.footnote) {
      EXPECT_EQ(json::serialize(row.builder->paste(5, "fn.1")), row.footnote);
    }
  }
}

TEST(Builders, StyleMaskFollowsTheSharedMapAtPasteTime) {
  // The map is shared with the builder rather than handed over, so that the test can edit it after
  // construction and see whether paste() notices.
  auto style = std::make_shared<json::object>(
      json::parse(
          R"({"namedStyleType": "HEADING_1", "pageBreakBefore": true, "spaceAbove": {"magnitude": 3}})")
          .as_object());
  // The second argument is the length of the styled range: pasted at 120 with length 4, it covers
  // 120-124, end exclusive. The fields mask is the map's keys joined by commas in their stored
  // order.
  const UpdateParagraphStyle paragraph_style(style, 4);
  EXPECT_EQ(json::serialize(paragraph_style.paste(120)),
            R"({"updateParagraphStyle":{"paragraphStyle":{"namedStyleType":"HEADING_1",)"
            R"("pageBreakBefore":true,"spaceAbove":{"magnitude":3}},)"
            R"("range":{"startIndex":120,"endIndex":124,"segmentId":null},)"
            R"("fields":"namedStyleType,pageBreakBefore,spaceAbove"}})");
  // The mask and the style body must come from the same current map. A mask computed in the
  // constructor would still name pageBreakBefore here after its value had gone. stable_erase keeps
  // the remaining keys in order.
  style->stable_erase("pageBreakBefore");
  EXPECT_EQ(paragraph_style.paste(120).at("updateParagraphStyle").at("fields"),
            "namedStyleType,spaceAbove");

  // With no length given the range covers one index, 120-121, which fits single-position elements
  // such as a footnote reference or page break.
  const UpdateTextStyle text_style(json::object{{"baselineOffset", "BASELINE_OFFSET_UNSPECIFIED"}});
  EXPECT_EQ(
      json::serialize(text_style.paste(120)),
      R"({"updateTextStyle":{"textStyle":{"baselineOffset":"BASELINE_OFFSET_UNSPECIFIED"},)"
      R"("range":{"startIndex":120,"endIndex":121,"segmentId":null},"fields":"baselineOffset"}})");
  // The builder itself keeps its contract for an empty map; its owners leave it out.
  EXPECT_EQ(
      json::serialize(UpdateTextStyle(json::object{}, 0).paste(3)),
      R"({"updateTextStyle":{"textStyle":{},"range":{"startIndex":3,"endIndex":3,"segmentId":null},"fields":""}})");
}

TEST(Paragraph, WorkedExampleLaysOutInsertsThenStyles) {
  std::vector<ParagraphElement> elements;
  elements.push_back(text_element("Hello ", R"({"bold": true})"));
  elements.push_back(text_element("world\n", R"({"italic": true})"));
  const json::object style{{"namedStyleType", "NORMAL_TEXT"}, {"headingId", "h.1"}};
  // The constructor leaves headingId out of the style it sends, which is why the mask expected
  // below holds namedStyleType alone.
  const Paragraph paragraph(std::move(elements), style);
  EXPECT_TRUE(style.contains("headingId"));  // the caller's map keeps it
  EXPECT_EQ(paragraph.length(), 12);
  // Inserts come first, each index counting the text before it: "Hello " has 6 units, so "world\n"
  // goes in at 10 + 6 = 16. The style ranges refer to text that exists only once the inserts have
  // been applied, so they must follow in the batch. The paragraph style spans the whole 12 units,
  // 10-22.
  EXPECT_EQ(testing::summary(paragraph.paste(10)),
            "insertText@10 'Hello '\n"
            "insertText@16 'world\\n'\n"
            "updateParagraphStyle 10-22 namedStyleType\n"
            "updateTextStyle 10-16 bold\n"
            "updateTextStyle 16-22 italic\n");
}

TEST(Paragraph, FootnotesAreReportedInElementOrder) {
  std::vector<ParagraphElement> elements;
  elements.push_back(text_element("12345"));
  StructuralElements first_contents;
  first_contents.push_back(text_paragraph("first\n"));
  // An element pairs an insert request with the text style for the range it occupies. A footnote's
  // own contents are not part of that range; the reference takes one index.
  elements.emplace_back(std::make_unique<CreateFootnote>(std::move(first_contents)),
                        std::make_unique<UpdateTextStyle>(json::object{{"bold", true}}));
  elements.push_back(text_element("678"));
  elements.emplace_back(std::make_unique<CreateFootnote>(StructuralElements{}),
                        std::make_unique<UpdateTextStyle>(json::object{{"bold", true}}));
  Paragraph paragraph(std::move(elements), json::object{{"alignment", "START"}});
  // The lengths 5, 1, 3 and 1 put the inserts at 10, 15, 16 and 19 and end the paragraph at 20.
  // The segment id must reach every request, inserts and styles alike. The footnote text "first"
  // is missing from this batch because it is handed out separately below.
  EXPECT_EQ(testing::summary(paragraph.paste(10, "seg")),
            "insertText@10 '12345' seg\n"
            "createFootnote@15 seg\n"
            "insertText@16 '678' seg\n"
            "createFootnote@19 seg\n"
            "updateParagraphStyle 10-20 alignment seg\n"
            "updateTextStyle 10-15 bold seg\n"
            "updateTextStyle 15-16 bold seg\n"
            "updateTextStyle 16-19 bold seg\n"
            "updateTextStyle 19-20 bold seg\n");
  // One entry per footnote, in the order of the createFootnote requests above, even when a
  // footnote has no contents. Skipping the empty one would shift later contents onto the wrong
  // footnote.
  const auto footnotes = paragraph.get_footnotes_post_requests();
  ASSERT_EQ(footnotes.size(), 2u);
  EXPECT_EQ(footnotes[0]->size(), 1u);
  EXPECT_TRUE(footnotes[1]->empty());

  // Suppressing the paragraph style removes one request from the nine above: four inserts and four
  // text styles remain. The length stays at 10, since styling inserts nothing.
  paragraph.prevent_update_paragraph_style();
  EXPECT_EQ(paragraph.paste(10).size(), 8u);  // 2n requests once prevented
  EXPECT_EQ(paragraph.length(), 10);
}

// An empty style map would send "fields": "" and Docs would refuse the whole batch.
TEST(Paragraph, EmptyStyleMapsAreLeftOut) {
  std::vector<ParagraphElement> elements;
  elements.emplace_back(std::make_unique<InsertPageBreak>(),
                        std::make_unique<UpdateTextStyle>(
                            json::object{{"baselineOffset", "BASELINE_OFFSET_UNSPECIFIED"}}));
  // With an empty paragraph style no updateParagraphStyle is emitted, while the element's
  // non-empty text style still is.
  const Paragraph page_break(std::move(elements), json::object{});
  EXPECT_EQ(page_break.length(), 1);
  EXPECT_EQ(testing::summary(page_break.paste(7)),
            "insertPageBreak@7\n"
            "updateTextStyle 7-8 baselineOffset\n");

  std::vector<BulletGroupParagraph::Entry> entries;
  // Both the paragraph style and the text style are empty here. The bullets request has no fields
  // mask, so it is still sent, over 1-4 for the three units of "ab\n".
  entries.emplace_back(text_paragraph("ab\n", "{}", "{}"), 0);
  const BulletGroupParagraph group(std::move(entries));
  EXPECT_EQ(testing::summary(group.paste(1)),
            "insertText@1 'ab\\n'\n"
            "createParagraphBullets 1-4 BULLET_DISC_CIRCLE_SQUARE\n");
}

TEST(BulletGroupParagraph, WorkedExampleTabsBulletsThenStyles) {
  std::vector<BulletGroupParagraph::Entry> entries;
  entries.emplace_back(text_paragraph("ab\n"), 0);
  // The second member of an entry is the nesting level, which is pasted as that many leading tabs.
  entries.emplace_back(text_paragraph("cd\n"), 2);
  const BulletGroupParagraph group(std::move(entries), "");
  EXPECT_EQ(group.bullet_preset, "BULLET_DISC_CIRCLE_SQUARE");
  // The tabs are not counted: 3 + 3 = 6, although 8 units are inserted. Docs reads the nesting
  // level from leading tabs and removes them when it creates the bullets, so 6 is what remains for
  // whatever is pasted next.
  EXPECT_EQ(group.length(), 6);
  // Two coordinate systems meet here. Up to and including the bullets request the tabs exist, so
  // "cd\n" goes in at 15 and the bullet range ends at 18. After it they are gone, and the second
  // paragraph is styled at 13-16. Moving a style request ahead of the bullets would therefore need
  // different indices.
  EXPECT_EQ(testing::summary(group.paste(10)),
            "insertText@10 'ab\\n'\n"
            "insertText@13 '\\t\\t'\n"
            "insertText@15 'cd\\n'\n"
            "createParagraphBullets 10-18 BULLET_DISC_CIRCLE_SQUARE\n"
            "updateParagraphStyle 10-13 namedStyleType\n"
            "updateTextStyle 10-13 bold\n"
            "updateParagraphStyle 13-16 namedStyleType\n"
            "updateTextStyle 13-16 bold\n");
}

TEST(BulletGroupParagraph, RemovingParagraphsMovesTheirFootnotesOut) {
  std::vector<BulletGroupParagraph::Entry> entries;
  entries.emplace_back(testing::footnote_paragraph("one"), 0);
  entries.emplace_back(text_paragraph("two\n"), 1);
  entries.emplace_back(testing::footnote_paragraph("three"), 0);
  BulletGroupParagraph group(std::move(entries), "NUMBERED_DECIMAL_NESTED");
  EXPECT_EQ(group.get_footnotes_post_requests().size(), 2u);
  // The removed paragraph is returned to the caller and takes its footnotes with it, so the group
  // reports one footnote fewer. A caller that pastes the paragraph on its own has to collect its
  // footnotes from it too.
  const auto first = group.remove_first_paragraph();
  EXPECT_EQ(first->length(), 5);
  EXPECT_EQ(group.get_footnotes_post_requests().size(), 1u);
  // "two\n" gives 4, and the paragraph built from "three" gives 7, two more than its text. Its tab
  // is again left out of the length.
  EXPECT_EQ(group.length(), 4 + 7);
  // The former second paragraph now starts the group, its tab at the paste index.
  EXPECT_TRUE(
      testing::summary(group.paste(3)).starts_with("insertText@3 '\\t'\ninsertText@4 'two\\n'\n"));
  // These two calls empty the group, so the next removal has nothing to take and must throw rather
  // than touch an empty container.
  group.remove_last_paragraph();
  group.remove_first_paragraph();
  EXPECT_THROW(group.remove_last_paragraph(), std::out_of_range);
}

TEST(Table, WorkedExampleCellsAdvanceByShapeAndContent) {
  TableContents contents(2);
  // Lengths of the four cell texts in row-major order. They differ so that an index that skips or
  // repeats a cell's content cannot match by accident.
  const std::int64_t a = 2, b = 3, c = 4, d = 5;
  contents[0].emplace_back();
  contents[0][0].push_back(text_paragraph("xx"));
  contents[0].emplace_back();
  contents[0][1].push_back(text_paragraph("xxx"));
  contents[1].emplace_back();
  contents[1][0].push_back(text_paragraph("xxxx"));
  contents[1].emplace_back();
  contents[1][1].push_back(text_paragraph("xxxxx"));
  // One entry per column; the position in this array becomes the columnIndices value of its
  // request.
  const json::array properties{json::object{{"widthType", "FIXED_WIDTH"}},
                               json::object{{"widthType", "EVENLY_DISTRIBUTED"}}};
  const Table table(2, 2, properties, std::move(contents));
  // The empty 2x2 shape takes 3 + 2 + 2*2*2 = 13, and the cell contents add 2 + 3 + 4 + 5 = 14,
  // giving 27.
  EXPECT_EQ(table.length(), 13 + a + b + c + d);
  const std::string layout = testing::summary(table.paste(1), /*inserts_only=*/true);
  // Docs puts a newline before an inserted table, so a table pasted at 1 starts at 2, the index
  // used by the column requests. The first cell's content begins four past the paste index, at 5.
  // The next cell in a row is 2 further on, and the first cell of a new row 3 further, each plus
  // the content already inserted: 5 + 2 + 2 = 9, 9 + 3 + 3 = 15, 15 + 4 + 2 = 21.
  EXPECT_EQ(layout,
            "insertTable@1 2x2\n"
            "updateTableColumnProperties@2 [0]\n"
            "updateTableColumnProperties@2 [1]\n"
            "insertText@5 'xx'\n"
            "insertText@9 'xxx'\n"       // 7 + a
            "insertText@15 'xxxx'\n"     // 10 + a + b
            "insertText@21 'xxxxx'\n");  // 12 + a + b + c
}

TEST(Table, ShapeIsFollowedByLengthAndPaste) {
  // A row shorter than the table: the missing cell is pasted empty, and length() agrees.
  TableContents ragged(2);
  ragged[0].emplace_back();
  ragged[1].emplace_back();
  ragged[1].emplace_back();
  ragged[1][1].push_back(text_paragraph("z"));
  const Table table(2, 2, json::array{}, std::move(ragged));
  // The shape part follows the declared 2x2 size, not the cells supplied: 3 + 2 + 8 = 13, plus 1
  // for "z".
  EXPECT_EQ(table.length(), 3 + 2 + 8 + 1);
  // The missing cell must still advance the index by 2. Cells begin at 5, 7, 10 and 12, so "z"
  // lands at 12; skipping the absent one would put it at 10, inside the wrong cell. An empty
  // properties array yields no column requests.
  EXPECT_EQ(testing::summary(table.paste(1), true), "insertTable@1 2x2\ninsertText@12 'z'\n");

  // Short rows are padded, but surplus ones are refused: contents beyond the declared columns or
  // rows have no cell to go to. The check sits in the constructor, so an ill-shaped table never
  // gets as far as paste().
  TableContents wide(1);
  wide[0].resize(3);
  EXPECT_THROW(Table(1, 2, json::array{}, std::move(wide)), DocumentFormatError);
  TableContents tall(2);
  EXPECT_THROW(Table(1, 2, json::array{}, std::move(tall)), DocumentFormatError);
  EXPECT_THROW(Table(-1, 2, json::array{}, TableContents{}), DocumentFormatError);
  // Empty cells only: 3 + R + 2RC.
  EXPECT_EQ(Table(1, 1, json::array{}, TableContents(1)).length(), 6);
}

}  // namespace
}  // namespace kivo::google_docs::copy_content
