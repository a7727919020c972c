#include "kivo_server_plugins/google_docs/helper/copy_content/copy_content.h"

#include "kivo_server_plugins/google_docs/helper/copy_content/copy_reader.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/paste_writer.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/insert_page_break.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "kivo_server_plugins/google_docs/services/documents.h"

namespace kivo::google_docs::copy_content {

namespace json = boost::json;

namespace {

json::object fetch_document(const std::string& document_id,
                            services::GoogleDocsDocumentsService& service) {
  return service.get_document(json::object{{"documentId", document_id}});
}

std::unique_ptr<StructuralElement> ending_page_break() {
  std::vector<ParagraphElement> elements;
  elements.emplace_back(std::make_unique<InsertPageBreak>(),
                        std::make_unique<UpdateTextStyle>(
                            json::object{{"baselineOffset", "BASELINE_OFFSET_UNSPECIFIED"}}));
  return std::make_unique<Paragraph>(std::move(elements), json::object{});
}

}  // namespace

json::object _get_paste_destination_document_body(const std::string& document_id,
                                                  services::GoogleDocsDocumentsService& service) {
  return object_or_empty(fetch_document(document_id, service), "body", "document");
}

json::object copy_content(const requests::CopyRequest& request,
                          services::GoogleDocsDocumentsService& service) {
  DocumentPasteWriter writer(service);
  const DocumentCopyReader reader;
  const json::object document = fetch_document(request.source_document_id, service);
  const CopyIndex copy_index(request.start_index, request.end_index);
  auto [elements, resources] = reader.read(document, copy_index);
  if (request.add_ending_page_break.value_or(false)) elements.push_back(ending_page_break());

  json::object destination_body = object_or_empty(document, "body", "document");
  if (request.source_document_id != request.destination_document_id) {
    destination_body =
        _get_paste_destination_document_body(request.destination_document_id, service);
  }
  const auto [start, end] = writer.execute(request.destination_document_id, destination_body,
                                           request.destination_index, elements);
  json::object result;
  result["document_id"] = request.destination_document_id;
  result["paste_start_index"] = start;
  result["paste_end_index"] = end;
  return result;
}

}  // namespace kivo::google_docs::copy_content
