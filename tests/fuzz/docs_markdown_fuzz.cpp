// Caller Markdown through the whole conversion of the Markdown update: the saved package must
// open again, and every hyperlink must name a relationship of the document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"

using namespace kivo::google_docs::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  const std::string bytes = _convert_markdown_to_docx(markdown);
  auto document = kivo::office::docx::Document::open(bytes);
  const auto targets = document.hyperlink_targets();
  for (const auto& link : document.select("//w:hyperlink[@r:id]"))
    if (!targets.contains(link.node().attribute("r:id").value())) std::abort();
  return 0;
}
