/*
 * Describes the thread request bodies for listing, reading and relabelling. They mirror the
 * message models field by field where the routes overlap, but the thread is addressed by thread_id
 * and the set of formats is smaller. The drafts header is included for format_choices alone.
 */
#include "kivo_server_plugins/google_mail/requests/threads.h"

#include "kivo_server_plugins/google_mail/requests/drafts.h"

namespace kivo::google_mail::requests {

namespace rec = kivo::record;
using kivo::handler::BaseRequestModel;

// Just include_spam_trash has a declared default. The filter, limit and token fields stay unset
// when omitted, which keeps "not given" apart from an empty string or zero.
void ListThreadsRequest::describe(rec::Binder<ListThreadsRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("ListThreadsRequest")
      .description("List Threads request model.");
  b.field("include_spam_trash", &ListThreadsRequest::include_spam_trash)
      .default_value(false)
      .description("Include threads in spam and trash.");
  b.field("label_ids", &ListThreadsRequest::label_ids)
      .description("Only return threads with these label IDs.");
  b.field("max_results", &ListThreadsRequest::max_results)
      .description("Maximum number of threads to return.");
  // Paging works by passing back the token of the previous answer, so it should be combined with
  // the same filters as that earlier request.
  b.field("page_token", &ListThreadsRequest::page_token)
      .description("Page token to retrieve the next page of results.");
  b.field("query", &ListThreadsRequest::query)
      .description(
          "Only return threads matching the specified query.             For more information, "
          "see the Gmail API documentation.");
}

void GetThreadDetailsRequest::describe(rec::Binder<GetThreadDetailsRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("GetThreadDetailsRequest")
      .description("Get Thread Details request model.");
  b.field("thread_id", &GetThreadDetailsRequest::thread_id)
      .description("ID of the thread to retrieve.");
  // "raw" is left out because Gmail does not offer it for threads. A request with "raw" therefore
  // falls outside the literals here, though the message and draft models accept it.
  b.field("format", &GetThreadDetailsRequest::format)
      .type(format_choices({"full", "metadata", "minimal"}))
      .default_value("full")
      .description("Format of the thread. Can be 'full', 'metadata', or 'minimal'.");
  // Applies to the "metadata" format, where it limits which headers come back.
  b.field("metadata_headers", &GetThreadDetailsRequest::metadata_headers)
      .description("List of headers to return in the metadata format.");
  b.field("decode", &GetThreadDetailsRequest::decode)
      .default_value(false)
      .description(
          "Decode the thread body.             If set to True, the thread body will be decoded "
          "from base64url encoding,                 you will get the thread body as a string.");
}

// The labels apply to the thread as a whole, so one request covers its messages together. Both
// lists are optional and independent of each other.
void ModifyThreadLabelsRequest::describe(rec::Binder<ModifyThreadLabelsRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("ModifyThreadLabelsRequest")
      .description("Modify Thread Labels request model.");
  b.field("thread_id", &ModifyThreadLabelsRequest::thread_id)
      .description("ID of the thread to modify.");
  b.field("add_labels", &ModifyThreadLabelsRequest::add_labels)
      .description("List of labels to add to the thread.");
  b.field("remove_labels", &ModifyThreadLabelsRequest::remove_labels)
      .description("List of labels to remove from the thread.");
}

}  // namespace kivo::google_mail::requests
