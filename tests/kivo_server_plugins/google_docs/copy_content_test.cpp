// copy_content end to end: the real Docs client over loopback against the fake Docs, which
// checks every request against Docs' schema and applies it to its index model.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/copy_content.h"
#include "kivo_server_plugins/google_docs/services/documents.h"
#include "platform/google_api/error.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/error_mapping.h"
#include "tests/kivo_server_plugins/google_docs/copy_fixture.h"
#include "tests/support/fake_google/fake_docs.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google_docs::copy_content {
namespace {

namespace json = boost::json;
using testing::DESTINATION;
using testing::SOURCE;

// Runs each scenario against a fresh pair of documents, "src" and "dst", since gtest builds a new
// fixture object for every test. Tests go through copy() and then read the outcome back from
// docs_.
class CopyContentTest : public ::testing::Test {
 protected:
  CopyContentTest()
      : docs_(google_),
        config_(std::make_shared<kivo_core::ConfigService>(
            std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", google_.root_url()}})),
        credentials_(google_.issue_access_token(), std::nullopt, std::nullopt, config_),
        service_(credentials_) {
    docs_.add_document("src", json::parse(SOURCE).as_object());
    docs_.add_document("dst", json::parse(DESTINATION).as_object());
  }

  // An absent `start` or `end` leaves the range open on that side; with both absent the whole body
  // is copied. A failed copy throws to the caller.
  json::object copy(const std::string& source, std::optional<std::int64_t> start,
                    std::optional<std::int64_t> end, const std::string& destination,
                    std::int64_t index, bool page_break = false) {
    requests::CopyRequest request;
    request.source_document_id = source;
    request.start_index = start;
    request.end_index = end;
    request.destination_document_id = destination;
    request.destination_index = index;
    request.add_ending_page_break = page_break;
    return copy_content(request, service_);
  }

  // The text a style request of `kind` covered, with its mask, e.g. "Plan: link,underline,...".
  std::vector<std::string> covered(const std::string& id, const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& styled : docs_.styles(id)) {
      if (styled.kind == kind) {
        // Body entries have an empty segment and get no prefix; an entry in a footnote reads
        // "[fn.1] Note text...".
        out.push_back((styled.segment.empty() ? "" : "[" + styled.segment + "] ") + styled.text +
                      ": " + styled.fields);
      }
    }
    return out;
  }

  // The order of these fields matters, because members are initialised as declared: docs_ attaches
  // to google_, config_ takes its root URL, credentials_ needs a token from google_ as well as
  // config_, and service_ needs credentials_.
  kivo::testing::FakeGoogle google_;
  kivo::testing::FakeDocs docs_;
  std::shared_ptr<kivo_core::ConfigService> config_;
  google::auth::GoogleCredentials credentials_;
  services::GoogleDocsDocumentsService service_;
};

using Strings = std::vector<std::string>;

TEST_F(CopyContentTest, WholeBodyIntoAnotherDocument) {
  const auto result = copy("src", std::nullopt, std::nullopt, "dst", 1);
  // The source span from 1 to 69 is 68 units, but the copy takes 74: the one-unit rich link
  // becomes the four letters of Plan (+3), the one-unit person chip becomes Ann (+2), and a
  // newline comes before the table (+1). Hence 1 + 74 = 75.
  EXPECT_EQ(json::serialize(result),
            R"({"document_id":"dst","paste_start_index":1,"paste_end_index":75})");
  EXPECT_EQ(docs_.text("dst"),
            "<S>Title\nSmile \U0001F600 Plan and Ann<FN>\none\ntwo\nthree\nPic <IMG>\n"
            "\n<T><R><C>a1\n<C>b1\n<R><C>a2\n<C>b2\n</T>End\nHello world\n");
  // The number after the preset is the nesting level, 1 for the nested "two". The two lists are
  // adjacent in the source and still keep separate presets: kix.a declares three bullet symbols,
  // kix.b DECIMAL and ALPHA.
  EXPECT_EQ(docs_.bullets("dst"),
            (Strings{"BULLET_DISC_CIRCLE_SQUARE 0:one", "BULLET_DISC_CIRCLE_SQUARE 1:two",
                     "NUMBERED_DECIMAL_ALPHA_ROMAN 0:three"}));
  ASSERT_EQ(docs_.footnotes("dst"), Strings{"fn.1"});
  // Docs opens a new footnote with a space and a newline. The copy therefore ends with two
  // newlines, the note's own and the one already there, and shows a single leading space although
  // the source note starts with a space too.
  EXPECT_EQ(docs_.text("dst", "fn.1"), " Note text\n\n");
  // The masks list a paragraph's own fields first, then those of its named style, then
  // NORMAL_TEXT's. For the title that is namedStyleType and direction, then spaceAbove, then
  // lineSpacing. The source's headingId and pageBreakBefore are in none of the masks. Cell texts
  // stand without a newline, as the range stops before the one the new cell already has.
  EXPECT_EQ(
      covered("dst", "updateParagraphStyle"),
      (Strings{
          "Title\n: namedStyleType,direction,spaceAbove,lineSpacing",
          "Smile \U0001F600 Plan and Ann<FN>\n: namedStyleType,direction,lineSpacing",
          "one\n: namedStyleType,indentStart,direction,lineSpacing",
          "two\n: namedStyleType,direction,lineSpacing",
          "three\n: namedStyleType,direction,lineSpacing",
          "Pic <IMG>\n: namedStyleType,alignment,direction,lineSpacing",
          "a1: namedStyleType,direction,lineSpacing", "b1: namedStyleType,direction,lineSpacing",
          "a2: namedStyleType,direction,lineSpacing", "b2: namedStyleType,direction,lineSpacing",
          "End\n: namedStyleType,direction,lineSpacing",
          "[fn.1] Note text\n: namedStyleType,direction,lineSpacing"}));
  const auto text_styles = covered("dst", "updateTextStyle");
  const auto has = [&](const std::string& line) {
    return std::find(text_styles.begin(), text_styles.end(), line) != text_styles.end();
  };
  EXPECT_TRUE(has("Title\n: fontSize,bold"));
  EXPECT_TRUE(has("Smile \U0001F600 : italic,fontSize"));
  // Link and chip arrive as ordinary text, so their look is sent as explicit fields.
  EXPECT_TRUE(has("Plan: link,underline,foregroundColor,fontSize"));
  EXPECT_TRUE(has("Ann: link,underline,foregroundColor,fontSize"));
  EXPECT_TRUE(has("<FN>: fontSize"));
  EXPECT_TRUE(has("<IMG>: fontSize"));
  EXPECT_TRUE(has("a1: bold,fontSize"));
  // The loop by itself would pass if nothing were called "Ann"; the check for the "Ann" line above
  // makes sure that an entry exists.
  for (const auto& styled : docs_.styles("dst")) {
    if (styled.text == "Ann") {
      EXPECT_EQ(styled.style.at("link").at("url"), "mailto:ann@example.com");
    }
  }
  // One batch for the body, one for the footnote.
  EXPECT_EQ(docs_.batches("dst").size(), 2u);
  // One read of each document serves the whole copy; a second read anywhere would fail here.
  EXPECT_EQ(docs_.gets("src"), 1);
  EXPECT_EQ(docs_.gets("dst"), 1);
}

TEST_F(CopyContentTest, ClippedRangeWithPageBreakBeforeAParagraphsNewline) {
  // From inside the surrogate pair (which goes) to inside the first list item.
  const auto result = copy("src", 14, 27, "dst", 12, true);
  // The 15 units are the space left behind the halved emoji (1), Plan (4), " and " (5), Ann (3),
  // the footnote reference (1) and the newline (1). Then come "on" (2) and the page break (1),
  // which gives 30.
  EXPECT_EQ(result.at("paste_end_index"), 12 + 15 + 2 + 1);
  // Index 12 lies before the destination's own newline, so that newline ends up last, behind the
  // page break.
  EXPECT_EQ(docs_.text("dst"), "<S>Hello world Plan and Ann<FN>\non<PB>\n");
  // Bullets go on before the page break's paragraph is inserted behind "on".
  EXPECT_EQ(docs_.bullets("dst"), Strings{"BULLET_DISC_CIRCLE_SQUARE 0:on"});
  // The first paragraph joins "Hello world" and takes no paragraph style; the page break gets
  // its text style and, its paragraph style being empty, no paragraph style request.
  EXPECT_EQ(covered("dst", "updateParagraphStyle"),
            (Strings{"on: namedStyleType,indentStart,direction,lineSpacing",
                     "[fn.1] Note text\n: namedStyleType,direction,lineSpacing"}));
  const auto text_styles = covered("dst", "updateTextStyle");
  EXPECT_NE(std::find(text_styles.begin(), text_styles.end(), "<PB>: baselineOffset"),
            text_styles.end());
}

TEST_F(CopyContentTest, OneListItemInsideAParagraph) {
  const auto result = copy("src", 29, 33, "dst", 3);
  // "two\n" is four units, so pasting at 3 ends at 7 and splits "Hello world" behind "He".
  EXPECT_EQ(result.at("paste_end_index"), 7);
  EXPECT_EQ(docs_.text("dst"), "<S>Hetwo\nllo world\n");
  // The source item is a nested bullet, yet a lone item pasted inside a paragraph brings its
  // paragraph style and no bullet.
  EXPECT_TRUE(docs_.bullets("dst").empty());
  EXPECT_EQ(covered("dst", "updateParagraphStyle"),
            Strings{"two\n: namedStyleType,direction,lineSpacing"});
}

TEST_F(CopyContentTest, SameDocumentReadsItOnce) {
  const auto result = copy("src", 1, 7, "src", 65);
  EXPECT_EQ(json::serialize(result),
            R"({"document_id":"src","paste_start_index":65,"paste_end_index":71})");
  // Source and destination are the same document here, so a single read has to serve both roles.
  EXPECT_EQ(docs_.gets("src"), 1);
  EXPECT_TRUE(docs_.text("src").ends_with("</T>Title\nEnd\n"));
}

TEST_F(CopyContentTest, RefusalsComeBeforeAnyWrite) {
  // Turns a thrown exception into the status and body the server would answer with. A call that
  // does not throw gives "no error", so a missing refusal fails the comparison instead of passing
  // unnoticed.
  const auto answer = [](const std::function<void()>& call) {
    try {
      call();
    } catch (...) {
      const auto mapped = kivo_core::map_exception(std::current_exception(), "test");
      return std::to_string(mapped.status) + " " + json::serialize(mapped.body);
    }
    return std::string("no error");
  };
  EXPECT_EQ(answer([&] { copy("src", 10, 5, "dst", 1); }),
            R"(400 {"detail":"start_index must be less than end_index"})");
  // The destination ends at 13, so 99 lies outside it.
  EXPECT_EQ(answer([&] { copy("src", std::nullopt, std::nullopt, "dst", 99); }),
            R"(400 {"detail":"Invalid paste location: 99. Document index out of range."})");

  json::object with_drawing = json::parse(SOURCE).as_object();
  json::object drawing_paragraph =
      json::parse(R"({"startIndex": 65, "endIndex": 67, "paragraph": {"elements": [
      {"startIndex": 65, "endIndex": 66, "inlineObjectElement": {"inlineObjectId": "kix.drw1", "textStyle": {}}},
      {"startIndex": 66, "endIndex": 67, "textRun": {"content": "\n", "textStyle": {}}}]}})")
          .as_object();
  // Takes the place of the "End" paragraph, which also starts at 65, so the indices still join up
  // with the table before it. The copy from 60 then reaches the drawing.
  with_drawing["body"].as_object()["content"].as_array().back() = drawing_paragraph;
  docs_.add_document("drawing", with_drawing);
  EXPECT_EQ(answer([&] { copy("drawing", 60, std::nullopt, "dst", 1); }),
            R"(400 {"detail":"Missing member \"kix.drw1\" in inline images: only inline images )"
            R"(can be copied, not drawings or other embedded objects"})");
  // A row with more cells than the table's columns would shift everything after the table.
  json::object ragged = json::parse(SOURCE).as_object();
  // Entry 7 of the content is the table, after the section break and six paragraphs. Adding a
  // block before it in SOURCE means changing this number.
  auto& table =
      ragged["body"].as_object()["content"].as_array()[7].as_object()["table"].as_object();
  table["columns"] = 1;
  docs_.add_document("ragged", ragged);
  EXPECT_EQ(answer([&] { copy("ragged", std::nullopt, std::nullopt, "dst", 1); }),
            R"(400 {"detail":"Table row 0 holds 2 cells, more than the table's 1 columns"})");
  // Checked after all the refusals above: not one of them had sent a batch by the time it threw.
  EXPECT_TRUE(docs_.batches("dst").empty());

  // An unknown source fails with Docs' status before the destination is looked at.
  const int destination_reads = docs_.gets("dst");
  try {
    copy("missing", std::nullopt, std::nullopt, "dst", 1);
    // Without this line the test would pass when the copy does not throw.
    ADD_FAILURE() << "no error";
  } catch (const google_api::GoogleApiError& e) {
    EXPECT_EQ(e.status_code(), 404);
  }
  EXPECT_EQ(docs_.gets("dst"), destination_reads);
}

TEST_F(CopyContentTest, EmptyRangeStillSendsTheBatch) {
  // A range over the section break alone yields nothing: one batch with no requests.
  const auto result = copy("src", 0, 1, "dst", 13);
  EXPECT_EQ(json::serialize(result),
            R"({"document_id":"dst","paste_start_index":13,"paste_end_index":13})");
  ASSERT_EQ(docs_.batches("dst").size(), 1u);
  EXPECT_EQ(json::serialize(docs_.batches("dst")[0]), R"({"requests":[]})");
}

// Checks the fake itself, without the client: the copy tests prove little if the fake accepts
// requests that Docs would turn down. Each row gives a batch and a fragment of the expected error,
// with "" for a batch that must be accepted.
TEST(FakeDocsSchema, RefusesWhatDocsRefuses) {
  kivo::testing::FakeGoogle google;
  kivo::testing::FakeDocs docs(google);
  docs.add_document("d", json::parse(DESTINATION).as_object());
  const struct {
    const char* requests;
    const char* error;
  } cases[] = {
      {R"([{"insertText": {"text": "x", "location": {"index": 1, "segmentId": null}}}])", ""},
      {R"([{"insertText": {"txt": "x", "location": {"index": 1}}}])", "Unknown name \"txt\""},
      {R"([{"insertPageBreak": {"location": {"index": 13}}}])", "must be less than the end index"},
      {R"([{"updateTextStyle": {"textStyle": {}, "range": {"startIndex": 1, "endIndex": 2}, "fields": ""}}])",
       "At least one field must be specified."},
      {R"([{"updateTextStyle": {"textStyle": {"bold": true}, "range": {"startIndex": 1, "endIndex": 2}, "fields": "bold,headingId"}}])",
       "Invalid field mask"},
      {R"([{"updateParagraphStyle": {"paragraphStyle": {"pageBreakBefore": true}, "range": {"startIndex": 1, "endIndex": 2}, "fields": "pageBreakBefore"}}])",
       ""},
      {R"([{"createParagraphBullets": {"bulletPreset": "BULLET_NOPE", "range": {"startIndex": 1, "endIndex": 2}}}])",
       "\"BULLET_NOPE\""},
      {R"([{"updateTableColumnProperties": {"tableStartLocation": {"index": 1}, "columnIndices": [0], "tableColumnProperties": {}, "fields": "*"}}])",
       "no table starts at 1"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.requests);
    const std::string error = docs.check("d", json::parse(row.requests).as_array());
    // An empty expectation needs its own branch: find("") succeeds in any string, so the search
    // below would accept every error.
    if (*row.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace kivo::google_docs::copy_content
