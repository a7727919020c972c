// Markdown conversion per page: a 50-page DOCX (a heading, paragraphs with bold and italic
// runs, a list and a table a page), a 50-slide PPTX (title, bullets, a table, notes) and a
// 50-page PDF (40 lines a page). The PDF runs beside `pdftotext` on the same file, whose time
// includes starting the process. Counter per_page: time per page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "platform/office/office.h"

namespace {

constexpr int PAGES = 50;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close() gives up the archive's reference to the source. This extra one keeps the bytes
  // readable afterwards, and zip_source_free() below releases it.
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  // The 0 passed to zip_source_buffer means libzip does not take ownership of the data. It reads
  // them at zip_close(), so `parts` must live until then.
  for (const auto& [name, data] : parts)
    zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0),
                 ZIP_FL_OVERWRITE);
  zip_close(archive);
  zip_source_open(source);
  zip_source_seek(source, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(zip_source_tell(source)), '\0');
  zip_source_seek(source, 0, SEEK_SET);
  zip_source_read(source, out.data(), out.size());
  zip_source_close(source);
  zip_source_free(source);
  zip_error_fini(&error);
  return out;
}

const char* const W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string docx() {
  std::string body;
  for (int page = 1; page <= PAGES; ++page) {
    // "Heading1" is only an id; styles.xml below maps it to the name "heading 1".
    body += "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Chapter " +
            std::to_string(page) + "</w:t></w:r></w:p>";
    // Five runs make one sentence. xml:space="preserve" keeps the blanks at their edges, without
    // which "show" and "steady" could run together.
    for (int p = 0; p < 8; ++p)
      body +=
          "<w:p><w:r><w:t xml:space=\"preserve\">The quarterly figures show </w:t></w:r><w:r>"
          "<w:rPr><w:b/></w:rPr><w:t>steady growth</w:t></w:r><w:r><w:t xml:space=\"preserve\"> "
          "across </w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>all regions</w:t></w:r><w:r><w:t "
          "xml:space=\"preserve\"> with costs held flat and margins slowly widening.</w:t></w:r>"
          "</w:p>";
    // A list item is a paragraph that points to numId 1; numbering.xml leads from there to
    // abstract list 0, whose level 0 is a bullet.
    for (int i = 0; i < 5; ++i)
      body +=
          "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>"
          "<w:r><w:t>Point number " +
          std::to_string(i) + "</w:t></w:r></w:p>";
    body += "<w:tbl>";
    for (int r = 0; r < 4; ++r) {
      body += "<w:tr>";
      for (int c = 0; c < 3; ++c)
        body += "<w:tc><w:p><w:r><w:t>cell " + std::to_string(r) + "." + std::to_string(c) +
                "</w:t></w:r></w:p></w:tc>";
      body += "</w:tr>";
    }
    body += "</w:tbl><w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
  }
  // Just these three parts are written, with no content types or relationships part, so this input
  // needs a converter that finds parts by path.
  return zip_of({
      {"word/document.xml",
       std::string("<w:document xmlns:w=\"") + W + "\"><w:body>" + body + "</w:body></w:document>"},
      {"word/styles.xml", std::string("<w:styles xmlns:w=\"") + W +
                              "\"><w:style w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
                              "</w:style></w:styles>"},
      {"word/numbering.xml",
       std::string("<w:numbering xmlns:w=\"") + W +
           "\"><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt "
           "w:val=\"bullet\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId "
           "w:val=\"0\"/></w:num></w:numbering>"},
  });
}

const char* const P =
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
const char* const RELS = "http://schemas.openxmlformats.org/package/2006/relationships";
// Ends in a slash: "slide" or "notesSlide" is appended to form the full type.
const char* const REL_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Each slide adds three parts: the slide, its relationships and its notes. With the presentation
// and its relationships, 50 slides make 152 parts.
std::string pptx() {
  std::vector<std::pair<std::string, std::string>> parts;
  std::string ids, rels;
  for (int n = 1; n <= PAGES; ++n) {
    const std::string s = std::to_string(n);
    // Slide ids start at 256, the lowest the format allows: n = 1 gives 256 and n = 50 gives 305.
    // The r:id has to equal the Id written into rels just below, as it is the only link to the
    // slide's file.
    ids += "<p:sldId id=\"" + std::to_string(255 + n) + "\" r:id=\"rId" + s + "\"/>";
    rels += "<Relationship Id=\"rId" + s + "\" Type=\"" + REL_TYPE +
            "slide\" Target=\"slides/slide" + s + ".xml\"/>";
    std::string bullets;
    for (int b = 0; b < 6; ++b)
      bullets += "<a:p><a:pPr lvl=\"" + std::to_string(b % 2) +
                 "\"/><a:r><a:t>Bullet point with a few words " + std::to_string(b) +
                 "</a:t></a:r></a:p>";
    std::string table = "<p:graphicFrame><a:graphic><a:graphicData><a:tbl>";
    for (int r = 0; r < 3; ++r) {
      table += "<a:tr>";
      for (int c = 0; c < 3; ++c)
        table += "<a:tc><a:txBody><a:p><a:r><a:t>v" + std::to_string(r * c) +
                 "</a:t></a:r></a:p></a:txBody></a:tc>";
      table += "</a:tr>";
    }
    table += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
    parts.emplace_back("ppt/slides/slide" + s + ".xml",
                       std::string("<p:sld ") + P +
                           "><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/>"
                           "</p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>Slide title " +
                           s +
                           "</a:t></a:r></a:p></p:txBody></p:sp><p:sp><p:nvSpPr><p:nvPr><p:ph "
                           "idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody>" +
                           bullets + "</p:txBody></p:sp>" + table + "</p:spTree></p:cSld></p:sld>");
    // The target is relative to the slide's own folder, so ../notesSlides/notes1.xml means
    // ppt/notesSlides/notes1.xml, the name used below.
    parts.emplace_back("ppt/slides/_rels/slide" + s + ".xml.rels",
                       std::string("<Relationships xmlns=\"") + RELS +
                           "\"><Relationship Id=\"n\" "
                           "Type=\"" +
                           REL_TYPE + "notesSlide\" Target=\"../notesSlides/notes" + s +
                           ".xml\"/></Relationships>");
    parts.emplace_back("ppt/notesSlides/notes" + s + ".xml",
                       std::string("<p:notes ") + P +
                           "><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"body\"/>"
                           "</p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>Speaker notes of slide " +
                           s +
                           "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>");
  }
  parts.emplace_back("ppt/presentation.xml", std::string("<p:presentation ") + P + "><p:sldIdLst>" +
                                                 ids + "</p:sldIdLst></p:presentation>");
  parts.emplace_back(
      "ppt/_rels/presentation.xml.rels",
      std::string("<Relationships xmlns=\"") + RELS + "\">" + rels + "</Relationships>");
  return zip_of(parts);
}

std::string pdf() {
  // Object number k sits at index k - 1. The page tree is object 2, left empty until the pages'
  // numbers are known.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  // Has to match the position of the font, which is pushed next as the third object.
  const int font = 3;
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int page = 0; page < PAGES; ++page) {
    // Starts at 50, 780 with a line step of 14. The ' operator moves down one step before it shows
    // its text, so the 40 lines run from 766 to 220 and fit the page height of 792.
    std::string stream = "BT /F1 11 Tf 50 780 Td 14 TL\n";
    for (int line = 0; line < 40; ++line)
      stream += "(Page " + std::to_string(page + 1) + " line " + std::to_string(line) +
                ": the quick brown fox jumps over the lazy dog) '\n";
    stream += "ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
    // After the push the size is the new object's number: page 0 has contents 4 and page object 5,
    // the last page 102 and 103.
    const int contents = static_cast<int>(objects.size());
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(contents) + " 0 R /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(PAGES) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the position of its "N 0 obj" line, which the
    // table below must give exactly.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto offset : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes: ten digits, a blank, five digits, a blank, n, a
    // blank and the newline. The blank before the newline is part of that length.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Shown as seconds per page (the "s" figure times 1000 is ms per page).
void per_page(benchmark::State& state) {
  // The rate is pages times iterations over time, and kInvert turns it round: 100 iterations in 10
  // s are 5000 pages, so 0.002 s each.
  state.counters["per_page"] = benchmark::Counter(
      PAGES, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Docx(benchmark::State& state) {
  // The file is built once before the loop, so only the conversion is timed.
  const std::string content = docx();
  for (auto _ : state) benchmark::DoNotOptimize(kivo::office::docx_to_markdown(content));
  per_page(state);
}

void BM_Pptx(benchmark::State& state) {
  const std::string content = pptx();
  for (auto _ : state) benchmark::DoNotOptimize(kivo::office::pptx_to_markdown(content));
  per_page(state);
}

void BM_Pdf(benchmark::State& state) {
  const std::string content = pdf();
  for (auto _ : state) benchmark::DoNotOptimize(kivo::office::pdf_to_markdown(content));
  per_page(state);
}

void BM_PdftotextReference(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "kivo-bench-50-pages.pdf";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // pdftotext opens it.
  std::ofstream(path, std::ios::binary) << pdf();
  const std::string command = "pdftotext -q " + path.string() + " /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("pdftotext failed (poppler-utils)");
      break;
    }
  }
  per_page(state);
  std::filesystem::remove(path);
}

BENCHMARK(BM_Docx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pptx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pdf)->Unit(benchmark::kMillisecond);
// The work happens in a child process, whose CPU time the library does not count by default; with
// this setting per_page follows the wall clock too.
BENCHMARK(BM_PdftotextReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
