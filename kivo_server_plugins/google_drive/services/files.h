#pragma once
// Drive v3 files: one method per Drive operation, Drive's answer unchanged. Parameter maps use
// Drive's names; "body" is the JSON request body; null entries are not sent.
#include <optional>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/services/base.h"

namespace kivo::google_drive::services {

class GoogleDriveFileService : public GoogleDriveServiceBase {
 public:
  explicit GoogleDriveFileService(const kivo::auth::AuthenticationScheme& credentials);
  virtual ~GoogleDriveFileService() = default;

  boost::json::object get_file(const boost::json::object& params);
  boost::json::object list_files(const boost::json::object& params);
  // Sends nothing until the first next().
  PageIterator list_files_iterate(const boost::json::object& params);
  // `media_body`: the uploaded content, when there is one.
  boost::json::object create_file(const boost::json::object& params,
                                  std::optional<google_api::MediaUpload> media_body = {});
  boost::json::object update_file(const boost::json::object& params,
                                  std::optional<google_api::MediaUpload> media_body = {});
  boost::json::object delete_file(const boost::json::object& params);  // {} on success
  boost::json::object copy_file(const boost::json::object& params);
};

}  // namespace kivo::google_drive::services
