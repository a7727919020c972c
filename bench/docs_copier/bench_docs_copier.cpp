// Copying a whole synthetic document: N paragraphs (every fourth run of five a nested list),
// N/50 tables of 3x3 and N/25 footnotes. BM_CopyDocument reads it and pastes it through the
// writer into a service that serialises each batch body, as the client would send it;
// BM_ParseDocument parses the document's JSON text, the reference. Counters: microseconds per
// source element (paragraphs and tables).
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/copy_reader.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/paste_writer.h"
#include "kivo_server_plugins/google_docs/services/documents.h"
#include "platform/kivo_core/config.h"

namespace {

namespace json = boost::json;
using namespace kivo::google_docs;

// Stands in for the real service by overriding its batch call, so no request leaves the process
// through it. It must answer in the shape the writer reads: one reply per request, in request
// order. The byte and footnote counts grow for as long as the object lives.
class SerialisingDocs : public services::GoogleDocsDocumentsService {
 public:
  SerialisingDocs()
      : GoogleDocsDocumentsService(kivo::google::auth::GoogleCredentials(
            std::string("token"), std::nullopt, std::nullopt,
            std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{
                {"GOOGLE_API_ROOT_URL", "http://127.0.0.1:9"}}))) {}

  json::object batch_update_document(const json::object& params) override {
    // The whole params object is serialised, so the count also covers whatever stands beside the
    // body.
    bytes += json::serialize(params).size();
    json::array replies;
    for (const auto& request : params.at("body").at("requests").as_array()) {
      json::object reply;
      // Only a created footnote gets content in its reply; other requests get an empty object that
      // keeps the positions aligned. The counter is never reset, so ids (fn.1, fn.2 and so on)
      // stay unique across batches and iterations.
      if (request.as_object().contains("createFootnote"))
        reply["createFootnote"] = {{"footnoteId", "fn." + std::to_string(++footnotes)}};
      replies.push_back(std::move(reply));
    }
    return {{"replies", std::move(replies)}};
  }

  std::size_t bytes = 0;
  int footnotes = 0;
};

// The end index adds the byte length, which equals the UTF-16 units that Docs indexes count only
// while the text is ASCII. For example, "End\n" at 1 ends at 5. The style must be valid JSON, or
// json::parse throws.
json::object run(std::int64_t start, const std::string& text, const char* style = "{}") {
  return {{"startIndex", start},
          {"endIndex", start + static_cast<std::int64_t>(text.size())},
          {"textRun", {{"content", text}, {"textStyle", json::parse(style)}}}};
}

// Advances the caller's index past the text, so successive calls lay paragraphs end to end. The
// text must bring its own trailing newline, as none is added here.
json::object paragraph(std::int64_t& index, const std::string& text, json::object extra = {}) {
  const std::int64_t start = index;
  json::object body{{"paragraphStyle", {{"namedStyleType", "NORMAL_TEXT"}}},
                    {"elements", json::array{run(index, text, R"({"bold": true})")}}};
  // Assigning by key means an extra member replaces a default of the same name instead of being
  // dropped.
  for (auto& member : extra) body[member.key()] = member.value();
  index += static_cast<std::int64_t>(text.size());
  return {{"startIndex", start}, {"endIndex", index}, {"paragraph", std::move(body)}};
}

struct Synthetic {
  json::object document;
  // Divisor of the per-element counters. Cell paragraphs, footnote bodies, the section break and
  // the closing paragraph are left out.
  std::int64_t elements = 0;
};

// Builds the body in one pass with a single running index; each structure takes its start from the
// index and moves it on, so the order of the increments decides whether the ranges fit together.
Synthetic synthetic(int paragraphs) {
  Synthetic out;
  // The section break fills index 0, hence the first paragraph starts at 1.
  json::array content{json::parse(R"({"endIndex": 1, "sectionBreak": {}})")};
  json::object footnotes;
  std::int64_t index = 1;
  const int tables = paragraphs / 50;
  const int footnote_every = 25;
  for (int i = 0; i < paragraphs; ++i) {
    const std::string text = "Paragraph " + std::to_string(i) + " with some ordinary words in it.";
    // Tested before the list case, so where both match (0, 100, 200 and so on) the footnote
    // paragraph wins. Paragraph 0 has 43 characters of text at 1 to 44, the reference at 44 to 45
    // and the newline at 45 to 46.
    if (i % footnote_every == 0) {
      const std::int64_t start = index;
      const std::string id = "kix.fn" + std::to_string(i);
      json::array elements{run(index, text)};
      index += static_cast<std::int64_t>(text.size());
      elements.push_back(
          json::object{{"startIndex", index},
                       {"endIndex", index + 1},
                       {"footnoteReference", {{"footnoteId", id}, {"textStyle", json::object{}}}}});
      ++index;
      elements.push_back(run(index, "\n"));
      ++index;
      content.push_back(json::object{{"startIndex", start},
                                     {"endIndex", index},
                                     {"paragraph", {{"elements", std::move(elements)}}}});
      // A footnote is a segment of its own with indexes from 0, so the body's index must not move
      // here.
      std::int64_t note_index = 0;
      footnotes[id] = json::object{{"content", json::array{paragraph(note_index, " A note.\n")}}};
    } else if (i % 20 < 5) {
      // The nesting level alternates between 0 and 1, the two levels that the list definition
      // below provides.
      content.push_back(paragraph(index, text + "\n",
                                  {{"bullet", {{"listId", "kix.list"}, {"nestingLevel", i % 2}}}}));
    } else {
      content.push_back(paragraph(index, text + "\n"));
    }
    ++out.elements;
    // The first test avoids a division by zero below 50 paragraphs. With 1000 paragraphs the step
    // is 1000 / 20 = 50, giving 20 tables. A size that is no multiple of 50 can give one more: 149
    // has step 74 and tables after 0, 74 and 148.
    if (tables > 0 && i % (paragraphs / tables) == 0) {
      // The table, each row and each cell take one index for their own start before their content.
      // A cell is 1 + 5 = 6 long, a row 1 + 3 * 6 = 19, and the table 1 + 3 * 19 + 1 = 59.
      const std::int64_t table_start = index++;
      json::array rows;
      for (int r = 0; r < 3; ++r) {
        const std::int64_t row_start = index++;
        json::array cells;
        for (int c = 0; c < 3; ++c) {
          const std::int64_t cell_start = index++;
          json::array cell_content{paragraph(index, "cell\n")};
          cells.push_back(json::object{{"startIndex", cell_start},
                                       {"endIndex", index},
                                       {"content", std::move(cell_content)}});
        }
        rows.push_back(json::object{
            {"startIndex", row_start}, {"endIndex", index}, {"tableCells", std::move(cells)}});
      }
      // One more index closes the table, and it has to be taken before endIndex is written.
      ++index;
      content.push_back(
          json::object{{"startIndex", table_start},
                       {"endIndex", index},
                       {"table",
                        {{"rows", 3},
                         {"columns", 3},
                         {"tableStyle",
                          {{"tableColumnProperties",
                            json::array{json::object{{"widthType", "EVENLY_DISTRIBUTED"}}}}}},
                         {"tableRows", std::move(rows)}}}});
      ++out.elements;
    }
  }
  // Keeps the body from ending in a table, whatever the paragraph count.
  content.push_back(paragraph(index, "End\n"));
  out.document["body"] = json::object{{"content", std::move(content)}};
  out.document["footnotes"] = std::move(footnotes);
  out.document["lists"] = json::parse(
      R"({"kix.list": {"listProperties": {"nestingLevels": [{"glyphType": "DECIMAL"}, {"glyphType": "ALPHA"}]}}})");
  out.document["namedStyles"] = json::parse(
      R"({"styles": [{"namedStyleType": "NORMAL_TEXT", "textStyle": {"fontSize": {"magnitude": 11, "unit": "PT"}}, "paragraphStyle": {"namedStyleType": "NORMAL_TEXT"}}]})");
  return out;
}

void BM_CopyDocument(benchmark::State& state) {
  const Synthetic doc = synthetic(static_cast<int>(state.range(0)));
  // An empty target document: the section break and one empty paragraph.
  const json::object destination =
      json::parse(
          R"({"content": [{"endIndex": 1, "sectionBreak": {}}, {"startIndex": 1, "endIndex": 2, "paragraph": {}}]})")
          .as_object();
  // Lives across the iterations, so its byte total is divided by elements times iterations below.
  SerialisingDocs docs;
  for (auto _ : state) {
    // Reader and writer are created anew in each iteration, so neither carries state into the next
    // copy.
    const copy_content::DocumentCopyReader reader;
    auto [elements, resources] = reader.read(doc.document, copy_content::CopyIndex());
    copy_content::DocumentPasteWriter writer(docs);
    benchmark::DoNotOptimize(writer.execute("dst", destination, 1, elements));
  }
  // The inverted rate is time divided by this value, and the 1e6 turns seconds into microseconds.
  // With 1020 elements, 10 iterations and 0.102 s, the value is 0.0102 and the counter shows 10.
  state.counters["us_per_element"] = benchmark::Counter(
      static_cast<double>(doc.elements) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["elements"] = static_cast<double>(doc.elements);
  state.counters["request_bytes_per_element"] =
      static_cast<double>(docs.bytes) /
      (static_cast<double>(doc.elements) * static_cast<double>(state.iterations()));
}

void BM_ParseDocument(benchmark::State& state) {
  const Synthetic doc = synthetic(static_cast<int>(state.range(0)));
  const std::string text = json::serialize(doc.document);
  // The parsed value is a temporary, so freeing it is timed as well.
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.counters["us_per_element"] = benchmark::Counter(
      static_cast<double>(doc.elements) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The argument is the paragraph count. If the cost is linear, us_per_element stays about level
// across the three sizes.
BENCHMARK(BM_CopyDocument)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDocument)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
