/*
 * Extracts the text of a PDF page by page through poppler and joins it into one string, checking
 * the size after each page. Poppler's error output is silenced before the document is loaded.
 */
#include <memory>
#include <mutex>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "platform/office/markdown_text.h"
#include "platform/office/office.h"

namespace kivo::office {

namespace {

void quiet(const std::string&, void*) {}

// The handler is global to the process; call_once installs it a single time even when conversions
// run in parallel.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(quiet, nullptr); });
}

}  // namespace

std::string pdf_to_markdown(std::string_view content, const Limits& limits) {
  silence_poppler();
  // Declared before `document` so that it is destroyed after it: poppler keeps a pointer to these
  // bytes, not a copy.
  std::vector<char> data(content.begin(), content.end());
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!document) throw ConversionError("the PDF cannot be read");
  if (document->is_locked()) throw ConversionError("the PDF is encrypted");
  std::string out;
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    // A page that cannot be created is left out and the others are still converted.
    if (!page) continue;
    const auto bytes =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\f'))
      text.pop_back();
    if (!out.empty()) out += "\n\n";
    out += text;
    check_markdown_size(out.size(), limits.max_markdown_bytes);
  }
  return out;
}

}  // namespace kivo::office
