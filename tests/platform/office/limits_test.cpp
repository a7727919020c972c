// The readers on hostile packages: nesting deeper than the walks allow, parts that together
// unpack beyond the package limit, Markdown that grows beyond its limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/office/office.h"
#include "platform/office/zip_package.h"

namespace kivo::office {
namespace {

using ::testing::HasSubstr;

// Appends the piece n times after reserving the exact final size, so inputs of several megabytes,
// such as a million closing tags, grow without reallocation. Zero repetitions give an empty
// string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string docx(const std::string& body,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  // The extra parts arrive by value, so the main part can be put in front of them without touching
  // the caller's list. The body goes in as raw XML; the caller must balance its tags.
  extra.insert(extra.begin(), {"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>" + body +
                                                        "</w:body></w:document>"});
  return write_zip(extra);
}

// Each level adds three elements (table, row, cell), so the depth in elements is three times the
// argument, plus document and body around it and paragraph, run and text inside the innermost
// cell.
std::string nested_tables(std::size_t depth) {
  return repeat("<w:tbl><w:tr><w:tc>", depth) + "<w:p><w:r><w:t>deep</w:t></w:r></w:p>" +
         repeat("</w:tc></w:tr></w:tbl>", depth);
}

// A presentation of `slides` slides, each holding `tree` in its shape tree.
std::string pptx(const std::vector<std::string>& slides,
                 std::vector<std::pair<std::string, std::string>> parts = {}) {
  std::string ids;
  std::string rels;
  // Counts from 1 so that the relationship id, its target and the part name agree: slides[0]
  // becomes rId1 and slide1.xml. Callers that add parts for a slide rely on these names.
  for (std::size_t i = 1; i <= slides.size(); ++i) {
    const std::string n = std::to_string(i);
    ids += "<p:sldId r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Target=\"slides/slide" + n + ".xml\"/>";
    parts.emplace_back("ppt/slides/slide" + n + ".xml",
                       "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree>" + slides[i - 1] +
                           "</p:spTree></p:cSld></p:sld>");
  }
  parts.insert(
      parts.begin(),
      {{"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst>" + ids +
                                    "</p:sldIdLst></p:presentation>"},
       {"ppt/_rels/presentation.xml.rels", "<Relationships>" + rels + "</Relationships>"}});
  return write_zip(parts);
}

// The text is inserted unescaped, so it must hold no markup characters.
std::string text_shape(std::string_view text) {
  return "<p:sp><p:txBody><a:p><a:r><a:t>" + std::string(text) +
         "</a:t></a:r></a:p></p:txBody></p:sp>";
}

// A group costs one element a level, a third of what a table costs.
std::string nested_groups(std::size_t depth) {
  return repeat("<p:grpSp>", depth) + text_shape("deep") + repeat("</p:grpSp>", depth);
}

// Every case lies far past the limit, and a walk that recursed that deep would kill the test
// process instead of throwing. The unknown elements and the styles part check that the refusal
// does not depend on tables, links or groups, nor on the main part.
TEST(OfficeNesting, DeepDocumentsAreRefusedWithoutOverflowingTheStack) {
  const struct {
    const char* name;
    std::string content;
  } deep[] = {
      {"DOCX tables", docx(nested_tables(10'000))},
      {"DOCX hyperlinks",
       docx("<w:p>" + repeat("<w:hyperlink>", 100'000) + "<w:r><w:t>x</w:t></w:r>" +
            repeat("</w:hyperlink>", 100'000) + "</w:p>")},
      {"DOCX plain elements", docx(repeat("<x>", 1'000'000) + repeat("</x>", 1'000'000))},
      {"DOCX styles",
       docx("<w:p/>", {{"word/styles.xml", "<w:styles>" + repeat("<s>", 100'000) +
                                               repeat("</s>", 100'000) + "</w:styles>"}})},
      {"PPTX groups", pptx({nested_groups(10'000)})},
      {"PPTX frame", pptx({"<p:graphicFrame>" + repeat("<a:x>", 100'000) +
                           repeat("</a:x>", 100'000) + "</p:graphicFrame>"})},
  };
  for (const auto& d : deep) {
    try {
      convert_to_markdown(d.content);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << d.name << ": converted";
    } catch (const ConversionError& e) {
      EXPECT_THAT(e.what(), HasSubstr("document too deeply nested")) << d.name;
    }
  }
}

TEST(OfficeNesting, NestingWithinTheLimitConverts) {
  // document, body, then three levels a table: 80 tables stay below the limit.
  EXPECT_THAT(docx_to_markdown(docx(nested_tables(80))), HasSubstr("deep"));
  // With sld, cSld and spTree above the groups and five elements from the shape down to its text,
  // 200 groups reach a depth of 208.
  EXPECT_THAT(pptx_to_markdown(pptx({nested_groups(200)})), HasSubstr("deep"));
  // Ninety tables make 270 levels, 272 with document and body, which is past the limit.
  EXPECT_THROW(docx_to_markdown(docx(nested_tables(90))), NestingTooDeepError);
}

// Runs `work` on a thread of `stack_bytes` of stack.
void on_small_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // pthread_create takes a plain function and one pointer, so the lambda captures nothing and the
  // work travels as a heap copy, which the new thread owns.
  auto* job = new std::function<void()>(work);
  ASSERT_EQ(
      pthread_create(
          &thread, &attr,
          [](void* arg) -> void* {
            // Takes ownership first, so the copy is freed when the thread function ends.
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
            (*run)();
            return nullptr;
          },
          job),
      0);
  pthread_attr_destroy(&attr);
  // Waits for the work to finish, because it may refer to the caller's locals and the caller reads
  // its results next.
  pthread_join(thread, nullptr);
}

// Counted down to the text element, the three Word documents are 255 deep, for example 2 + 80 * 3
// + 1 + 10 + 2 for tables with links, and the deck is 248 deep.
TEST(OfficeNesting, ReadersWalkNestingAtTheLimitOnASmallStack) {
  // Each nests close to the limit: tables with links inside, links, content controls, groups.
  const std::string documents[] = {
      docx(repeat("<w:tbl><w:tr><w:tc>", 80) + "<w:p>" + repeat("<w:hyperlink>", 10) +
           "<w:r><w:t>x</w:t></w:r>" + repeat("</w:hyperlink>", 10) + "</w:p>" +
           repeat("</w:tc></w:tr></w:tbl>", 80)),
      docx("<w:p>" + repeat("<w:hyperlink>", 250) + "<w:r><w:t>x</w:t></w:r>" +
           repeat("</w:hyperlink>", 250) + "</w:p>"),
      docx(repeat("<w:sdt><w:sdtContent>", 125) + "<w:p><w:r><w:t>x</w:t></w:r></w:p>" +
           repeat("</w:sdtContent></w:sdt>", 125)),
      pptx({repeat("<p:grpSp>", 240) + text_shape("x") + repeat("</p:grpSp>", 240)}),
  };
  // Filled by the thread and read only after the join, so it needs no lock.
  std::vector<std::string> markdown;
  on_small_stack(128 * 1024, [&] {
    for (const auto& d : documents) markdown.push_back(convert_to_markdown(d));
  });
  // A failed assertion in on_small_stack returns from that helper only. Without this count, the
  // loop below would pass over an empty vector.
  ASSERT_EQ(markdown.size(), std::size(documents));
  for (const auto& md : markdown) EXPECT_THAT(md, HasSubstr("x"));
}

// Turns the outcome into a string, so that a test can compare the exact message or "converted".
// Exceptions of other types pass through and fail the test.
std::string too_large(const std::string& content, const Limits& limits) {
  try {
    convert_to_markdown(content, limits);
  } catch (const ContentTooLargeError& e) {
    return e.what();
  }
  return "converted";
}

TEST(OfficeLimits, PackageBytesAreCountedOverAllPartsAsTheyUnpack) {
  // Ten slides of 10,000 bytes each: every part is below the part limit, together they are not.
  const std::vector<std::string> slides(10, text_shape(std::string(10'000, 'x')));
  const std::string deck = pptx(slides);
  Limits limits;
  // A slide part is 10,000 letters plus a little markup, so each fits in 20,000 bytes and all ten
  // fit in 150,000.
  limits.max_part_bytes = 20'000;
  limits.max_package_bytes = 150'000;
  EXPECT_EQ(too_large(deck, limits), "converted");
  // Six slides already hold 60,000 letters before their markup, so the sum is exceeded although no
  // single part is too large.
  limits.max_package_bytes = 60'000;
  EXPECT_EQ(too_large(deck, limits),
            "the parts of the package exceed 60000 bytes uncompressed together");
  // The package limit is raised again, so that only the part limit can refuse the deck.
  limits.max_package_bytes = 150'000;
  limits.max_part_bytes = 9'000;
  EXPECT_THAT(too_large(deck, limits), HasSubstr("exceeds 9000 bytes uncompressed"));
}

// An empty text becomes a paragraph element with no run at all, not a run with empty text.
std::string paragraphs(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts)
    out += text.empty() ? "<a:p/>" : "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>";
  return out;
}

// The paragraphs of a title and of a table cell join with spaces, those of the notes with line
// breaks; empty paragraphs are left out.
TEST(OfficePptx, ParagraphsJoinPerPlace) {
  const std::string title =
      "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr>"
      "<p:txBody>" +
      paragraphs({"Big", "", "Title"}) + "</p:txBody></p:sp>";
  const std::string table = "<p:graphicFrame><a:graphic><a:tbl><a:tr><a:tc><a:txBody>" +
                            paragraphs({"a", "", "b"}) + "</a:txBody></a:tc><a:tc><a:txBody>" +
                            paragraphs({"c"}) +
                            "</a:txBody></a:tc></a:tr></a:tbl></a:graphic>"
                            "</p:graphicFrame>";
  // Left open on purpose: each use appends its paragraphs and then closes the text body and the
  // shape.
  const std::string body_shape =
      "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"body\"/></p:nvPr></p:nvSpPr>"
      "<p:txBody>";
  // The notes target is relative to ppt/slides, so it leads to ppt/notesSlides/notesSlide1.xml,
  // the part added beside it.
  const std::string deck =
      pptx({title + table},
           {{"ppt/slides/_rels/slide1.xml.rels",
             "<Relationships><Relationship Id=\"rId9\" Type=\"t/notesSlide\" "
             "Target=\"../notesSlides/notesSlide1.xml\"/></Relationships>"},
            {"ppt/notesSlides/notesSlide1.xml",
             "<p:notes xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree>" + body_shape +
                 paragraphs({"one", "", "two"}) + "</p:txBody></p:sp>" + body_shape +
                 paragraphs({"three"}) + "</p:txBody></p:sp></p:spTree></p:cSld></p:notes>"}});
  const std::string md = pptx_to_markdown(deck);
  // A kept empty paragraph would show as a second blank in "Big Title" or "a b".
  EXPECT_THAT(md, HasSubstr("# Big Title\n\n| a b | c |\n")) << md;
  // The third line comes from a second body shape, so shapes join with a single line break just as
  // paragraphs do.
  EXPECT_THAT(md, HasSubstr("### Notes:\none\ntwo\nthree")) << md;
}

TEST(OfficeLimits, MarkdownIsCappedAsItGrows) {
  // Short XML that expands: one long link target under many hyperlinks, one wide header row
  // padding many short rows, many slides.
  const std::string target(10'000, 'u');
  // Fifty links to a 10,000-byte target come to 500,000 bytes of Markdown, while the package
  // stores the target once.
  const std::string linked =
      docx("<w:p>" +
               repeat("<w:hyperlink r:id=\"rId1\"><w:r><w:t>a</w:t></w:r></w:hyperlink>"
                      "<w:r><w:t> </w:t></w:r>",
                      50) +
               "</w:p>",
           {{"word/_rels/document.xml.rels",
             "<Relationships><Relationship Id=\"rId1\" TargetMode=\"External\" Target=\"" + target +
                 "\"/></Relationships>"}});
  // Padding 1,000 empty rows to 1,000 cells gives a million cells from about 14,000 bytes of table
  // XML.
  const std::string padded = docx("<w:tbl><w:tr>" + repeat("<w:tc/>", 1'000) + "</w:tr>" +
                                  repeat("<w:tr/>", 1'000) + "</w:tbl>");
  // The letters alone come to 200 * 500 = 100,000 bytes, exactly the cap, so whatever is written
  // between the slides takes the result over it.
  const std::string deck = pptx(std::vector<std::string>(200, text_shape(std::string(500, 'x'))));
  Limits limits;
  limits.max_markdown_bytes = 100'000;
  for (const auto* content : {&linked, &padded, &deck}) {
    EXPECT_EQ(too_large(*content, limits), "the Markdown of the document exceeds 100000 bytes");
    // The same contents convert under the default limits, which shows that the lowered cap caused
    // the refusal and not malformed input.
    EXPECT_EQ(too_large(*content, Limits{}), "converted");
  }
}

}  // namespace
}  // namespace kivo::office
