#pragma once
// The summary of a document's comment threads: resolved and open, those that mention the
// requester, and in how many threads each contributor wrote.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/requests/comments.h"

namespace kivo::google::services {
class GoogleUserInfoService;
}
namespace kivo::google_drive::services {
class GoogleDriveCommentsService;
class GoogleDriveFileService;
}  // namespace kivo::google_drive::services

namespace kivo::google_docs::helper {

// {"all_comments": {"resolved", "unresolved"}, "for_you_comments": {...},
//  "summarized_contributors": {"by_email": [{"email", "count"}], "by_name": [{"name", "count"}]}}
// over every page of comments (100 a page, fields "*"). A thread is a comment with its replies;
// a person counts once per thread; contributors appear in the order they were first seen.
// A value error (400) for a file that is not a Google Doc or Word file, before anything else
// is read; a KivoException 502 for a comment or reply without an author or display name.
boost::json::object summarize_comment(const requests::SummarizeCommentsRequest& request,
                                      google_drive::services::GoogleDriveCommentsService& comments,
                                      google_drive::services::GoogleDriveFileService& files,
                                      kivo::google::services::GoogleUserInfoService& user_info);

// files.get of the id; the value error unless its mimeType is an accepted one.
void _prevent_from_accessing_not_google_docs_file(
    const std::string& file_id, google_drive::services::GoogleDriveFileService& files);
// The "email" of the account's user information; nothing when it has none.
std::optional<std::string> _get_requester_email(
    kivo::google::services::GoogleUserInfoService& user_info);
// "@" + email occurs in the content (case-sensitive, no word boundary); false without an email.
bool _is_mentioned_email_inside_the_comment_content(const std::optional<std::string>& email,
                                                    std::string_view comment_content);

}  // namespace kivo::google_docs::helper
