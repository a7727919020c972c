#pragma once
// The Docs routes' answers (member names in snake_case): Docs' own Document and batch-update
// resources and Drive's Comment resource after their published descriptions (nested resources
// the routes do not look into stay objects), and the routes' own copy and comment summaries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/types.h"
#include "platform/record/record.h"

namespace kivo::google_docs::responses {

struct Document {
  std::string document_id;
  std::optional<std::string> title;
  std::optional<std::string> revision_id;
  std::optional<std::string> suggestions_view_mode;
  std::optional<boost::json::object> body;
  std::optional<boost::json::object> document_style;
  std::optional<boost::json::object> named_styles;
  std::optional<boost::json::object> headers;
  std::optional<boost::json::object> footers;
  std::optional<boost::json::object> footnotes;
  std::optional<boost::json::object> lists;
  std::optional<boost::json::object> named_ranges;
  std::optional<boost::json::object> inline_objects;
  std::optional<boost::json::object> positioned_objects;
  std::optional<boost::json::object> suggested_document_style_changes;
  std::optional<boost::json::object> suggested_named_styles_changes;
  std::optional<std::vector<boost::json::object>> tabs;
  static void describe(kivo::record::Binder<Document>& b);
};

struct BatchUpdate {
  std::string document_id;
  std::optional<std::vector<boost::json::object>> replies;
  std::optional<boost::json::object> write_control;
  static void describe(kivo::record::Binder<BatchUpdate>& b);
};

struct CopiedContent {
  std::string document_id;
  std::int64_t paste_start_index = 0;
  std::int64_t paste_end_index = 0;
  static void describe(kivo::record::Binder<CopiedContent>& b);
};

struct Comment {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> content;
  std::optional<std::string> html_content;
  std::optional<std::string> created_time;
  std::optional<std::string> modified_time;
  std::optional<bool> resolved;
  std::optional<bool> deleted;
  std::optional<std::string> anchor;
  std::optional<boost::json::object> author;
  std::optional<boost::json::object> quoted_file_content;
  std::optional<std::vector<boost::json::object>> replies;
  static void describe(kivo::record::Binder<Comment>& b);
};

struct CommentCounts {
  std::int64_t resolved = 0;
  std::int64_t unresolved = 0;
  static void describe(kivo::record::Binder<CommentCounts>& b);
};

struct EmailCount {
  std::string email;
  std::int64_t count = 0;
  static void describe(kivo::record::Binder<EmailCount>& b);
};

struct NameCount {
  std::string name;
  std::int64_t count = 0;
  static void describe(kivo::record::Binder<NameCount>& b);
};

struct Contributors {
  std::vector<EmailCount> by_email;
  std::vector<NameCount> by_name;
  static void describe(kivo::record::Binder<Contributors>& b);
};

struct CommentSummary {
  CommentCounts all_comments;
  CommentCounts for_you_comments;
  Contributors summarized_contributors;
  static void describe(kivo::record::Binder<CommentSummary>& b);
};

// The declared results of the routes.
kivo::handler::TypeRef document_result();
kivo::handler::TypeRef batch_update_result();
kivo::handler::TypeRef copy_result();
kivo::handler::TypeRef comment_page_result();
kivo::handler::TypeRef comment_summary_result();

}  // namespace kivo::google_docs::responses
