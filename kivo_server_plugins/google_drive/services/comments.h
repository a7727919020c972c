#pragma once
// Drive v3 comments and replies of a file: one page per call, or every page lazily.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/services/base.h"

namespace kivo::google_drive::services {

class GoogleDriveCommentsService : public GoogleDriveServiceBase {
 public:
  explicit GoogleDriveCommentsService(const kivo::auth::AuthenticationScheme& credentials);

  boost::json::object list_comments(const boost::json::object& params);
  // Sends nothing until the first next().
  PageIterator list_comments_iterate(const boost::json::object& params);
  boost::json::object list_replies(const boost::json::object& params);
};

}  // namespace kivo::google_drive::services
