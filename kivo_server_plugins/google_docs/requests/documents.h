/*
 * Plain data that carries a document request to the code serving it. Each struct pairs its members
 * with a static describe that binds them to JSON fields, so a new member needs an entry there as
 * well. Members that callers may omit are optionals; the others are marked required in describe.
 */
#pragma once
// Bodies of the Docs document routes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::google_docs::requests {

struct CreateDocumentRequest : kivo::handler::BaseRequestModel {
  std::string title;
  std::optional<std::string> folder_parent_id;

  static void describe(kivo::record::Binder<CreateDocumentRequest>& b);
};

struct GetDocumentRequest : kivo::handler::BaseRequestModel {
  std::string document_id;
  std::optional<std::string> suggestions_view_mode;

  static void describe(kivo::record::Binder<GetDocumentRequest>& b);
};

struct BatchUpdateDocumentRequest : kivo::handler::BaseRequestModel {
  std::string document_id;
  std::vector<boost::json::object> requests;  // Docs request objects, passed on as they are
  std::optional<boost::json::object> write_control;

  static void describe(kivo::record::Binder<BatchUpdateDocumentRequest>& b);
};

struct GetListDocumentsRequest : kivo::handler::BaseRequestModel {
  std::optional<std::string> query;
  // Without an initial value an omitted size stays absent and does not turn into 0.
  std::optional<std::int64_t> page_size;
  std::optional<std::string> page_token;
  std::optional<std::string> order_by;

  static void describe(kivo::record::Binder<GetListDocumentsRequest>& b);
};

struct UpdateDocumentMarkdownRequest : kivo::handler::BaseRequestModel {
  std::string document_id;
  // Measured in bytes, not characters, against the size limit: in UTF-8 an "é" counts as two.
  std::string markdown_content;

  static void describe(kivo::record::Binder<UpdateDocumentMarkdownRequest>& b);
};

}  // namespace kivo::google_docs::requests
