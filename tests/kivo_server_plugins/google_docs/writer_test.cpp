// The paste writer: location categories, first and last paragraph steps, the footnote pass.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/paste_writer.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"
#include "kivo_server_plugins/google_docs/services/documents.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "tests/kivo_server_plugins/google_docs/copier_test_util.h"

namespace kivo::google_docs::copy_content {
namespace {

namespace json = boost::json;
using testing::footnote_paragraph;
using testing::text_paragraph;
using Category = PasteLocationCategory;

// Answers batch updates from memory: one "createFootnote" reply per footnote request, and in
// the first batch `extra_footnotes` more (negative: that many fewer).
class MemoryDocs : public services::GoogleDocsDocumentsService {
 public:
  // The base class needs credentials and a root URL, but the tests' batch updates are answered by
  // the override below and do not use either.
  MemoryDocs()
      : GoogleDocsDocumentsService(google::auth::GoogleCredentials(
            std::string("token"), std::nullopt, std::nullopt,
            std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{
                {"GOOGLE_API_ROOT_URL", "http://127.0.0.1:9"}}))) {}

  json::object batch_update_document(const json::object& params) override {
    // Recorded before the replies are built, so the size is 1 during the first call. Clearing
    // `batches` makes the next call count as the first again.
    batches.push_back(params);
    const bool main_batch = batches.size() == 1;
    json::array replies;
    int skipped = 0;
    for (const auto& request : params.at("body").at("requests").as_array()) {
      json::object reply;
      if (request.as_object().contains("createFootnote")) {
        // Worked example with extra_footnotes at -1: the first footnote request sees 0 < 1 and
        // gets an empty reply, the second sees 1 < 1 and gets `fn.1`. At zero or above the test is
        // false from the start, so nothing is skipped.
        if (main_batch && skipped < -extra_footnotes)
          ++skipped;
        else
          reply["createFootnote"] = {{"footnoteId", "fn." + std::to_string(++created)}};
      }
      // Requests of other kinds and skipped footnotes get an empty object, so there is one reply
      // per request, in request order, before any extras are added.
      replies.push_back(std::move(reply));
    }
    // A negative count ends this loop at once; a count of 1 adds `extra.0` after the regular
    // replies.
    for (int i = 0; main_batch && i < extra_footnotes; ++i)
      replies.push_back(
          json::object{{"createFootnote", {{"footnoteId", "extra." + std::to_string(i)}}}});
    return {{"replies", std::move(replies)}};
  }

  std::vector<json::object> batches;
  int extra_footnotes = 0;
  int created = 0;
};

// A leading entry without startIndex, then a paragraph of five characters and its newline.
const json::object BODY =
    json::parse(
        R"({"content": [{"endIndex": 1, "sectionBreak": {}}, {"startIndex": 1, "endIndex": 7, "paragraph": {}}]})")
        .as_object();

TEST(PasteWriter, LocationCategories) {
  // The paragraph spans 1 to 7. Its start, 1, is a new paragraph; 6, which is 7 - 1 and so just
  // before the newline, appends; 3 lies inside. The end of the body, 7, counts as new again.
  const struct {
    std::int64_t location;
    Category category;
  } cases[] = {
      {0, Category::APPEND_PARAGRAPH}, {1, Category::NEW_PARAGRAPH},
      {3, Category::INSIDE_PARAGRAPH}, {6, Category::APPEND_PARAGRAPH},
      {7, Category::NEW_PARAGRAPH},
  };
  // Adding an element from 7 to 8 must not change any row. Location 7 is now both the start and
  // the end minus one of that element, and the start decides. The leading entry has no startIndex,
  // and there location 0 appends.
  json::object longer = BODY;
  longer["content"].as_array().push_back(json::parse(R"({"startIndex": 7, "endIndex": 8})"));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.location);
    EXPECT_EQ(DocumentPasteWriter::_get_paste_location_category(BODY, row.location), row.category);
    EXPECT_EQ(DocumentPasteWriter::_get_paste_location_category(longer, row.location),
              row.category);
  }
  // The locations just outside the body are refused: 8 is one past the last endIndex, and -1 is
  // below zero.
  for (const std::int64_t location : {8, -1}) {
    try {
      DocumentPasteWriter::_get_paste_location_category(BODY, location);
      ADD_FAILURE() << location;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid paste location: " + std::to_string(location) +
                                           ". Document index out of range.");
    }
  }
  // A body without `content` gives the same exception type as a bad location, not a JSON lookup
  // error.
  EXPECT_THROW(DocumentPasteWriter::_get_paste_location_category(json::object{}, 1),
               std::invalid_argument);
  EXPECT_EQ(to_string(Category::NEW_PARAGRAPH), "outside_paragraph");
}

// "P" a paragraph with its style, "p" one without, "G(n)" a group of n paragraphs.
std::string layout(const StructuralElements& elements) {
  std::string out;
  for (const auto& element : elements) {
    // Whatever is neither a paragraph nor a bullet group prints as T, which in these tests means a
    // table.
    if (const auto* p = dynamic_cast<const Paragraph*>(element.get()))
      out += p->style ? "P" : "p";
    else if (const auto* g = dynamic_cast<const BulletGroupParagraph*>(element.get()))
      out += "G(" + std::to_string(g->elements.size()) + ")";
    else
      out += "T";
  }
  return out;
}

// Builds a list holding a single bullet group with one entry per text. A text ending in a newline
// is a closed paragraph; one without it is left open, which the last-paragraph step depends on.
StructuralElements group_of(std::vector<const char*> texts) {
  std::vector<BulletGroupParagraph::Entry> entries;
  for (const char* text : texts) entries.emplace_back(text_paragraph(text), 0);
  StructuralElements out;
  out.push_back(std::make_unique<BulletGroupParagraph>(std::move(entries)));
  return out;
}

TEST(PasteWriter, FirstAndLastParagraphSteps) {
  // Runs the two steps in this order on the same list, which they change in place, so the second
  // sees what the first took out of a group.
  const auto steps = [](StructuralElements elements, Category category) {
    DocumentPasteWriter::_prevent_first_paragraph_style_and_numbering(elements, category);
    DocumentPasteWriter::_prevent_last_ignored_paragraph_style_and_numbering(elements, category);
    return layout(elements);
  };
  // Pasting inside a paragraph takes `a` out of the group with its style kept (P), leaves `b` as
  // G(1), and takes the open `c` out without its style (p).
  EXPECT_EQ(steps(group_of({"a\n", "b\n", "c"}), Category::INSIDE_PARAGRAPH), "PG(1)p");
  // With `c` closed by a newline the last step changes nothing, so `b` and `c` stay grouped.
  EXPECT_EQ(steps(group_of({"a\n", "b\n", "c\n"}), Category::INSIDE_PARAGRAPH), "PG(2)");
  // When appending, the first paragraph still leaves the group, but the open `c` stays in it.
  EXPECT_EQ(steps(group_of({"a\n", "b\n", "c"}), Category::APPEND_PARAGRAPH), "PG(2)");
  // For a new paragraph the first step leaves `a` in its group, and just the open `c` is taken
  // out.
  EXPECT_EQ(steps(group_of({"a\n", "c"}), Category::NEW_PARAGRAPH), "G(1)p");
  // Emptied groups leave the list before layout.
  EXPECT_EQ(steps(group_of({"c"}), Category::NEW_PARAGRAPH), "p");
  // One open paragraph meets both steps: the first takes it out of the group, the second drops its
  // style. Closed by a newline, as in the next check, it keeps the style.
  EXPECT_EQ(steps(group_of({"c"}), Category::INSIDE_PARAGRAPH), "p");
  EXPECT_EQ(steps(group_of({"c\n"}), Category::INSIDE_PARAGRAPH), "P");
  StructuralElements paragraphs;
  paragraphs.push_back(text_paragraph("a\n"));
  paragraphs.push_back(text_paragraph("b\n"));
  paragraphs.push_back(text_paragraph("c"));
  // An ungrouped first paragraph loses its style here, whereas one taken out of a group keeps it.
  // The closed middle paragraph is untouched.
  EXPECT_EQ(steps(std::move(paragraphs), Category::INSIDE_PARAGRAPH), "pPp");
  StructuralElements tables;
  tables.push_back(std::make_unique<Table>(1, 1, json::array{}, TableContents{}));
  tables.push_back(text_paragraph("open"));
  tables.push_back(std::make_unique<Table>(1, 1, json::array{}, TableContents{}));
  // The steps look at the ends of the list alone: with tables there, the open paragraph between
  // them keeps its style.
  EXPECT_EQ(steps(std::move(tables), Category::INSIDE_PARAGRAPH), "TPT");
}

TEST(PasteWriter, ExecuteWritesOneBatchAndOnePerFootnote) {
  MemoryDocs docs;
  DocumentPasteWriter writer(docs);
  StructuralElements empty;
  // With nothing to paste the range is empty, 7 to 7, yet one batch with no requests is still
  // sent.
  EXPECT_EQ(writer.execute("doc", BODY, 7, empty), (std::pair<std::int64_t, std::int64_t>(7, 7)));
  ASSERT_EQ(docs.batches.size(), 1u);
  EXPECT_EQ(json::serialize(docs.batches[0]), R"({"documentId":"doc","body":{"requests":[]}})");

  docs.batches.clear();
  StructuralElements elements;
  elements.push_back(footnote_paragraph("one"));
  elements.push_back(footnote_paragraph("two"));
  // The returned range starts at the paste location and ends at 17, so the two paragraphs take up
  // ten index positions.
  EXPECT_EQ(writer.execute("doc", BODY, 7, elements),
            (std::pair<std::int64_t, std::int64_t>(7, 17)));
  // One batch holds the main content, then one follows per footnote. The text `note of one` with
  // its newline has 12 characters and starts at 1 in the footnote's own segment, which gives the
  // style range 1-13.
  ASSERT_EQ(docs.batches.size(), 3u);
  EXPECT_EQ(testing::summary(docs.batches[1].at("body").at("requests").as_array()),
            "insertText@1 'note of one\\n' seg\n"
            "updateParagraphStyle 1-13 namedStyleType seg\n"
            "updateTextStyle 1-13 bold seg\n");
  // The id comes from the reply to the main batch, which is why a footnote's text cannot be sent
  // together with the request that creates it.
  EXPECT_EQ(docs.batches[1]
                .at("body")
                .at("requests")
                .as_array()[0]
                .at("insertText")
                .at("location")
                .at("segmentId"),
            "fn.1");
  EXPECT_EQ(docs.batches[2].at("body").at("requests").as_array()[0].at("insertText").at("text"),
            "note of two\n");
}

TEST(PasteWriter, FootnoteReplyMatching) {
  const auto replies = json::parse(
      R"([{}, {"createFootnote": {"footnoteId": "A"}}, {"insertText": {}}, {"createFootnote": {"footnoteId": "B"}}])");
  // Replies of other kinds are passed over and the ids keep their order, which execute relies on
  // to match ids with footnote texts.
  EXPECT_EQ(DocumentPasteWriter::_get_footnote_id_replies(replies.as_array()),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(DocumentPasteWriter::_get_footnote_id_replies(json::array{}).empty());
  // Google's fault, after the content was written: 502 saying so, not the caller's 400.
  for (const char* reply :
       {R"([{"createFootnote": {}}])", R"([{"createFootnote": {"footnoteId": 1}}])",
        R"([{"createFootnote": null}])"}) {
    try {
      DocumentPasteWriter::_get_footnote_id_replies(json::parse(reply).as_array());
      ADD_FAILURE() << reply;
    } catch (const DocumentFormatError&) {
      // DocumentFormatError has its own handler ahead of the general one, so a reply reported as
      // bad input fails the test whatever status it carries.
      ADD_FAILURE() << reply << ": answered as bad input";
    } catch (const kivo_core::KivoException& e) {
      EXPECT_EQ(e.status_code(), 502) << reply;
      EXPECT_EQ(e.message(),
                "Docs answered a createFootnote reply without a footnoteId: the content was "
                "pasted, its footnotes were not filled");
    }
  }
}

// Counts that differ: the paired footnotes are written, then the copy fails with both counts.
TEST(PasteWriter, FootnoteCountsThatDifferFailAfterThePairedOnes) {
  // One reply fewer leaves one pair, so two batches: the main one and one footnote. One reply more
  // still leaves two pairs, so three batches, and the unmatched id gets no text.
  const struct {
    int extra;
    std::size_t batches;
    const char* message;
  } cases[] = {
      {-1, 2, "Footnote count mismatch: Docs created 1, the pasted content references 2"},
      {1, 3, "Footnote count mismatch: Docs created 3, the pasted content references 2"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.message);
    // A new MemoryDocs per row starts with no batches, so the shortage or surplus applies to this
    // row's main batch.
    MemoryDocs docs;
    docs.extra_footnotes = row.extra;
    DocumentPasteWriter writer(docs);
    StructuralElements elements;
    elements.push_back(footnote_paragraph("one"));
    elements.push_back(footnote_paragraph("two"));
    try {
      writer.execute("doc", BODY, 7, elements);
      ADD_FAILURE() << "no error";
    } catch (const kivo_core::KivoException& e) {
      EXPECT_EQ(e.message(), row.message);
      EXPECT_EQ(e.status_code(), 502);
    }
    // Checked after the exception: the paired footnotes had already been sent when execute threw,
    // so a failed copy leaves content in the document.
    EXPECT_EQ(docs.batches.size(), row.batches);
  }
}

}  // namespace
}  // namespace kivo::google_docs::copy_content
