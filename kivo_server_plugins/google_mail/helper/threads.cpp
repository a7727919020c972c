/*
 * Builds Gmail's thread parameters from the requests and calls the thread service, with no error
 * wrapping of its own. Listing and reading name the mailbox as "me", Gmail's word for the
 * authenticated user. Reading also fills in defaults and can decode the message bodies in the
 * answer.
 */
#include "kivo_server_plugins/google_mail/helper/threads.h"

#include "kivo_server_plugins/google_mail/helper/common.h"
#include "kivo_server_plugins/google_mail/helper/params.h"

namespace kivo::google_mail::helper {

namespace json = boost::json;

json::object list_threads(const requests::ListThreadsRequest& request,
                          services::GoogleMailThreadsService& service) {
  return service.list_threads({{"userId", "me"},
                               {"includeSpamTrash", param(request.include_spam_trash)},
                               {"labelIds", param(request.label_ids)},
                               {"maxResults", param(request.max_results)},
                               {"pageToken", param(request.page_token)},
                               {"q", param(request.query)}});
}

json::object thread_details(const requests::GetThreadDetailsRequest& request,
                            services::GoogleMailThreadsService& service) {
  json::object params{{"userId", "me"}};
  // An empty ID is sent as null, not as "".
  params["id"] = request.thread_id.empty() ? json::value(nullptr) : json::value(request.thread_id);
  // Absent and empty formats both become "full", so the caller gets the bodies unless another
  // format is asked for.
  params["format"] = request.format && !request.format->empty() ? *request.format : "full";
  // param() alone would turn an empty list into []; the extra test makes it null, the same as an
  // absent list.
  params["metadataHeaders"] = request.metadata_headers && !request.metadata_headers->empty()
                                  ? param(request.metadata_headers)
                                  : json::value(nullptr);
  json::object answer = service.thread_details(params);
  if (request.decode.value_or(false) && !answer.empty()) return decode_email_body(answer);
  return answer;
}

json::object modify_thread(const requests::ModifyThreadLabelsRequest& request,
                           services::GoogleMailThreadsService& service) {
  // The thread ID travels apart from the label changes, and a list the request leaves out is sent
  // as null.
  return service.modify_thread(request.thread_id,
                               {{"addLabelIds", param(request.add_labels)},
                                {"removeLabelIds", param(request.remove_labels)}});
}

}  // namespace kivo::google_mail::helper
