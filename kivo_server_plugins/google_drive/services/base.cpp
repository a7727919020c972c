/*
 * Fixes the API name and version for the Drive services and steps through the pages of a list
 * call. PageIterator keeps its parameters between calls: nulls are dropped once, then only
 * pageToken changes. Once done_ is set, next() answers with nothing and sends no request.
 */
#include "kivo_server_plugins/google_drive/services/base.h"

#include <utility>

namespace kivo::google_drive::services {

GoogleDriveServiceBase::GoogleDriveServiceBase(const kivo::auth::AuthenticationScheme& credentials)
    : GoogleServiceBase(credentials, NAME, VERSION) {}

// Stores the address of method, so the spec must outlive the iterator.
PageIterator::PageIterator(std::shared_ptr<google_api::ApiClient> client,
                           const google_api::MethodSpec& method, boost::json::object params)
    : client_(std::move(client)), method_(&method), params_(std::move(params)) {}

std::optional<boost::json::object> PageIterator::next() {
  if (done_) return std::nullopt;
  if (!started_) {
    started_ = true;
    boost::json::object filtered;
    for (const auto& [key, value] : params_)
      if (!value.is_null()) filtered.emplace(key, value);
    params_ = std::move(filtered);
  } else {
    if (!next_token_ || next_token_->empty()) {
      done_ = true;
      return std::nullopt;
    }
    params_["pageToken"] = *next_token_;
  }
  boost::json::object page;
  try {
    page = client_->execute(*method_, params_);
  } catch (...) {
    done_ = true;
    throw;
  }
  if (page.empty()) {
    done_ = true;
    return std::nullopt;
  }
  // Cleared first, so that a page without a string nextPageToken cannot reuse the previous token
  // and request the same page again.
  next_token_.reset();
  if (const auto* token = page.if_contains("nextPageToken"); token && token->is_string())
    next_token_ = std::string(token->get_string());
  return page;
}

}  // namespace kivo::google_drive::services
