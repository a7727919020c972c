// The Markdown converters on real documents made at set-up: a python-docx DOCX, the same saved
// again by LibreOffice, its PDF (pdftotext as oracle), a LibreOffice Impress PPTX.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <zip.h>

#include "kivo_server_plugins/google_drive/services/download.h"
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/docs_converter.h"
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/pdf_converter.h"
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/ppt_converter.h"
#include "kivo_server_plugins/google_drive/services/markdown_converters/markdown_converter.h"
#include "platform/office/office.h"
#include "tests/support/command_output.h"

namespace kivo::google_drive::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened gives an empty string, not an error, so a missing document shows up
// later as a converter's refusal.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits at any white space, so that two texts can be compared without regard to line breaks and
// spacing.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A ZIP in memory holding `parts`.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Closing the archive gives up its reference to the source. This extra one keeps the buffer
  // alive for reading afterwards and is released by zip_source_free below.
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : parts) {
    // The final 0 leaves the bytes with the caller. libzip reads them when the archive is closed,
    // so parts must stay unchanged until then.
    zip_source_t* part = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_file_add(archive, name.c_str(), part, ZIP_FL_OVERWRITE);
  }
  // The archive is written into the source at this point, so reading the source has to come after
  // it.
  zip_close(archive);
  zip_source_open(source);
  zip_source_seek(source, 0, SEEK_END);
  const auto size = zip_source_tell(source);
  zip_source_seek(source, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(source, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(source);
  zip_source_free(source);
  zip_error_fini(&error);
  return out;
}

// The documents are made once and shared by the whole suite, so a test must not change them.
class OfficeFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs that happen at the same time out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("kivo-office-" + std::to_string(::getpid())));
    const std::string script = std::string(KIVO_TEST_SOURCE_DIR) + "/make_office_files.py";
    // Debian's python3 carries python3-docx; one earlier on PATH may not.
    const int rc = std::system(("/usr/bin/python3 " + script + " " + dir_->string()).c_str());
    ASSERT_EQ(rc, 0) << "making the documents failed (python3-docx, LibreOffice)";
  }
  static void TearDownTestSuite() {
    // With an error code remove_all reports trouble without throwing, so a failed clean-up does
    // not fail the tests.
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
  }
  static std::string file(const char* name) { return read_file(*dir_ / name); }
  static fs::path* dir_;
};
fs::path* OfficeFiles::dir_ = nullptr;

TEST_F(OfficeFiles, DocxStructureSurvivesBothWriters) {
  for (const char* name : {"sample.docx", "resaved/sample.docx"}) {
    SCOPED_TRACE(name);
    const std::string md = DocxConverter().convert(file(name));
    // Prints the whole Markdown with a failed check, as the substring alone would not show what
    // came out instead.
    SCOPED_TRACE(md);
    // This heading may open the text, so no line break is required before it; the next two must
    // start a line of their own.
    EXPECT_THAT(md, HasSubstr("# Quarterly Report\n"));
    EXPECT_THAT(md, HasSubstr("\n# Summary\n"));
    EXPECT_THAT(md, HasSubstr("\n## Details\n"));
    EXPECT_THAT(md, HasSubstr("Sales grew **strongly** in *every* region; see "
                              "[the dashboard](https://example.com/dash)."));
    // A nested item is indented by four spaces.
    EXPECT_THAT(md, HasSubstr("- First point\n    - Nested point\n- Second point"));
    EXPECT_THAT(md, HasSubstr("1. Step one\n2. Step two"));
    // The bar inside the cell "North | East" must be escaped, or it would split the cell into two
    // columns.
    EXPECT_THAT(md, HasSubstr("| Region | Total |\n| --- | --- |\n| North \\| East | 10 |\n"
                              "| South | 20 |"));
    // A picture keeps its description as the alternative text but gets no address.
    EXPECT_THAT(md, HasSubstr("![A red dot]()"));
    EXPECT_LT(md.find("Quarterly"), md.find("Closing words."));
  }
}

TEST_F(OfficeFiles, PdfTextMatchesPdftotext) {
  for (const char* name : {"sample.pdf", "pages.pdf"}) {
    SCOPED_TRACE(name);
    const std::string md = PdfConverter().convert(file(name));
    const std::string oracle =
        kivo::test_support::command_output("pdftotext -q " + (*dir_ / name).string() + " -");
    // Layout may differ between the two tools, so the words and their order are what must agree.
    EXPECT_EQ(words(md), words(oracle)) << md;
  }
  const std::string pages = PdfConverter().convert(file("pages.pdf"));
  // Pages are joined by one blank line, which the word comparison above cannot see.
  EXPECT_THAT(pages, HasSubstr("Page 1 text\n\nPage 2 text\n\nPage 3 text"));
}

TEST_F(OfficeFiles, PptxSlidesTitlesItemsTablesNotes) {
  const std::string md = PptConverter().convert(file("slides.pptx"));
  SCOPED_TRACE(md);
  // Each slide opens with a comment giving its number, and its title follows as a first-level
  // heading whatever else the slide holds.
  EXPECT_THAT(md, HasSubstr("<!-- Slide number: 1 -->\n# Welcome"));
  EXPECT_THAT(md, HasSubstr("### Notes:\nGreet everyone"));
  EXPECT_THAT(md, HasSubstr("<!-- Slide number: 2 -->\n# Agenda\n\n- Results\n- Plans"));
  EXPECT_THAT(md,
              HasSubstr("<!-- Slide number: 3 -->\n# Scores\n\n| Name | Score |\n| --- | --- |\n"
                        "| Ana | 9 |"));
  EXPECT_LT(md.find("Slide number: 1"), md.find("Slide number: 2"));
}

TEST_F(OfficeFiles, ContentDecidesAndRefusalsCarryTheConverterPrefix) {
  // The facility recognises the content: PDF bytes handed to the DOCX converter read as PDF.
  EXPECT_THAT(DocxConverter().convert(file("pages.pdf")), HasSubstr("Page 2 text"));
  // The contents get further row by row: plain words are no known format, a ZIP without an Office
  // part is not recognised either, and a ZIP with word/document.xml is taken as DOCX but then
  // fails because its tags are left open.
  const struct {
    std::string content;
    std::string message;
  } refusals[] = {
      {"", "Failed to convert DOCX to markdown: the content is empty"},
      {"plain words",
       "Failed to convert DOCX to markdown: the content is not a PDF, DOCX or PPTX "
       "document"},
      {zip_of({{"hello.txt", "hi"}}),
       "Failed to convert DOCX to markdown: the content is not a PDF, DOCX or PPTX document"},
      {zip_of({{"word/document.xml", "<w:document><w:body><w:p>"}}),
       "Failed to convert DOCX to markdown: the part word/document.xml is not well-formed XML"},
  };
  for (const auto& r : refusals) {
    try {
      DocxConverter().convert(r.content);
      ADD_FAILURE() << "converted: " << r.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), r.message);
    }
  }
  try {
    // The opening bytes look like a PDF, yet the message speaks of PPT: the prefix comes from the
    // converter that was called, not from the content found.
    PptConverter().convert("%PDF-1.7 broken");
    ADD_FAILURE() << "converted a broken PDF";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to convert PPT to markdown: "));
  }
}

TEST(OfficeLimits, AnOversizedPartIsRefusedAs413) {
  // Highly compressible: a few hundred KiB of ZIP unpacking beyond the part limit.
  const std::string big(kivo::office::MAX_PART_BYTES + 1, ' ');
  const std::string bomb = zip_of({{"word/document.xml", big}});
  // The ZIP itself stays under 1 MiB (1048576 bytes), so the refusal must come from the unpacked
  // size of the part and not from the size of the upload.
  EXPECT_LT(bomb.size(), std::size_t(1) << 20);
  try {
    DocxConverter().convert(bomb);
    ADD_FAILURE() << "the oversized part was read";
  } catch (const ContentTooLargeError& e) {
    EXPECT_EQ(e.status_code(), 413);
  }
}

TEST(ConverterRegistry, ExactLookupOrderAndReplacement) {
  MarkdownConverterService service;
  EXPECT_EQ(service.get_supported_mime_types(),
            (std::vector<std::string>{
                "application/pdf",
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                "application/vnd.openxmlformats-officedocument.presentationml.presentation"}));
  // Comparing addresses shows that lookups return the registered converter itself, not a new one
  // each time.
  EXPECT_EQ(&service.get_converter("application/pdf"), &service.get_converter("application/pdf"));
  EXPECT_NE(dynamic_cast<const PdfConverter*>(&service.get_converter("application/pdf")), nullptr);
  // Lookup takes the type literally, with no lowering of case and no cutting of parameters, so a
  // Content-Type header has to be normalised before it is passed in.
  for (const char* type : {"application/vnd.ms-powerpoint", "application/msword",
                           "application/vnd.google-apps.document", "Application/PDF",
                           "application/pdf; charset=binary", ""}) {
    try {
      service.get_converter(type);
      ADD_FAILURE() << type;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), std::string("No converter registered for MIME type: ") + type);
    }
  }
  // A second converter for a known type takes the place of the first: the count stays at three and
  // PDF stays at the front, so the list quoted in refusal messages does not change.
  service.register_converter(std::make_unique<PdfConverter>());
  EXPECT_EQ(service.get_supported_mime_types().size(), 3u);
  EXPECT_EQ(service.get_supported_mime_types().front(), "application/pdf");

  try {
    // A converter without a type is a mistake in the program and not in the input, hence
    // logic_error; the message names the class at fault.
    require_mime_type("OdtConverter", std::nullopt);
    ADD_FAILURE() << "no refusal";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "OdtConverter must specify a mime_type parameter. Usage: class "
                 "OdtConverter(MarkdownConverter, mime_type='application/pdf')");
  }
}

}  // namespace
}  // namespace kivo::google_drive::services
