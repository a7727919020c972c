/*
 * Describes the copy request: both document IDs and the paste position must be given, while each
 * end of the source range may be left out.
 */
#include "kivo_server_plugins/google_docs/requests/copy.h"

namespace kivo::google_docs::requests {

void CopyRequest::describe(kivo::record::Binder<CopyRequest>& b) {
  b.name("CopyRequest").description("Batch content document request model.");
  b.field("source_document_id", &CopyRequest::source_document_id)
      .required()
      .description("ID of the source document for copying content");
  // The member is an optional, so a missing start stays distinct from an explicit 0.
  b.field("start_index", &CopyRequest::start_index)
      .description("Start index of the content to copy");
  b.field("end_index", &CopyRequest::end_index).description("End index of the content to copy");
  b.field("destination_document_id", &CopyRequest::destination_document_id)
      .required()
      .description("ID of the destination document for pasting content");
  // The member's initial 0 is no default for callers, who must send the index.
  b.field("destination_index", &CopyRequest::destination_index)
      .required()
      .description("Index in the destination document to paste the content");
  // Keep this default equal to the member's initial value in the header.
  b.field("add_ending_page_break", &CopyRequest::add_ending_page_break)
      .default_value(false)
      .description("Whether to add a page break at the end of the pasted content");
}

}  // namespace kivo::google_docs::requests
