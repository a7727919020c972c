// What documents.get and batchUpdate send back, read as the Docs copier reads them: the copy
// reader and document resources over a document (first line: the copy range), the paste
// writer's location category and paragraph steps, and the footnote replies.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/copy_reader.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/paste_writer.h"
#include "platform/kivo_core/exceptions.h"

namespace json = boost::json;
using namespace kivo::google_docs::copy_content;

namespace {

// Reads one end of the copy range. Empty text, a lone "-" or any non-digit among the characters
// read leaves that end open, so "12" gives 12 while "-5" and "1x" give no bound, and a bound is
// never negative.
std::optional<std::int64_t> bound(std::string_view text) {
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  // Nine digits at most keep the value below 1,000,000,000, so the multiplication cannot overflow.
  // "1234567890" reads as 123456789, and whatever follows the ninth character is ignored.
  for (const char c : text.substr(0, 9)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view range = text.substr(0, newline);
  const std::size_t space = range.find(' ');

  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  const json::value value = json::parse(text.substr(newline + 1), ec, {}, options);
  if (ec || !value.is_object()) return 0;
  const json::object& document = value.get_object();

  try {
    (void)DocumentPasteWriter::_get_footnote_id_replies(document.contains("replies") &&
                                                                document.at("replies").is_array()
                                                            ? document.at("replies").get_array()
                                                            : json::array{});
  } catch (const std::invalid_argument&) {
  } catch (const kivo_core::KivoException& e) {
    // A 502 is the accepted refusal and the run goes on to the copy reader; a KivoException with
    // another status aborts.
    if (e.status_code() != 502) std::abort();  // Docs' reply is unusable
  }
  try {
    // "5 20" gives start 5 and end 20. Without a space the whole line is the start and the end
    // stays open; the npos test is needed because npos + 1 wraps to 0 and would read the line
    // again as the end.
    const CopyIndex copy_index(bound(range.substr(0, space)), space == std::string_view::npos
                                                                  ? std::nullopt
                                                                  : bound(range.substr(space + 1)));
    auto [elements, resources] = DocumentCopyReader().read(document, copy_index);
    // Starts at index 1 and grows by each element's length, so every element is pasted where the
    // one before it ended.
    std::int64_t cursor = 1;
    for (const auto& element : elements) {
      (void)element->paste(cursor);
      cursor += element->length();
      // Footnote content is pasted from index 1 under a made-up footnote id, apart from the body's
      // cursor.
      for (auto* footnote : element->get_footnotes_post_requests()) {
        for (const auto& inner : *footnote) (void)inner->paste(1, "fn");
      }
    }
    const auto category = DocumentPasteWriter::_get_paste_location_category(
        document.contains("body") && document.at("body").is_object()
            ? document.at("body").get_object()
            : json::object{},
        copy_index.start_index);
    // Both steps run after the first round of pastes, so the last loop pastes the elements again
    // in the state these steps leave. The cursor no longer moves there: every element gets the
    // index reached at the end of the first round.
    DocumentPasteWriter::_prevent_first_paragraph_style_and_numbering(elements, category);
    DocumentPasteWriter::_prevent_last_ignored_paragraph_style_and_numbering(elements, category);
    for (const auto& element : elements) (void)element->paste(cursor);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
