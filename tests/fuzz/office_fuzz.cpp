// The DOCX, PPTX and PDF readers: on any input they give text or refuse with their own errors.
// Inputs that are not already a package or a PDF become word/document.xml of a DOCX package, so
// the XML reading itself is explored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zip.h>

#include "platform/office/office.h"

namespace {

std::string docx_around(std::string_view xml) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  zip_file_add(archive, "word/document.xml", zip_source_buffer(archive, xml.data(), xml.size(), 0),
               ZIP_FL_OVERWRITE);
  zip_close(archive);
  std::string out;
  if (zip_source_open(source) == 0) {
    zip_source_seek(source, 0, SEEK_END);
    out.resize(static_cast<std::size_t>(zip_source_tell(source)));
    zip_source_seek(source, 0, SEEK_SET);
    zip_source_read(source, out.data(), out.size());
    zip_source_close(source);
  }
  zip_source_free(source);
  zip_error_fini(&error);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool raw = input.starts_with("PK") || input.substr(0, 1024).find("%PDF-") != input.npos;
  const std::string content = raw ? std::string(input) : docx_around(input);
  try {
    kivo::office::convert_to_markdown(content);
  } catch (const kivo::office::ConversionError&) {
  } catch (const kivo::office::ContentTooLargeError&) {
  }
  return 0;
}
