#pragma once
// Base of the Drive service objects (files, downloads, comments, permissions): Drive v3.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google/services/base.h"
#include "platform/google_api/api_client.h"
#include "platform/google_api/methods.h"

namespace kivo::google_drive::services {

class GoogleDriveServiceBase : public kivo::google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view NAME = "drive";
  static constexpr std::string_view VERSION = "v3";

 protected:
  explicit GoogleDriveServiceBase(const kivo::auth::AuthenticationScheme& credentials);
};

// Whole answer pages of a list method, fetched one per next(): the first request on the first
// call (parameters less their nulls), then the same parameters with pageToken set to the
// previous page's nextPageToken. Ends at an empty page, a page without nextPageToken, or the
// first error (which next() throws).
class PageIterator {
 public:
  PageIterator(std::shared_ptr<google_api::ApiClient> client, const google_api::MethodSpec& method,
               boost::json::object params);

  std::optional<boost::json::object> next();

 private:
  std::shared_ptr<google_api::ApiClient> client_;
  const google_api::MethodSpec* method_;
  boost::json::object params_;
  std::optional<std::string> next_token_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace kivo::google_drive::services
