/*
 * Describes the results of the document and comment routes for the schema, and hands out a type
 * reference for each. The descriptions nest: a comment summary holds thread counts and
 * contributors, who are listed by email and by name. Fields that mirror Google's answers mostly
 * default to null, while the fields of the copy result and the summary are required.
 */
#include "kivo_server_plugins/google_docs/responses.h"

#include <utility>

#include "kivo_server_plugins/google/response/pagination.h"

namespace kivo::google_docs::responses {

using kivo::handler::type_of;

namespace {
// Shared by both comment times. It is built during this file's static initialization, so
// Comment::describe must not run from another file's static initializer, which may come first.
const boost::json::object DATE_TIME{{"format", "date-time"}};
}  // namespace

// The ID alone is required. Google leaves unset fields out of its JSON, and the null defaults let
// such a partial document still fit the type.
void Document::describe(kivo::record::Binder<Document>& b) {
  using D = Document;
  b.name("DocsDocument").description("A Google Docs document.");
  b.field("document_id", &D::document_id).required().description("The document's ID");
  b.field("title", &D::title).default_value(nullptr).description("Its title");
  b.field("revision_id", &D::revision_id).default_value(nullptr).description("Its revision");
  b.field("suggestions_view_mode", &D::suggestions_view_mode)
      .default_value(nullptr)
      .description("How suggestions are shown in it");
  b.field("body", &D::body).default_value(nullptr).description("Its main body");
  b.field("document_style", &D::document_style).default_value(nullptr).description("Its style");
  b.field("named_styles", &D::named_styles).default_value(nullptr).description("Named styles");
  // Headers, footers, footnotes, lists and inline objects are maps because other parts of the
  // document refer to them by ID; a bulleted paragraph, for example, names its list by ID, and the
  // list's properties are looked up here.
  b.field("headers", &D::headers).default_value(nullptr).description("Headers by ID");
  b.field("footers", &D::footers).default_value(nullptr).description("Footers by ID");
  b.field("footnotes", &D::footnotes).default_value(nullptr).description("Footnotes by ID");
  b.field("lists", &D::lists).default_value(nullptr).description("Lists by ID");
  // Keyed by name and not by ID, since several ranges may share one name.
  b.field("named_ranges", &D::named_ranges).default_value(nullptr).description("Named ranges");
  b.field("inline_objects", &D::inline_objects)
      .default_value(nullptr)
      .description("Inline objects by ID");
  b.field("positioned_objects", &D::positioned_objects)
      .default_value(nullptr)
      .description("Positioned objects by ID");
  b.field("suggested_document_style_changes", &D::suggested_document_style_changes)
      .default_value(nullptr)
      .description("Suggested style changes by suggestion ID");
  b.field("suggested_named_styles_changes", &D::suggested_named_styles_changes)
      .default_value(nullptr)
      .description("Suggested named style changes by suggestion ID");
  // When Docs is asked for tab content, it puts the text here and leaves body and the other
  // top-level content fields empty, so a reader must be ready for either form.
  b.field("tabs", &D::tabs).default_value(nullptr).description("Its tabs");
}

void BatchUpdate::describe(kivo::record::Binder<BatchUpdate>& b) {
  b.name("DocsBatchUpdate").description("The outcome of a batch of document updates.");
  b.field("document_id", &BatchUpdate::document_id).required().description("The document's ID");
  // Replies pair with requests by position, so an empty one still holds its place: a text
  // insertion followed by a new named range gives {} and then the reply with the range's ID.
  b.field("replies", &BatchUpdate::replies)
      .default_value(nullptr)
      .description("One reply per request, in order");
  b.field("write_control", &BatchUpdate::write_control)
      .default_value(nullptr)
      .description("The revision the updates were applied to");
}

void CopiedContent::describe(kivo::record::Binder<CopiedContent>& b) {
  b.name("DocsCopiedContent").description("Where the copied content was pasted.");
  b.field("document_id", &CopiedContent::document_id).required().description("The destination");
  b.field("paste_start_index", &CopiedContent::paste_start_index)
      .required()
      .description("The first index of the pasted content");
  // The range is half-open, so the length is end minus start: 5 and 15 stand for ten index units.
  // Docs counts indexes in UTF-16 code units, so an emoji outside the basic plane takes two.
  b.field("paste_end_index", &CopiedContent::paste_end_index)
      .required()
      .description("The index after it");
}

void Comment::describe(kivo::record::Binder<Comment>& b) {
  using C = Comment;
  b.name("DocsComment").description("A comment on a document, as Drive has it.");
  b.field("id", &C::id).required().description("The comment's ID");
  b.field("kind", &C::kind).default_value(nullptr).description("drive#comment");
  // Null is a normal value here: Drive returns a deleted comment without its content.
  b.field("content", &C::content).default_value(nullptr).description("Its plain text");
  b.field("html_content", &C::html_content).default_value(nullptr).description("Its HTML");
  b.field("created_time", &C::created_time)
      .default_value(nullptr)
      .schema_extra(DATE_TIME)
      .description("When it was written");
  b.field("modified_time", &C::modified_time)
      .default_value(nullptr)
      .schema_extra(DATE_TIME)
      .description("When it or a reply last changed");
  b.field("resolved", &C::resolved).default_value(nullptr).description("Resolved by a reply");
  b.field("deleted", &C::deleted).default_value(nullptr).description("Deleted");
  // A comment on the document as a whole has no region, so both this and the quoted text may be
  // null.
  b.field("anchor", &C::anchor).default_value(nullptr).description("The region it is about");
  b.field("author", &C::author).default_value(nullptr).description("Its author");
  b.field("quoted_file_content", &C::quoted_file_content)
      .default_value(nullptr)
      .description("The text it is about");
  b.field("replies", &C::replies).default_value(nullptr).description("Its replies");
}

void CommentCounts::describe(kivo::record::Binder<CommentCounts>& b) {
  b.name("DocsCommentCounts").description("Comment threads counted.");
  // Both counts are required, so a document without comments has to be reported with zeros and not
  // with missing keys.
  b.field("resolved", &CommentCounts::resolved).required().description("Resolved threads");
  b.field("unresolved", &CommentCounts::unresolved).required().description("Open threads");
}

// The unit is threads, not messages. A thread with two participants counts once for each of them,
// so the sum over contributors can exceed the number of threads.
void EmailCount::describe(kivo::record::Binder<EmailCount>& b) {
  b.name("DocsContributorEmail").description("Threads a contributor took part in.");
  b.field("email", &EmailCount::email).required().description("The contributor's email");
  b.field("count", &EmailCount::count).required().description("Threads");
}

void NameCount::describe(kivo::record::Binder<NameCount>& b) {
  b.name("DocsContributorName").description("Threads a contributor took part in.");
  b.field("name", &NameCount::name).required().description("The contributor's name");
  b.field("count", &NameCount::count).required().description("Threads");
}

// Two views of the same threads, so their counts are not to be added together. Drive may withhold
// a user's email address, so the names can include people whom the emails lack.
void Contributors::describe(kivo::record::Binder<Contributors>& b) {
  b.name("DocsContributors").description("The contributors of the comment threads.");
  b.field("by_email", &Contributors::by_email).required().description("By email");
  b.field("by_name", &Contributors::by_name).required().description("By name");
}

void CommentSummary::describe(kivo::record::Binder<CommentSummary>& b) {
  b.name("DocsCommentSummary").description("A document's comment threads summarised.");
  b.field("all_comments", &CommentSummary::all_comments).required().description("All threads");
  // A part of all_comments, not an addition to it: with 10 threads of which 2 mention the caller,
  // the total stays 10.
  b.field("for_you_comments", &CommentSummary::for_you_comments)
      .required()
      .description("Threads mentioning the caller");
  b.field("summarized_contributors", &CommentSummary::summarized_contributors)
      .required()
      .description("Who took part");
}

kivo::handler::TypeRef document_result() { return type_of<Document>(); }
kivo::handler::TypeRef batch_update_result() { return type_of<BatchUpdate>(); }
kivo::handler::TypeRef copy_result() { return type_of<CopiedContent>(); }
// The order in the pair is part of the result's form: the page's comments first, then the
// pagination data.
kivo::handler::TypeRef comment_page_result() {
  return type_of<std::pair<std::vector<Comment>, kivo::google::response::PaginationMeta>>();
}
kivo::handler::TypeRef comment_summary_result() { return type_of<CommentSummary>(); }

}  // namespace kivo::google_docs::responses
