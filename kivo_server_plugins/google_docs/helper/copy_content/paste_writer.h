#pragma once
// "Class service for executing paste content operations in Google Docs."
// Lays structural elements out at an index of a destination document in one batchUpdate, then
// fills each footnote the batch created with one batchUpdate of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"

namespace kivo::google_docs::services {
class GoogleDocsDocumentsService;
}

namespace kivo::google_docs::copy_content {

// Where a footnote's content goes inside its segment.
inline constexpr std::int64_t PASTE_LOCATION_START_DOCUMENT_INDEX = 1;

// "Paste location category for the copy content request."
enum class PasteLocationCategory {
  INSIDE_PARAGRAPH,  // "inside_paragraph": inside an element, before its last index
  APPEND_PARAGRAPH,  // "append_paragraph": an element's last index, before its newline
  NEW_PARAGRAPH,     // "outside_paragraph": an element's end, the start of the next one
};
std::string_view to_string(PasteLocationCategory category);

// "Executes copy paste content operations in Google Docs."
class DocumentPasteWriter {
 public:
  struct ProcessResult {
    boost::json::object response;  // of the batchUpdate
    std::vector<StructuralElements*> footnotes_post_requests;
    std::int64_t start = 0;
    std::int64_t end = 0;  // the cursor after the last element
  };

  explicit DocumentPasteWriter(services::GoogleDocsDocumentsService& service) : service(service) {}

  // (paste start, paste end). std::invalid_argument "Invalid paste location: ..." before
  // anything is written; errors of the batch updates pass unchanged. The list is changed.
  std::pair<std::int64_t, std::int64_t> execute(const std::string& document_id,
                                                const boost::json::object& paste_document_body,
                                                std::int64_t paste_location,
                                                StructuralElements& batch_update_requests);

  ProcessResult _process_requests(const std::string& document_id,
                                  StructuralElements& batch_update_requests,
                                  std::int64_t paste_location,
                                  PasteLocationCategory paste_location_category,
                                  const SegmentId& segment_id = std::nullopt);
  static PasteLocationCategory _get_paste_location_category(
      const boost::json::object& paste_destination_body, std::int64_t paste_location);
  static std::pair<std::int64_t, std::int64_t> _get_start_and_end_index(
      const boost::json::object& item);
  static StructuralElements& _prevent_last_ignored_paragraph_style_and_numbering(
      StructuralElements& batch_update_requests, PasteLocationCategory paste_location_category);
  static StructuralElements& _prevent_first_paragraph_style_and_numbering(
      StructuralElements& batch_update_requests, PasteLocationCategory paste_location_category);
  // Pairs ids and contents by position, up to the shorter list; when the counts differ, fails
  // with both counts once the paired footnotes are written.
  void _post_process_footnote(const std::string& document_id,
                              const std::vector<std::string>& footnote_ids,
                              const std::vector<StructuralElements*>& footnotes_post_requests);
  // The "footnoteId" of each "createFootnote" reply, in reply order.
  static std::vector<std::string> _get_footnote_id_replies(const boost::json::array& replies);

  services::GoogleDocsDocumentsService& service;
};

}  // namespace kivo::google_docs::copy_content
