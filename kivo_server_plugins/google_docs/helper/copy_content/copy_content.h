#pragma once
// "Copy content helper functions for Google Docs."
// Copies [start_index, end_index) of a source document to an index of a destination document,
// which may be the same one.
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/requests/copy.h"

namespace kivo::google_docs::services {
class GoogleDocsDocumentsService;
}

namespace kivo::google_docs::copy_content {

// {"document_id", "paste_start_index", "paste_end_index"}. Reads the source (and the
// destination when it is another document), then writes one batchUpdate plus one per footnote.
// Value errors (400) for a bad range, an invalid paste location or a document member the copy
// needs, all before anything is written; Docs' errors pass unchanged.
boost::json::object copy_content(const requests::CopyRequest& request,
                                 services::GoogleDocsDocumentsService& service);

// The "body" of the document, or an empty record; one documents.get.
boost::json::object _get_paste_destination_document_body(
    const std::string& document_id, services::GoogleDocsDocumentsService& service);

}  // namespace kivo::google_docs::copy_content
