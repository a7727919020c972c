#include "kivo_server_plugins/google_mail/services/threads.h"

namespace kivo::google_mail::services {

namespace json = boost::json;
namespace m = google_api::methods;

GoogleMailThreadsService::GoogleMailThreadsService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleMailServiceBase(credentials) {}

json::object GoogleMailThreadsService::list_threads(const json::object& params) const {
  return service->execute(m::gmail_threads_list, filter_none_params(params));
}

json::object GoogleMailThreadsService::thread_details(const json::object& params) const {
  return service->execute(m::gmail_threads_get, filter_none_params(params));
}

json::object GoogleMailThreadsService::modify_thread(const std::string& thread_id,
                                                     const json::object& params) const {
  return call(m::gmail_threads_modify, {{"id", thread_id}, {"body", params}});
}

}  // namespace kivo::google_mail::services
