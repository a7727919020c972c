#pragma once
// One page of a document's comments through Drive.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/requests/comments.h"

namespace kivo::google_drive::services {
class GoogleDriveCommentsService;
}

namespace kivo::google_docs::helper {

// comments.list with fileId, the page size, token, includeDeleted and startModifiedTime when
// given, and fields "*" (replies come with their comments). Drive's CommentList as it is.
boost::json::object list_comment(const requests::ListCommentsRequest& request,
                                 google_drive::services::GoogleDriveCommentsService& service);

}  // namespace kivo::google_docs::helper
