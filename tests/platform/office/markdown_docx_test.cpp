// Markdown to Word: what python-docx reads in the package, and the editing facility's own
// operations (paragraph text, clearing, runs, relationships, safe text).
#include "platform/office/markdown_docx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/office/office.h"
#include "tests/support/command_output.h"
#include "tests/support/fiber_loop.h"
#include "tests/support/peak_resident.h"

namespace kivo::office {
namespace {

namespace json = boost::json;

json::object read_with_python_docx(const std::string& bytes) {
  namespace fs = std::filesystem;
  const fs::path path =
      fs::temp_directory_path() / ("kivo-md-docx-" + std::to_string(::getpid()) + ".docx");
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string out = kivo::test_support::command_output(
      "/usr/bin/python3 " + std::string(KIVO_TEST_SOURCE_DIR) + "/docx_oracle.py " + path.string());
  fs::remove(path);
  return json::parse(out).as_object();
}

// First in the file, so the heap holds no memory freed by other tests.
TEST(MarkdownToDocx, TheParseTreeIsFreedAsTheDocumentGrows) {
  std::string markdown;
  while (markdown.size() < (std::size_t{1} << 20)) markdown += "a\n\n";
  if (test_support::RESIDENT_SIZE_HOLDS_SANITIZER_MEMORY)
    GTEST_SKIP() << test_support::SANITIZER_MEMORY_SKIP;
  if (!test_support::reset_peak_resident())
    GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::size_t before = test_support::peak_resident_bytes();
  docx::Document document = markdown_to_docx(markdown);
  // Both held whole, they took about 300 times the text; the document alone about 100.
  EXPECT_LT(test_support::peak_resident_bytes() - before, std::size_t{200} << 20);
  EXPECT_EQ(document.paragraphs().size(), markdown.size() / 3);
}

TEST(MarkdownToDocx, BlocksAsPythonDocxReadsThem) {
  const std::string markdown =
      "Some ~~old~~ `code` and <span>inline <b>html</b></span>.\n\n"
      "> quoted\n\n"
      "```\nline 1\n  line 2\n```\n\n"
      "<div>\nblock <a href=\"https://a.example\">text</a>\n</div>\n\n"
      "- [ ] open\n- [x] done\n-\n\n"
      "3. three\n4. four\n\n"
      "![alt](https://img.example/p.png) [top](#top) [rel](/relative) "
      "[again](https://img.example/p.png)\n\n"
      "bad \xff bytes \x01 and \x1b here\n";
  const auto document = read_with_python_docx(markdown_to_docx(markdown).save());
  std::vector<std::pair<std::string, std::string>> paragraphs;
  for (const auto& p : document.at("paragraphs").as_array())
    paragraphs.emplace_back(p.at("style").as_string(), p.at("text").as_string());
  const std::vector<std::pair<std::string, std::string>> want{
      {"Normal", "Some old code and inline html."},
      {"Quote", "quoted"},
      {"Source Code", "line 1"},
      {"Source Code", "  line 2"},
      {"Normal", "block text"},
      {"List Paragraph", "\u2610 open"},
      {"List Paragraph", "\u2612 done"},
      {"List Paragraph", ""},
      {"List Paragraph", "three"},
      {"List Paragraph", "four"},
      {"Normal", "alt top rel again"},
      {"Normal", "bad \ufffd bytes  and  here"},
  };
  EXPECT_EQ(paragraphs, want);
  // The image's alt text links to its address; the in-document anchor has no relationship.
  const auto& links = document.at("paragraphs").at(10).at("links").as_array();
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].at("target"), "https://img.example/p.png");
  EXPECT_TRUE(links[1].at("target").is_null());
  EXPECT_EQ(links[2].at("target"), "/relative");
  EXPECT_EQ(links[3].at("target"), "https://img.example/p.png");
  EXPECT_EQ(document.at("paragraphs").at(8).at("format"), "decimal");
  EXPECT_EQ(document.at("paragraphs").at(5).at("format"), "bullet");
}

// Rows of more cells than a Word table holds stay text; their pipes are kept.
TEST(MarkdownToDocx, TablesWiderThanWordAllowsStayText) {
  std::string wide_header = "|";
  std::string wide_rule = "|";
  for (int i = 0; i < 20000; ++i) wide_header += "a|", wide_rule += "-|";
  auto wide = markdown_to_docx(wide_header + "\n" + wide_rule + "\n");
  EXPECT_TRUE(wide.tables().empty());
  EXPECT_EQ(wide.paragraphs().at(0).text(), wide_header + " " + wide_rule);

  std::string header = "|";
  std::string rule = "|";
  for (int i = 0; i < 63; ++i) header += " h |", rule += "---|";
  auto widest = markdown_to_docx(header + "\n" + rule + "\n| x | y |\n");
  ASSERT_EQ(widest.tables().size(), 1u);
  const auto row = widest.tables()[0].child("w:tr");
  EXPECT_EQ(std::distance(row.children("w:tc").begin(), row.children("w:tc").end()), 63);
  // Code keeps its pipes as written.
  auto code = markdown_to_docx("```\n" + wide_header + "\n```\n");
  EXPECT_EQ(code.paragraphs().at(0).text(), wide_header);
}

// Runs of image openers or of emphasis delimiters followed by links cost the parser the square of
// their length; past a bound the further ones stay text, which they would have been anyway.
// Galleries and emphasis beside links are untouched.
TEST(MarkdownToDocx, QuadraticInputsKeepTheirText) {
  const auto repeat = [](std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  const struct {
    std::string_view unit;
    int times;
    std::string_view text;  // of one unit
  } cases[] = {
      {"![[]()", 40000, "!["},         // empty links
      {"![[](x)", 40000, "!["},        // links with a destination
      {"![`]`[]()", 30000, "![]"},     // the closing bracket inside a code span
      {"![[](u \"]\")", 20000, "!["},  // the closing bracket inside a link title
      {"![a](b) ", 300, "a "},         // a gallery of closed images
      {"[![a](b)](c) ", 300, "a "},    // linked images
      {"a*[]()", 40000, "a*"},         // closing-only emphasis delimiters before links
      {"a_[](x)", 30000, "a_"},        // underscores
      {"a~[]()", 40000, "a~"},         // strikethrough tildes
      {"*a* [b](c) ", 300, "a b "},    // emphasis beside links
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.unit));
    auto document = markdown_to_docx(repeat(c.unit, c.times));
    const auto paragraphs = document.paragraphs();
    ASSERT_EQ(paragraphs.size(), 1u);
    std::string want = repeat(c.text, c.times);
    if (want.ends_with(' ')) want.pop_back();
    EXPECT_EQ(paragraphs[0].text(), want);
  }
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// w:ilvl of a list paragraph, -1 for another.
int list_level(const docx::Paragraph& paragraph) {
  const auto level = paragraph.element().child("w:pPr").child("w:numPr").child("w:ilvl");
  return level ? level.attribute("w:val").as_int() : -1;
}

// Each list or quote marker opens a level: past nine on one line the next marker stays text in
// the deepest level. Run on a server fiber's stack, at the bound and far beyond it.
TEST(MarkdownToDocx, MarkersPastNineOnALineStayTextInTheDeepestLevel) {
  const struct {
    std::string markdown;
    std::size_t paragraphs;
    std::string first_text;  // the innermost item's, which comes first
    int deepest_level;
  } cases[] = {
      {repeat("- ", 9) + "x", 9, "x", 8},
      {repeat("- ", 10) + "x", 9, "- x", 8},
      {repeat("- ", 1'000'000) + "x", 9, repeat("- ", 1'000'000 - 9) + "x", 8},
      {repeat("1. ", 100'000) + "x", 9, repeat("1. ", 100'000 - 9) + "x", 8},
      {repeat("* ", 9) + "[ ] x", 9, "[ ] x", 8},
      {repeat("> ", 9) + "x", 1, "x", -1},
      {repeat("> ", 1'000'000) + "x", 1, repeat("> ", 1'000'000 - 9) + "x", -1},
      {repeat(">", 100'000) + "x", 1, repeat(">", 100'000 - 9) + "x", -1},
      {repeat("> - ", 100'000) + "x", 4, "- " + repeat("> - ", 100'000 - 5) + "x", 3},
      // Lines of nine levels each, one after the other.
      {repeat(repeat("- ", 9) + "x\n", 1'000), 9'000, "x", 8},
      // Deeper through indentation: the levels past the ninth show at the ninth.
      {[] {
         std::string nested;
         for (int i = 0; i < 12; ++i) nested += std::string(2 * i, ' ') + "- x\n";
         return nested;
       }(),
       12, "x", 8},
      // Inline nesting: emphasis in emphasis, brackets in brackets.
      {repeat("**", 50'000) + "x" + repeat("**", 50'000), 1, "x", -1},
      {repeat("[", 100'000) + "x" + repeat("](u)", 100'000), 1,
       repeat("[", 99'999) + "x" + repeat("](u)", 99'999), -1},
      // Not markers: a thematic break, code, text.
      {repeat("- ", 20), 1, "", -1},
      {"```\n" + repeat("- ", 20) + "x\n```\n", 1, repeat("- ", 20) + "x", -1},
      {"a" + repeat(" -", 20), 1, "a" + repeat(" -", 20), -1},
  };
  std::vector<std::vector<std::tuple<std::size_t, std::string, int>>> results(std::size(cases));
  test_support::FiberLoop loop;
  loop.run(1, [&](int) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto document = markdown_to_docx(cases[i].markdown);
      auto paragraphs = document.paragraphs();
      int deepest = -1;
      for (const auto& p : paragraphs) deepest = std::max(deepest, list_level(p));
      results[i].emplace_back(paragraphs.size(), paragraphs.front().text(), deepest);
      if (i == 0) {
        for (std::size_t p = 0; p < paragraphs.size(); ++p)
          results[i].emplace_back(p, "", list_level(paragraphs[p]));
      }
    }
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].markdown.substr(0, 40));
    ASSERT_FALSE(results[i].empty());
    EXPECT_EQ(results[i][0],
              std::make_tuple(cases[i].paragraphs, cases[i].first_text, cases[i].deepest_level));
  }
  // At the bound: the innermost item's paragraph, then the empty outer items, innermost first.
  std::vector<int> levels;
  for (std::size_t p = 1; p < results[0].size(); ++p) levels.push_back(std::get<2>(results[0][p]));
  EXPECT_EQ(levels, (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

// A document of more nodes than allowed is refused: list items and quotes as its lines open
// them, before they are parsed, the other nodes once parsed.
TEST(MarkdownToDocx, NodesPastTheLimitAreRefused) {
  const struct {
    std::string markdown;
    std::size_t nodes;
  } cases[] = {
      {"a", 2},                      // paragraph, text
      {"- a\n- b\n", 7},             // list, two items, their paragraphs and texts
      {"- - a", 6},                  // two lists, two items
      {"> a\n> b\n", 5},             // quote, paragraph, text, line break, text
      {">> a\n\n>> b\n", 8},         // four quotes
      {"| a |\n|---|\n| b |\n", 7},  // table, two rows, their cells and texts
      {"*a* `b` [c](d)\n", 8},       // paragraph, emphasis, link, code, their texts
      {"```\n- - - -\n```\n", 1},    // code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_NO_THROW(markdown_to_docx(c.markdown, c.nodes));
    EXPECT_THROW(markdown_to_docx(c.markdown, c.nodes - 1), TooManyNodesError);
  }
  try {
    markdown_to_docx(repeat(repeat("- ", 9) + "x\n", 100'000), 1000);
    ADD_FAILURE() << "not refused";
  } catch (const TooManyNodesError& e) {
    EXPECT_EQ(e.max_nodes(), 1000u);
  }
}

// The bounds escape markers and brackets outside code only: code and raw HTML reach the
// document as written, at the nesting bound and past it, wherever the code stands.
TEST(MarkdownToDocx, CodeKeepsItsTextPastTheBounds) {
  const std::string at_bound = repeat("- ", 9) + "x";
  const std::string past = repeat("- ", 10) + "x";
  const std::string far = repeat("1. ", 1000) + "x";
  const struct {
    std::string markdown;
    std::string code;  // the text of a paragraph of its own
    std::size_t times = 1;
  } cases[] = {
      {"    " + at_bound + "\n", at_bound},
      {"    " + past + "\n", past},
      {"    " + far + "\n", far},
      {"\t" + past + "\r\n    " + past + "\n", past, 2},  // a tab, a CR LF
      {"```\n" + past + "\n```\n", past},
      {"- a\n\n      " + past + "\n", past},            // indented code in a list item
      {"- a\n\n  ```\n  " + past + "\n  ```\n", past},  // fenced code in a list item
      {"-     " + past + "\n", past},                   // an item that opens with code
      {"1. a\n\n       " + far + "\n", far},
      {"> ```\n> " + past + "\n> ```\n", past},
      {">\t\t" + past + "\n", "  " + past},  // the tab's other columns become blanks
      {"<div>\n" + past + "\n</div>\n", past},
      // Image openers past their bound in a code span and in a code block.
      {"`" + repeat("![", 200) + "`\n", repeat("![", 200)},
      {"```\n" + repeat("![", 200) + "\n```\n", repeat("![", 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown.substr(0, 40));
    auto document = markdown_to_docx(c.markdown);
    std::size_t found = 0;
    for (const auto& p : document.paragraphs()) {
      const std::string text = p.text();
      found += text == c.code;
      EXPECT_EQ(text.find('\\'), std::string::npos) << text.substr(0, 80);
    }
    EXPECT_EQ(found, c.times);
  }
}

TEST(WordFacility, ParagraphsRunsAndRelationships) {
  auto document = markdown_to_docx("# Title\n\nplain [link](https://l.example) **bold**\n");
  auto paragraphs = document.paragraphs();
  ASSERT_EQ(paragraphs.size(), 2u);
  EXPECT_EQ(paragraphs[1].text(), "plain link bold");
  EXPECT_EQ(paragraphs[1].runs().size(), 3u);  // the hyperlink's run is not the paragraph's own
  const std::string id = document.relate_hyperlink("https://l.example");
  EXPECT_EQ(document.relate_hyperlink("https://l.example"), id);
  EXPECT_NE(document.relate_hyperlink("https://other.example"), id);

  paragraphs[0].clear();
  EXPECT_EQ(paragraphs[0].text(), "");
  EXPECT_TRUE(paragraphs[0].element().child("w:pPr").child("w:pStyle"));
  auto run = paragraphs[0].add_run(" a\tb\nc ");
  EXPECT_EQ(paragraphs[0].text(), " a\tb\nc ");
  EXPECT_STREQ(run.child("w:t").attribute("xml:space").value(), "preserve");
  docx::set_run_underline(run, "single");
  docx::set_run_color(run, "0000FF");
  EXPECT_STREQ(run.child("w:rPr").first_child().name(), "w:color");  // schema order

  // Saved and opened again, the relationships are still there.
  auto reopened = docx::Document::open(document.save());
  EXPECT_EQ(reopened.hyperlink_targets().size(), 2u);
  EXPECT_THROW(docx::Document::open("not a zip"), ConversionError);
}

TEST(WordFacility, SafeTextForXml) {
  const std::string bad = "\xEF\xBF\xBD";
  for (const auto& [text, safe] : std::vector<std::pair<std::string, std::string>>{
           {"a\tb\r\nc", "a\tb\r\nc"},
           {std::string("a\0b\x01\x1F", 5), "ab"},
           {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
           {"a\xFF z", "a" + bad + " z"},
           {"\xC3", bad},                                                    // cut short
           {"\xC0\xAF", bad + bad},                                          // overlong
           {"\xED\xA0\x80", bad + bad + bad},                                // surrogate
           {"\xF4\x90\x80\x80", bad + bad + bad + bad},                      // past U+10FFFF
           {"\xEF\xBF\xBE\xEF\xBF\xBF", bad + bad + bad + bad + bad + bad},  // no XML characters
       })
    EXPECT_EQ(docx::xml_text(text), safe) << text;
}

}  // namespace
}  // namespace kivo::office
