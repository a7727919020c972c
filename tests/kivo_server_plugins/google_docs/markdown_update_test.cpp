// The Markdown update's text steps: the scanners against Python's re on a corpus, whitespace
// normalisation, link restoration on small documents and the Word layout edits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/google_docs/helper/markdown_scanners.h"
#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "platform/office/markdown_docx.h"
#include "platform/office/zip_package.h"
#include "tests/support/command_output.h"
#include "tests/support/peak_resident.h"

namespace kivo::google_docs::helper {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace docx = office::docx;

// Opens in binary mode so that line endings reach the scanners byte for byte. A file that cannot
// be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The order whole, display text, URL has to match the arrays the Python script prints, since JSON
// arrays compare element by element.
json::array triples(const std::vector<scan::LinkMatch>& matches) {
  json::array out;
  for (const auto& m : matches) out.push_back(json::array{m.whole, m.display_text, m.url});
  return out;
}

TEST(MarkdownScanners, MatchPythonReOnTheCorpus) {
  // The expected values are not stored: the script runs Python's re over the same folder, so the
  // test needs /usr/bin/python3, and a new corpus file is covered as soon as the script reports
  // it.
  const fs::path folder = fs::path(KIVO_TEST_SOURCE_DIR) / "scanner_corpus";
  const std::string oracle =
      kivo::test_support::command_output("/usr/bin/python3 " + std::string(KIVO_TEST_SOURCE_DIR) +
                                         "/scanner_oracle.py " + folder.string());
  const json::object expected = json::parse(oracle).as_object();
  // Guards the loop below, which would pass without checking anything if the script returned an
  // empty object.
  ASSERT_GT(expected.size(), 30u);
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(std::string(name));
    const std::string text = read_file(folder / std::string(name));
    EXPECT_EQ(triples(scan::markdown_links(text)), want.at("markdown_links"));
    EXPECT_EQ(triples(scan::html_anchors(text)), want.at("html_anchors"));
    const auto bare = scan::first_bare_url(text);
    // A text without a bare URL is null on both sides, which keeps it apart from an empty match.
    EXPECT_EQ(bare ? json::value(*bare) : json::value(nullptr), want.at("bare_url"));
    EXPECT_EQ(json::value(scan::separate_nested_bullets(text)), want.at("bullets"));
    EXPECT_EQ(json::value(scan::strip(text)), want.at("strip"));
  }
}

// Inputs on which backtracking takes quadratic time; linear scanners find what is there.
TEST(MarkdownScanners, PathologicalMegabyteInputs) {
  // Appends whole units until the text reaches 1 MiB, so it may run over by less than one unit.
  const auto repeat = [](std::string_view unit) {
    std::string out;
    while (out.size() < (1u << 20)) out += unit;
    return out;
  };
  EXPECT_TRUE(scan::markdown_links(repeat("[")).empty());
  EXPECT_TRUE(scan::markdown_links(repeat("[](http://")).empty());
  // The unit is 13 bytes long. 1048576 / 13 is 80659 with a remainder, so the loop appends it
  // 80660 times, and each copy is one link.
  EXPECT_EQ(scan::markdown_links(repeat("[a](http://x)")).size(), (1u << 20) / 13 + 1);
  EXPECT_TRUE(scan::html_anchors(repeat("<a href=\"")).empty());
  EXPECT_TRUE(scan::html_anchors(repeat("<a href=\"x\">")).empty());
  // There is no newline in this text, so it is one long line of stars with nothing nested to
  // separate.
  const std::string stars = repeat("* a ");
  EXPECT_EQ(scan::separate_nested_bullets(stars), stars);
  EXPECT_EQ(scan::separate_nested_bullets(repeat("* a\n")), repeat("* a\n"));
  EXPECT_FALSE(scan::first_bare_url(repeat("http:// ")).has_value());
  // Puts both costly shapes into one text, so link extraction as a whole has to cope with them and
  // not just the single scanners.
  const std::string markdown = repeat("[") + "\n" + repeat("* a * a ");
  EXPECT_TRUE(_extract_link_patterns(markdown).empty());
}

// Every (pattern, end) pair, against a plain search: branching states whose first edge is not the
// lowest byte, patterns that are prefixes or suffixes of others, duplicates, and the barrier.
TEST(MarkdownScanners, SubstringIndexFindsEveryOccurrence) {
  const std::vector<std::string_view> patterns = {"ab",  "aa",   "ac", "a",
                                                  "bab", "abab", "ab", "b\nb"};
  // "b\nb" does occur in this text, around the newline, so the barrier has something to suppress.
  // The 0xFF byte and the NULs check that bytes outside ASCII letters do not upset the index.
  const std::string text = "aababcab\nbabacaa\xff" + std::string(3, '\0') + "abab";
  // Pairs hold the end first and the pattern's number second. "ab" is listed twice, as numbers 0
  // and 6, and each of its places must be reported for both.
  std::vector<std::pair<std::size_t, std::size_t>> got, want;
  scan::SubstringIndex(patterns).for_each(
      text, [&](std::size_t p, std::size_t end) { got.emplace_back(end, p); }, '\n');
  // The plain search moves on by one byte after a hit, so overlapping places count too. The end is
  // exclusive, the start plus the pattern's size. Patterns that contain the barrier are left out
  // of the expectation.
  for (std::size_t p = 0; p < patterns.size(); ++p)
    for (std::size_t at = text.find(patterns[p]); at != std::string::npos;
         at = text.find(patterns[p], at + 1))
      if (patterns[p].find('\n') == std::string_view::npos)
        want.emplace_back(at + patterns[p].size(), p);
  // Both sides are sorted because the index reports hits as it walks the text, while the plain
  // search goes pattern by pattern.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(scan::SubstringIndex({}).empty());
}

TEST(NormalizeWhitespace, Examples) {
  // A literal backslash-n stands for a line break. After plain text it turns into three newlines,
  // but after a table row into one, since a blank line would end the table. A text that ends in a
  // bar gets no closing blank line, the others end in two newlines. With real newlines, a blank
  // line goes before the first nested bullet, and a deeper one directly after it gets none.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"abc", "abc\n\n"},
      {"  abc \n", "abc\n\n"},
      {"", "\n\n"},
      {"| a | b |", "| a | b |"},
      {"a\\nb", "a\n\n\nb\n\n"},
      {"| a |\\n|---|\\n| b |\\nafter", "| a |\n|---|\n| b |\nafter\n\n"},
      {"|", "|"},
      {"x\\n|", "x\n\n\n|"},
      {"* a\\n  * b", "* a\n\n\n\n* b\n\n"},  // escaped lines lose their indentation
      {"* one\n  * two", "* one\n\n  * two\n\n"},
      {"* one\n  * two\n    * three", "* one\n\n  * two\n    * three\n\n"},
      {"* one\n* two", "* one\n* two\n\n"},
      {"text * mid\n  * nested", "text * mid\n\n  * nested\n\n"},
      {"keep\n   indented\nlines", "keep\n   indented\nlines\n\n"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(_normalize_whitespace(input), want) << input;
}

// The body paragraphs after link restoration, one string each: plain runs as their text,
// hyperlinks as [text](target) when they carry the fixed look (blue, single underline, no other
// run property), <text>(target) otherwise.
std::vector<std::string> describe(docx::Document& document) {
  const auto targets = document.hyperlink_targets();
  std::vector<std::string> out;
  for (auto& paragraph : document.paragraphs()) {
    std::string line;
    for (auto child : paragraph.element().children()) {
      const std::string_view name = child.name();
      if (name == "w:r") {
        line += docx::run_text(child);
        // The mark shows whether a plain run kept the converter's formatting; a rebuilt paragraph
        // loses it.
        if (child.child("w:rPr").child("w:b")) line += "(bold)";
      } else if (name == "w:hyperlink") {
        std::string text;
        bool fixed = true;
        for (auto run : child.children("w:r")) {
          text += docx::run_text(run);
          auto rpr = run.child("w:rPr");
          // Requires exactly two children in w:rPr, the colour and the underline, so a leftover
          // w:b makes the link print with angle brackets. One deviating run is enough for the
          // whole link.
          fixed = fixed &&
                  std::string_view(rpr.child("w:color").attribute("w:val").value()) == "0000FF" &&
                  std::string_view(rpr.child("w:u").attribute("w:val").value()) == "single" &&
                  std::distance(rpr.begin(), rpr.end()) == 2;
        }
        // A link whose relationship id is not among the document's targets prints "?" instead of
        // ending the test.
        const auto target = targets.find(child.attribute("r:id").value());
        const std::string where = target == targets.end() ? "?" : target->second;
        line += (fixed ? "[" : "<") + text + (fixed ? "](" : ">(") + where + ")";
      }
    }
    out.push_back(line);
  }
  return out;
}

// The converter gets the normalised text, while link extraction and the paragraph pass get the
// markdown as written. Tests that do these steps by hand must keep that split.
std::vector<std::string> restored(const std::string& markdown) {
  auto document = office::markdown_to_docx(_normalize_whitespace(markdown));
  _process_paragraphs(document, _extract_link_patterns(markdown), markdown);
  return describe(document);
}

TEST(LinkRestoration, LinkMapOrderAndDuplicates) {
  const auto links = _extract_link_patterns(
      "<a href=\"https://h.example\">Docs</a> [Docs](https://one.example) "
      "[Docs](https://one.example)"
      " [Docs](https://two.example) [Docs](https://h.example)");
  // Five links go in and four come out: the repeated one.example link collapses. Markdown links
  // come before anchors, although the anchor stands first in the text. The last markdown link and
  // the anchor share text and URL but both stay, as their keys are the full source snippets.
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].key, "[Docs](https://one.example)");
  EXPECT_EQ(links[1].url, "https://two.example");
  EXPECT_EQ(links[2].url, "https://h.example");
  EXPECT_EQ(links[3].key, "<a href=\"https://h.example\">Docs</a>");
  EXPECT_EQ(links[3].display_text, "Docs");
}

TEST(LinkRestoration, Paragraphs) {
  struct Case {
    const char* what;
    std::string markdown;
    std::vector<std::string> paragraphs;
  };
  // In the split word case the paragraph reads "context text". The search for "text" hits position
  // 3, inside the first word, which gives "con", the link, and " text" as the rest. The rebuild
  // works from plain text, which is why **Click** loses its bold there, while the paragraph
  // without links is left alone and keeps "(bold)".
  const std::vector<Case> cases{
      {"link alone",
       "[https://x.example/a](https://x.example/a)",
       {"[https://x.example/a](https://x.example/a)"}},
      {"embedded link, formatting lost",
       "**Click** [here](https://h.example) `now`",
       {"Click [here](https://h.example) now"}},
      {"first occurrence splits a word",
       "context [text](https://t.example)",
       {"con[text](https://t.example) text"}},
      {"one display text, two URLs, then a third showing",
       "[Docs](https://one.example)\n\n[Docs](https://two.example)\n\nDocs",
       {"[Docs](https://one.example)", "[Docs](https://two.example)",
        "[Docs](https://one.example)"}},
      {"a counter per display text",
       "[A](https://a1.example)\n\n[B](https://b1.example)\n\n[A](https://a2.example)\n\n"
       "[B](https://b2.example)",
       {"[A](https://a1.example)", "[B](https://b1.example)", "[A](https://a2.example)",
        "[B](https://b2.example)"}},
      {"markdown link and anchor: two entries",
       "[Home](https://h.example)\n\n<p><a href=\"https://h.example\">Home</a></p>",
       {"[Home](https://h.example)", "[Home](https://h.example)"}},
      {"display text is another address",
       "[www.h.example](https://h.example)",
       {"[www.h.example](https://h.example)"}},
      {"www address keeps no scheme", "[w](www.w.example)", {"[w](www.w.example)"}},
      {"empty display text", "[](https://e.example)", {"[](https://e.example)"}},
      {"title: no entry, converter's link stays",
       "[t](https://t.example \"T\")",
       {"[t](https://t.example)"}},
      {"heading gains the link of another line",
       "# Guide\n\nRead the [Guide](https://g.example)",
       {"[Guide](https://g.example)", "Read the [Guide](https://g.example)"}},
      {"other-URL entry before the cursor stays text",
       "[ab](https://1.example) alone\n\nsee ab and [b](https://2.example)",
       {"[ab](https://1.example) alone", "see a[b](https://2.example) and b"}},
      {"edge blanks kept", "[ padded ](https://p.example)", {"[ padded ](https://p.example)"}},
      {"no links", "**plain** text", {"plain(bold) text"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restored(c.markdown), c.paragraphs) << c.what;
}

TEST(LinkRestoration, ListItemKeepsItsNumberingAndTablesAreNotVisited) {
  const std::string markdown =
      "* [Docs](https://d.example)\n\n| [c](https://c.example) **x** |\n|---|\n";
  auto document = office::markdown_to_docx(_normalize_whitespace(markdown));
  _process_paragraphs(document, _extract_link_patterns(markdown), markdown);
  auto paragraphs = document.paragraphs();
  ASSERT_FALSE(paragraphs.empty());
  // The rebuild replaces the content and must leave w:pPr in place: without w:numPr the item would
  // no longer be part of a list.
  EXPECT_TRUE(paragraphs[0].element().child("w:pPr").child("w:numPr"));
  EXPECT_EQ(describe(document)[0], "[Docs](https://d.example)");
  // The cell keeps the converter's runs, its bold one included.
  const auto cell = document.tables().at(0).child("w:tr").child("w:tc").child("w:p");
  EXPECT_TRUE(cell.child("w:hyperlink"));
  EXPECT_TRUE(cell.child("w:r").child("w:rPr").child("w:b"));
}

TEST(LinkRestoration, PreserveOnlyOnEdgeBlanks) {
  const std::string markdown = "[ a ](https://a.example)\n\n[b](https://b.example)";
  auto rebuilt = office::markdown_to_docx(_normalize_whitespace(markdown));
  _process_paragraphs(rebuilt, _extract_link_patterns(markdown), markdown);
  // A missing attribute reads as "" in pugixml, so the second entry says that "b" has no
  // xml:space. " a " needs "preserve", since Word may otherwise drop the blanks at its edges.
  std::vector<std::string> spaces;
  for (const auto& t : rebuilt.select("//w:hyperlink/w:r/w:t"))
    spaces.push_back(t.node().attribute("xml:space").value());
  EXPECT_EQ(spaces, (std::vector<std::string>{"preserve", ""}));
}

// Two mebibytes of links, on following lines (one paragraph, every link showing "a", each kept)
// and in paragraphs of their own: each paragraph's work is its own, not the count of all the links.
TEST(LinkRestoration, TwoMebibytesOfLinks) {
  // With one newline the links form a single paragraph, and each line break shows up as a blank.
  // With two, every link becomes a paragraph.
  for (const std::string separator : {"\n", "\n\n"}) {
    std::string markdown;
    std::size_t links = 0;
    // The running number makes each URL unique while the display text stays "a", so every link
    // competes for the same text.
    while (markdown.size() < (std::size_t{2} << 20))
      markdown += "[a](http://b" + std::to_string(links++) + ")" + separator;
    const auto paragraphs = restored(markdown);
    if (separator == "\n") {
      std::string want = "[a](http://b0)";
      // The first link is set before the loop, because blanks stand between links and not in front
      // of them.
      for (std::size_t i = 1; i < links; ++i) want += " [a](http://b" + std::to_string(i) + ")";
      ASSERT_EQ(paragraphs.size(), 1u);
      EXPECT_EQ(paragraphs[0], want);
    } else {
      ASSERT_EQ(paragraphs.size(), links);
      // An ASSERT inside the loop stops at the first mismatch; an EXPECT could print one message
      // for each of the many links.
      for (std::size_t i = 0; i < links; ++i)
        ASSERT_EQ(paragraphs[i], "[a](http://b" + std::to_string(i) + ")");
    }
  }
}

// The paragraph pass read step by step, with plain searches over every line and every link:
// the reference for the indexed pass.
void reference_pass(docx::Document& document, const LinkPatterns& links,
                    const std::string& markdown) {
  // Splits at each newline and keeps the last piece even when it is empty, so "a\n" gives "a" and
  // "".
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = markdown.find('\n', start);
    lines.push_back(markdown.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const auto add_hyperlink = [&](docx::Paragraph& p, const std::string& text,
                                 const std::string& url) {
    auto h = p.element().append_child("w:hyperlink");
    h.append_attribute("r:id") = document.relate_hyperlink(url).c_str();
    auto r = h.append_child("w:r");
    auto rpr = r.append_child("w:rPr");
    rpr.append_child("w:color").append_attribute("w:val") = "0000FF";
    rpr.append_child("w:u").append_attribute("w:val") = "single";
    docx::append_text(r, text);
  };
  // Counts across paragraphs how many URLs of a shared display text are used up, so the second
  // paragraph showing "Docs" gets the second URL.
  std::map<std::string, std::size_t> counters;
  for (auto& p : document.paragraphs()) {
    const std::string text = p.text();
    // A paragraph that is nothing but a hyperlink has no runs of its own, although text() still
    // returns its words. The code below uses this to tell a link standing alone from a link inside
    // prose.
    const auto runs = p.runs();
    std::optional<std::string> url;
    // An address in the paragraph's own text takes precedence over the link list and leaves the
    // counters untouched.
    if (auto bare = scan::first_bare_url(text)) {
      url = std::string(*bare);
    } else {
      std::vector<std::string> urls;
      for (const auto& l : links)
        if (l.display_text == text) urls.push_back(l.url);
      if (urls.size() == 1) url = urls[0];
      // Once every URL has been handed out, `url` stays empty. With two URLs for "Docs", a third
      // plain "Docs" paragraph falls through to the embedded step and gets the URL found first
      // there.
      if (urls.size() > 1 && counters[text] < urls.size()) url = urls[counters[text]++];
    }
    bool done = false;
    for (const auto& l : links) {
      // Replaces the paragraph as a whole, and so requires that it has no runs, that the display
      // text equals all of its text, and that the URL agrees with the chosen one, if there is one.
      if (!runs.empty() || l.display_text != text || (url && *url != l.url)) continue;
      p.clear();
      add_hyperlink(p, l.display_text, l.url);
      done = true;
      break;
    }
    // A paragraph without runs that matched no entry keeps the converter's hyperlink as it is.
    if (done || runs.empty()) continue;
    // Collects URLs by line first and by link second. Just the first one is used later, so this
    // order decides which URL the paragraph gets.
    std::vector<std::string> urls;
    for (const auto& line : lines) {
      bool shows = line.find(text) != std::string::npos;
      // A line also counts when it contains one run's text, because markup such as ** often keeps
      // the paragraph's full text from appearing in the source line.
      for (const auto& r : runs) shows = shows || line.find(docx::run_text(r)) != std::string::npos;
      if (!shows) continue;
      for (const auto& l : links)
        if (line.find(l.key) != std::string::npos && text.find(l.display_text) != std::string::npos)
          urls.push_back(l.url);
    }
    if (urls.empty()) continue;
    std::vector<std::tuple<std::size_t, std::string, std::string>> embedded;
    for (const auto& l : links)
      if (text.find(l.display_text) != std::string::npos)
        embedded.emplace_back(text.find(l.display_text), l.display_text, l.url);
    // Tuples sort by position, then display text, then URL, so links are placed from left to
    // right.
    std::sort(embedded.begin(), embedded.end());
    // The text is already held as a string, and the entries too, so the nodes can go.
    p.clear();
    std::size_t cursor = 0;
    for (const auto& [at, display, link_url] : embedded) {
      // Skips entries that start inside a link already placed and entries with another URL. In
      // "see ab and b" with `urls[0]` being b's URL, "ab" at 4 is skipped for its URL and "b" at 5
      // is linked, which gives "see a", the link, and " and b".
      if (at < cursor || link_url != urls[0]) continue;
      if (at > cursor) p.add_run(text.substr(cursor, at - cursor));
      add_hyperlink(p, display, link_url);
      cursor = at + display.size();
    }
    if (cursor < text.size()) p.add_run(text.substr(cursor));
  }
}

TEST(LinkRestoration, IndexedPassMatchesTheStepsOnRandomDocuments) {
  // The fixed seed makes every run try the same 300 documents. The generator's output is set by
  // the C++ standard, and plain remainders avoid the distribution classes, whose results differ
  // between libraries.
  std::mt19937 random(7);
  // The words contain one another on purpose ("text" in "context", "a" and "b" in "ab"), so that
  // links overlap and split words.
  const std::vector<std::string> words{"Docs", "here",  "see", "text", "context",  "a",     "ab",
                                       "b",    "Guide", "now", "x",    "**bold**", "`here`"};
  const std::vector<std::string> urls{"https://one.example", "https://two.example",
                                      "www.three.example"};
  const auto pick = [&](const auto& from) { return from[random() % from.size()]; };
  for (int round = 0; round < 300; ++round) {
    std::string markdown;
    const int blocks = 1 + static_cast<int>(random() % 8);
    for (int b = 0; b < blocks; ++b) {
      // Kinds 3 and 4 add no prefix, so two blocks in five are plain paragraphs.
      const int kind = static_cast<int>(random() % 5);
      if (kind == 0) markdown += "# ";
      if (kind == 1) markdown += "* ";
      if (kind == 2) markdown += "  * ";
      const int items = 1 + static_cast<int>(random() % 5);
      for (int i = 0; i < items; ++i) {
        // One token in six is a markdown link, one is an anchor, and the other four are bare words
        // that may repeat a display text.
        const int token = static_cast<int>(random() % 6);
        if (token == 0) {
          markdown += "[" + pick(words) + "](" + pick(urls) + ")";
        } else if (token == 1) {
          markdown += "<a href=\"" + pick(urls) + "\">" + pick(words) + "</a>";
        } else {
          markdown += pick(words);
        }
        // About one token in four gets no blank behind it and sticks to the next one.
        markdown += random() % 4 == 0 ? "" : " ";
      }
      markdown += random() % 3 == 0 ? "\n" : "\n\n";
    }
    const auto links = _extract_link_patterns(markdown);
    // Both passes edit their document in place, so each needs a conversion of its own from the
    // same text.
    auto indexed = office::markdown_to_docx(_normalize_whitespace(markdown));
    auto stepwise = office::markdown_to_docx(_normalize_whitespace(markdown));
    _process_paragraphs(indexed, links, markdown);
    reference_pass(stepwise, links, markdown);
    ASSERT_EQ(describe(indexed), describe(stepwise)) << markdown;
  }
}

// The text parts of the package a conversion saves, folded into one 64-bit FNV-1a digest.
std::uint64_t digest(std::string_view markdown) {
  const std::string bytes = _convert_markdown_to_docx(markdown);
  const office::ZipPackage package(bytes);
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  // Just these two parts are hashed, which keeps the zip container's own bytes out of the result.
  // They run into one hash, so their order matters, and a part that is absent counts as "?".
  for (const char* part : {"word/document.xml", "word/_rels/document.xml.rels"}) {
    for (const char c : package.read(part).value_or("?")) {
      // Without the cast, a negative char would be sign-extended and would flip the upper bits of
      // the hash as well, so the result would depend on whether char is signed.
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001B3ULL;
    }
  }
  return hash;
}

// The bytes of the restored links stay as they were for documents of every shape the pass
// meets: prose with links and anchors, lists, tables, links that share display texts or URLs,
// and runs of links on one line, on following lines and in paragraphs of their own.
TEST(LinkRestoration, RepresentativeDocumentsKeepTheirBytes) {
  // The remainders by 7 and 3 make one display text, "Docs", point to several URLs that come back
  // again and again, within a section and across sections.
  std::string prose;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    prose += "## Section " + n + "\n\nParagraph " + n + " with **bold** and a [link " + n +
             "](https://example.com/page/" + n + ") in it. See <a href=\"https://anchor.example/" +
             n + "\">anchor " + n + "</a> too.\n\n* item " + n +
             " with [Docs](https://docs.example/" + std::to_string(i % 7) +
             ")\n  * nested [Docs](https://docs.example/" + std::to_string(i % 3) +
             ") text\n\n| name | [t" + n + "](https://t.example/" + n +
             ") |\n|---|---|\n| plain | `code` |\n\nDocs and link " + n + " again\n\n";
  }
  // Display texts repeat after 9 links and URLs after 23, so among the 60 links of the distinct
  // form no pair of the two occurs twice. In the other form all links show "a", and pairs do
  // repeat.
  const auto runs = [](std::string_view separator, bool distinct) {
    std::string out;
    for (int i = 0; i < 60; ++i)
      out += "[a" + (distinct ? std::to_string(i % 9) : std::string()) + "](http://b" +
             std::to_string(i % 23) + ")" + std::string(separator);
    return out;
  };
  // The digests pin exact output. Any change to the bytes of either part, even one that looks the
  // same in Word, alters them, and the expected numbers then have to be taken again on purpose.
  const std::vector<std::pair<std::string, std::uint64_t>> cases{
      {prose, 8124576782294143131u},
      {runs("", false), 1953238314621466489u},
      {runs(" ", true), 3761165458568199700u},
      {runs("\n", false), 4067196390028476911u},
      {runs("\n", true), 8893594483469684332u},
      {runs("\n\n", false), 9207112587270246229u},
      {runs(" b\n\n", false), 14278160875994103476u},
      {runs(" x\nx ", true), 2491790275813670996u},
      {"[](https://e.example) [](https://e.example) x\n\n[](https://f.example)\n\n"
       "[a](https://e.example) <a href=\"https://e.example\">a</a> ab a\n\nab",
       8908213344127669300u},
  };
  for (const auto& [markdown, want] : cases) EXPECT_EQ(digest(markdown), want) << markdown;
}

// A package around a body written by hand.
docx::Document package(const std::string& body) {
  // Declares the w and r prefixes, so that hand-written bodies can use them without declarations
  // of their own. The package consists of the main part alone.
  const std::string main = std::string("<w:document xmlns:w=\"") + docx::W_NS + "\" xmlns:r=\"" +
                           docx::R_NS + "\"><w:body>" + body + "</w:body></w:document>";
  return docx::Document::open(office::write_zip({{"word/document.xml", main}}));
}

std::string xml_of(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

TEST(WordLayout, MarginsOfEverySection) {
  auto document = package(
      "<w:p><w:pPr><w:sectPr><w:pgMar w:top=\"10\" w:bottom=\"10\" w:left=\"10\" w:right=\"10\" "
      "w:header=\"5\" w:footer=\"5\" w:gutter=\"7\"/></w:sectPr></w:pPr></w:p>"
      "<w:sectPr><w:pgSz w:w=\"100\" w:h=\"200\"/></w:sectPr>");
  _adjust_document_margins(document);
  const auto sections = document.sections();
  ASSERT_EQ(sections.size(), 2u);
  // The four page margins go from 10 to 1440 twentieths of a point, which is 72 points or one
  // inch. Header, footer and gutter keep their values.
  EXPECT_EQ(xml_of(sections[0].child("w:pgMar")),
            "<w:pgMar w:top=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:right=\"1440\" "
            "w:header=\"5\" w:footer=\"5\" w:gutter=\"7\"/>");
  // The second section had no w:pgMar. The new one must follow w:pgSz, because WordprocessingML
  // fixes the order of these children.
  EXPECT_EQ(std::string(sections[1].first_child().next_sibling().name()), "w:pgMar");
  EXPECT_EQ(sections[1].child("w:pgMar").attribute("w:left").as_int(), 1440);
}

TEST(WordLayout, TableBorders) {
  auto document = package(
      "<w:tbl><w:tr><w:tc><w:tbl><w:tblPr><w:tblStyle w:val=\"In\"/></w:tblPr></w:tbl><w:p/>"
      "</w:tc></w:tr></w:tbl>"
      "<w:tbl><w:tblPr><w:tblBorders><w:top w:val=\"double\"/></w:tblBorders>"
      "<w:tblStyle w:val=\"T\"/></w:tblPr></w:tbl>");
  _fix_table_borders(document);
  const std::string borders =
      "<w:tblBorders><w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/></w:tblBorders>";
  const auto tables = document.tables();
  // The nested table does not count here: tables() returns the two that stand directly in the
  // body.
  ASSERT_EQ(tables.size(), 2u);
  // This table had no properties at all, so w:tblPr is created, and as the first child, ahead of
  // the rows.
  EXPECT_EQ(xml_of(tables[0].first_child()), "<w:tblPr>" + borders + "</w:tblPr>");
  // The old double border is replaced rather than added to, and the new block goes behind
  // w:tblStyle, where the schema wants it, although the old one stood in front.
  EXPECT_EQ(xml_of(tables[1].child("w:tblPr")),
            "<w:tblPr><w:tblStyle w:val=\"T\"/>" + borders + "</w:tblPr>");
  // The nested table keeps what it had.
  EXPECT_EQ(xml_of(tables[0].child("w:tr").child("w:tc").child("w:tbl").child("w:tblPr")),
            "<w:tblPr><w:tblStyle w:val=\"In\"/></w:tblPr>");
}

TEST(WordLayout, Bookmarks) {
  auto document = package(
      "<w:p><w:bookmarkStart w:id=\"1\" w:name=\"a\"/><w:r><w:t>x</w:t></w:r>"
      "<w:bookmarkEnd w:id=\"1\"/><w:bookmarkEnd w:id=\"9\"/><w:bookmarkStart w:name=\"no id\"/>"
      "<w:bookmarkStart w:id='\"]|//w:p' w:name=\"odd\"/></w:p><w:p><w:bookmarkEnd "
      "w:id=\"1\"/></w:p>");
  _remove_all_bookmarks(document);
  // Ends go by the ids of the starts: id 1 loses both of its ends, the one in the next paragraph
  // included, while the end with id 9 has no start and stays. The start without an id goes too.
  // The odd id contains a quote and XPath syntax, and must take nothing away but its own bookmark.
  EXPECT_EQ(xml_of(document.body()),
            "<w:body><w:p><w:r><w:t>x</w:t></w:r><w:bookmarkEnd w:id=\"9\"/></w:p><w:p/></w:body>");
}

TEST(MarkdownToDocx, SavedPackageOpensAgain) {
  // XML 1.0 does not allow the characters 0x01 and 0x02, so the package could not be parsed again
  // if they were written out. One sits in text and one in a URL, which are stored in different
  // parts.
  const std::string bytes = _convert_markdown_to_docx(
      "# T\n\n* [a](https://a.example)\n\n| x |\n|---|\n| y |\n\nend \x01 "
      "[c](https://c.example/\x02)");
  auto document = docx::Document::open(bytes);
  const auto texts = describe(document);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "[a](https://a.example)");
  // Dropping the control character leaves the blanks on both sides of it, hence two in a row.
  EXPECT_EQ(texts[2], "end  [c](https://c.example/)");
  EXPECT_EQ(document.tables().size(), 1u);
}

// A large conversion gives the heap it freed back to the system: before, the process kept most
// of the few hundred megabytes it took.
TEST(MarkdownToDocx, ALargeConversionGivesItsMemoryBack) {
  if (test_support::RESIDENT_SIZE_HOLDS_SANITIZER_MEMORY)
    GTEST_SKIP() << test_support::SANITIZER_MEMORY_SKIP;
  std::string markdown;
  while (markdown.size() < (std::size_t{512} << 10)) markdown += "- x\n";
  // Measured after the markdown is built, so the input itself does not count towards the growth.
  const std::size_t before = test_support::resident_bytes();
  const std::string bytes = _convert_markdown_to_docx(markdown);
  // Makes sure that a real package came out; a conversion that produced next to nothing would pass
  // the memory check below without proving anything.
  EXPECT_GT(bytes.size(), markdown.size() / 16);
  // `bytes` is still alive here, so the 24 MiB have to cover the result as well as whatever the
  // allocator keeps.
  EXPECT_LT(test_support::resident_bytes(), before + (std::size_t{24} << 20));
}

// Markdown of the largest size converts or is refused within the memory that a conversion is
// counted for, and in under 500 MiB, whatever its shape. Before, nine list levels a line took
// 1.7 GiB, empty items 1 GiB, a paragraph of emphasis 0.7 GiB.
TEST(MarkdownToDocx, TheLargestTextOfAnyShapeStaysWithinItsMemory) {
  if (test_support::RESIDENT_SIZE_HOLDS_SANITIZER_MEMORY)
    GTEST_SKIP() << test_support::SANITIZER_MEMORY_SKIP;
  const MarkdownLimits limits;
  const struct {
    std::string_view unit;
    // An upper bound for the text: the loop below stops before a unit would exceed it. For "-\n",
    // two bytes a line, 2 * max_nodes - 16 bytes make max_nodes - 8 items.
    std::size_t bytes;
    bool converts;
  } cases[] = {
      {"- - - - - - - - - x\n", limits.max_bytes, false},  // refused before it is parsed
      {"> - 1. > - 1. > - 1. x\n", limits.max_bytes, false},
      {"-\n", limits.max_bytes, false},
      {"*a* ", limits.max_bytes, false},  // refused once parsed
      {"a\n", limits.max_bytes, false},
      {"| a |\n|---|\n", limits.max_bytes, false},
      {"-\n", 2 * limits.max_nodes - 16, true},  // at the node limit
      {"- - - - - - - - - x\n", limits.max_nodes - 1000, true},
      {"*a* ", limits.max_nodes, true},
      {"Some *text* with `code`, [a link](https://a.example) and more.\n\n", limits.max_bytes,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " " + std::to_string(c.bytes));
    std::string markdown;
    while (markdown.size() + c.unit.size() <= c.bytes) markdown += c.unit;
    // The peak is a high-water mark for the whole process, so without a reset an earlier, larger
    // case would hide what this one takes.
    if (!test_support::reset_peak_resident())
      GTEST_SKIP() << "the peak resident size cannot be reset here";
    // Taken after the markdown is built and the peak is reset, so the difference below is the
    // conversion's share.
    const std::size_t before = test_support::peak_resident_bytes();
    bool converted = true;
    try {
      _convert_markdown_to_docx(markdown);
    } catch (const kivo_core::KivoException& e) {
      // A refusal has to be this exception type with status 422; an exception of another type
      // leaves the loop and fails the test.
      EXPECT_EQ(e.status_code(), 422);
      converted = false;
    }
    EXPECT_EQ(converted, c.converts);
    const std::size_t peak = test_support::peak_resident_bytes() - before;
    // Applies to refused texts as well: turning one down after parsing must also stay within the
    // memory counted for its size.
    EXPECT_LT(peak, markdown_conversion_memory(markdown.size(), limits));
    EXPECT_LT(peak, std::size_t{500} << 20);
  }
}

}  // namespace
}  // namespace kivo::google_docs::helper
