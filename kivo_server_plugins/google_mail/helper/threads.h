/*
 * Declares the operations that list, read and relabel threads, each taking a request model and the
 * service that performs the call.
 */
#pragma once
// The thread operations; Gmail's errors pass through.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_mail/requests/threads.h"
#include "kivo_server_plugins/google_mail/services/threads.h"

namespace kivo::google_mail::helper {

boost::json::object list_threads(const requests::ListThreadsRequest& request,
                                 services::GoogleMailThreadsService& service);
// May return a decoded form of the answer, when the request's decode flag is true and the answer
// is not empty.
boost::json::object thread_details(const requests::GetThreadDetailsRequest& request,
                                   services::GoogleMailThreadsService& service);
boost::json::object modify_thread(const requests::ModifyThreadLabelsRequest& request,
                                  services::GoogleMailThreadsService& service);

}  // namespace kivo::google_mail::helper
