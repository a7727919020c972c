// Markdown to a finished .docx for generated inputs of 100 KB and 1 MB: headings, paragraphs with
// inline formatting, Markdown links and HTML anchors, nested bullet and numbered lists, pipe
// tables and code (one display text under seven URLs). BM_MarkdownToDocx runs the whole
// conversion; BM_CmarkHtml renders the same text to HTML with cmark-gfm, the reference.
// BM_Pathological runs the link extraction and the whitespace normalisation on 1 MB lines that
// make backtracking expressions quadratic. Before the benchmarks, a summary: the phases of one
// conversion (best of 5), the 1 MB / 100 KB ratio and the share of the link restoration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "platform/office/markdown_docx.h"

namespace {

using namespace kivo::google_docs::helper;

// The size is checked only between sections, so the result ends on a whole section and may exceed
// the requested bytes by part of one.
std::string generate(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    out += "## Section " + n + "\n\n";
    out += "Paragraph " + n + " with **bold**, *italic* and a [link " + n +
           "](https://example.com/page/" + n + ") in the middle of the sentence, then more " +
           "words so that the line reads like prose. See <a href=\"https://anchor.example/" + n +
           "\">anchor " + n + "</a> as well.\n\n";
    // The same display text recurs with a changing URL, so the text alone does not tell which link
    // is meant.
    out += "* item " + n + " with [Docs](https://docs.example/" + std::to_string(i % 7) + ")\n";
    out += "  * nested " + n + " under it\n    * deeper " + n + "\n* another item " + n + "\n\n";
    // The sub step needs three spaces, the width of "2. ", to nest under its item; the bullets
    // above need only two per level.
    out += "1. first step " + n + "\n2. second step " + n + "\n   1. sub step " + n + "\n\n";
    out += "| name | value |\n|---|---|\n| cell " + n + " | [t" + n + "](https://t.example/" + n +
           ") |\n| plain | `code " + n + "` |\n\n";
    out += "> quoted " + n + " ~~old~~ text\n\n```\ncode block " + n + "\n```\n\n";
  }
  return out;
}

// The first call builds both texts, whichever is asked for, and later calls return the same
// strings. Only exactly 102400 selects the small one; any other size gets the large one.
const std::string& input(std::size_t bytes) {
  static const std::string small = generate(100 * 1024);
  static const std::string large = generate(1024 * 1024);
  return bytes == 100 * 1024 ? small : large;
}

void BM_MarkdownToDocx(benchmark::State& state) {
  // The argument is in KB: 100 becomes 102400 and matches the small input, 1024 gives the large
  // one.
  const std::string& markdown = input(static_cast<std::size_t>(state.range(0)) * 1024);
  std::size_t out = 0;
  for (auto _ : state) {
    out = _convert_markdown_to_docx(markdown).size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
  state.counters["docx_kb"] = static_cast<double>(out) / 1024;
}
BENCHMARK(BM_MarkdownToDocx)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_CmarkHtml(benchmark::State& state) {
  const std::string& markdown = input(static_cast<std::size_t>(state.range(0)) * 1024);
  // Must come before the lookups by name below, which find only registered extensions.
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    // Extensions have to be attached before the feed, because blocks such as tables are recognised
    // while the text is read.
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* document = cmark_parser_finish(parser);
    // The extension list belongs to the parser, so the parser may be freed only after rendering.
    char* html =
        cmark_render_html(document, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    // The caller owns the rendered string, which cmark's default allocator takes from the C heap.
    free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
BENCHMARK(BM_CmarkHtml)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);

// Appends whole units until 1 MiB is reached, so a 10-byte unit ends at 1048580 bytes. No newline
// is added, which leaves the input a single line.
std::string repeat(std::string_view unit) {
  std::string out;
  while (out.size() < (1u << 20)) out += unit;
  return out;
}

void BM_Pathological(benchmark::State& state) {
  // The brackets, links and anchors are opened again and again but never completed, so a search
  // that scans to the end from each opening would do quadratic work. The benchmark argument
  // indexes this array, so DenseRange must match its length.
  static const std::string inputs[] = {repeat("["), repeat("* a "), repeat("[](http://"),
                                       repeat("<a href=\"x\">")};
  const std::string& text = inputs[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(_extract_link_patterns(text));
    benchmark::DoNotOptimize(_normalize_whitespace(text));
  }
}
BENCHMARK(BM_Pathological)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

struct Phases {
  // Milliseconds. The links phase includes extracting the patterns, and the save phase includes
  // removing the bookmarks.
  double convert = 0, layout = 0, links = 0, save = 0;
  double total() const { return convert + layout + links + save; }
};

// Runs the steps one by one on the same document, each changing what the one before left. The
// result is the round with the lowest total, not the minimum of each phase, so its phases add up
// to a time that was really measured.
Phases measure(const std::string& markdown) {
  // CPU time of this thread: the machine is shared, wall time would count the others.
  struct clock {
    static double now() {
      timespec t{};
      // Counts the calling thread only; work done on another thread would not show up in the
      // phases.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }
  };
  const auto ms = [](double a, double b) { return b - a; };
  // Larger than any real time, so the first round always replaces it.
  Phases best{1e18, 1e18, 1e18, 1e18};
  double best_total = 1e18;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = clock::now();
    auto document = kivo::office::markdown_to_docx(_normalize_whitespace(markdown));
    const auto t1 = clock::now();
    _adjust_document_margins(document);
    _fix_table_borders(document);
    const auto t2 = clock::now();
    // The link patterns are taken from the original text, whereas the document was built from the
    // normalised one.
    _process_paragraphs(document, _extract_link_patterns(markdown), markdown);
    const auto t3 = clock::now();
    _remove_all_bookmarks(document);
    benchmark::DoNotOptimize(document.save());
    const auto t4 = clock::now();
    const Phases p{ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4)};
    if (p.total() < best_total) best_total = p.total(), best = p;
  }
  return best;
}

}  // namespace

// The summary is measured before the library reads its flags, so it is printed whichever
// benchmarks are selected.
int main(int argc, char** argv) {
  const Phases small = measure(input(100 * 1024));
  const Phases large = measure(input(1024 * 1024));
  for (const auto& [name, p] : {std::pair{"100 KB", small}, std::pair{"1 MB", large}})
    std::printf(
        "%-6s total %8.1f ms: convert %7.1f, layout %5.1f, link restoration %7.1f (%4.1f %%), "
        "save %6.1f\n",
        name, p.total(), p.convert, p.layout, p.links, 100 * p.links / p.total(), p.save);
  std::printf("(thread CPU time)\n");
  // The large input is 10.24 times the small one, so linear cost gives a ratio near 10 and the
  // target leaves some room above it. A missed target is only printed; the exit status stays 0.
  std::printf("1 MB / 100 KB ratio %.1f (target <= 12); 1 MB %s 1 s\n",
              large.total() / small.total(), large.total() < 1000 ? "under" : "OVER");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
