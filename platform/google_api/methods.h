/*
 * Holds compile-time descriptions of Google REST calls and declares the helpers that look them up
 * and expand their paths. A MethodSpec points to the ApiSpec it belongs to, so the URL of a plain
 * call is root_url, service_path and the expanded path in a row. The upload variant leaves
 * service_path out and hangs directly on root_url. path_parameters() tells which arguments a
 * template takes, and expand_path() puts their values in. The constants are immutable, so they can
 * be read from any thread and in any order.
 */
#pragma once
// The Google APIs and methods the plugins call: a table in the shape of Google's discovery
// documents (verb, path template, upload and download variants). A method's arguments fill
// its path parameters by name; every other argument but `body` goes into the query.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::google_api {

// Each non-empty root_url and service_path below ends in "/" and no method path starts with one,
// so plain joining gives exactly one slash: "drive/v3/" and "files" make "drive/v3/files". The
// members are views, here of string literals that live as long as the program; a spec built over a
// temporary string would be left dangling.
struct ApiSpec {
  std::string_view name;          // "drive"
  std::string_view version;       // "v3"
  std::string_view root_url;      // Google's host, "https://www.googleapis.com/"
  std::string_view service_path;  // "drive/v3/"
};

// The table fills this struct by position, so reordering members or inserting one in the middle
// would shift values in the entries below. Only the last two members have defaults and may be left
// out.
struct MethodSpec {
  // Points to one of the constants in apis. These are inline, so the program has a single object
  // for each API and its address is the same in every translation unit.
  const ApiSpec* api;
  // The prefix need not equal the API's name: the groups entry is "directory.groups.list" while
  // its ApiSpec is called "admin". Splitting an id therefore does not give the arguments for
  // find_api().
  std::string_view id;           // "drive.files.get"
  // Part of what tells methods apart, since several share a path: "files/{fileId}" is a read with
  // GET, a change with PATCH and a removal with DELETE.
  std::string_view http_method;  // "GET"
  // Relative to the API's service path. "{name}" takes one percent-encoded segment,
  // "{+name}" keeps "/" as it stands (reserved expansion).
  std::string_view path;
  // Relative to the API's root URL; empty when the method takes no media upload.
  std::string_view upload_path = {};
  bool media_download = false;  // answers the content itself with alt=media
};

namespace apis {
inline constexpr ApiSpec oauth2_v2{"oauth2", "v2", "https://www.googleapis.com/", "oauth2/v2/"};
inline constexpr ApiSpec drive_v3{"drive", "v3", "https://www.googleapis.com/", "drive/v3/"};
// The service path is empty, so the method paths carry the version themselves ("v1/documents"). A
// path written in Drive's style, without "v1/", would miss it.
inline constexpr ApiSpec docs_v1{"docs", "v1", "https://docs.googleapis.com/", ""};
inline constexpr ApiSpec gmail_v1{"gmail", "v1", "https://gmail.googleapis.com/", ""};
// The version is "directory_v1", not "v1", and find_api() has to be given it in that form. The
// service path spells it with slashes instead: "admin/directory/v1/" and "groups" make
// "admin/directory/v1/groups".
inline constexpr ApiSpec admin_directory_v1{"admin", "directory_v1",
                                            "https://admin.googleapis.com/", "admin/directory/v1/"};
}  // namespace apis

namespace methods {
// OAuth2 v2
inline constexpr MethodSpec oauth2_userinfo_get{&apis::oauth2_v2, "oauth2.userinfo.get", "GET",
                                                "userinfo"};

// Drive v3
inline constexpr MethodSpec drive_files_list{&apis::drive_v3, "drive.files.list", "GET", "files"};
// The empty braces stand for upload_path; they are needed to reach media_download, which comes
// after it.
inline constexpr MethodSpec drive_files_get{
    &apis::drive_v3, "drive.files.get", "GET", "files/{fileId}", {}, true};
// The upload path repeats "drive/v3/" because it is joined to the root URL alone. Joined to the
// service path, it would contain that part twice.
inline constexpr MethodSpec drive_files_create{&apis::drive_v3, "drive.files.create", "POST",
                                               "files", "upload/drive/v3/files"};
// Both templates name {fileId}, so the same argument fills whichever of the two is used. Renaming
// the placeholder in one would make the upload and the plain call need different arguments.
inline constexpr MethodSpec drive_files_update{&apis::drive_v3, "drive.files.update", "PATCH",
                                               "files/{fileId}", "upload/drive/v3/files/{fileId}"};
inline constexpr MethodSpec drive_files_copy{&apis::drive_v3, "drive.files.copy", "POST",
                                             "files/{fileId}/copy"};
inline constexpr MethodSpec drive_files_delete{&apis::drive_v3, "drive.files.delete", "DELETE",
                                               "files/{fileId}"};
inline constexpr MethodSpec drive_files_export{
    &apis::drive_v3, "drive.files.export", "GET", "files/{fileId}/export", {}, true};
// Unlike drive_files_get and drive_files_export, this is a POST and leaves media_download false,
// so its answer is not treated as the content itself, whatever the id suggests.
inline constexpr MethodSpec drive_files_download{&apis::drive_v3, "drive.files.download", "POST",
                                                 "files/{fileId}/download"};
// Two placeholders: fileId "a" and revisionId "7" give "files/a/revisions/7". Both are required,
// because expand_path() throws for a missing or empty one.
inline constexpr MethodSpec drive_revisions_get{&apis::drive_v3,
                                                "drive.revisions.get",
                                                "GET",
                                                "files/{fileId}/revisions/{revisionId}",
                                                {},
                                                true};
inline constexpr MethodSpec drive_permissions_create{&apis::drive_v3, "drive.permissions.create",
                                                     "POST", "files/{fileId}/permissions"};
inline constexpr MethodSpec drive_permissions_list{&apis::drive_v3, "drive.permissions.list", "GET",
                                                   "files/{fileId}/permissions"};
// Reading, updating and deleting a permission share this template and differ in the verb, while
// listing and creating stop at "permissions" and take no permissionId.
inline constexpr MethodSpec drive_permissions_get{&apis::drive_v3, "drive.permissions.get", "GET",
                                                  "files/{fileId}/permissions/{permissionId}"};
inline constexpr MethodSpec drive_permissions_update{&apis::drive_v3, "drive.permissions.update",
                                                     "PATCH",
                                                     "files/{fileId}/permissions/{permissionId}"};
inline constexpr MethodSpec drive_permissions_delete{&apis::drive_v3, "drive.permissions.delete",
                                                     "DELETE",
                                                     "files/{fileId}/permissions/{permissionId}"};
inline constexpr MethodSpec drive_comments_list{&apis::drive_v3, "drive.comments.list", "GET",
                                                "files/{fileId}/comments"};
inline constexpr MethodSpec drive_replies_list{&apis::drive_v3, "drive.replies.list", "GET",
                                               "files/{fileId}/comments/{commentId}/replies"};
// {name} is the plain form, which takes a single segment: a "/" inside the value is
// percent-encoded rather than starting a new path level.
inline constexpr MethodSpec drive_operations_get{&apis::drive_v3, "drive.operations.get", "GET",
                                                 "operations/{name}"};

// Docs v1
inline constexpr MethodSpec docs_documents_create{&apis::docs_v1, "docs.documents.create", "POST",
                                                  "v1/documents"};
inline constexpr MethodSpec docs_documents_get{&apis::docs_v1, "docs.documents.get", "GET",
                                               "v1/documents/{documentId}"};
// ":batchUpdate" is literal text in the same segment as the placeholder, so documentId "abc" gives
// "v1/documents/abc:batchUpdate". Code that splits templates at "/" must not assume that a
// placeholder fills its whole segment.
inline constexpr MethodSpec docs_documents_batch_update{
    &apis::docs_v1, "docs.documents.batchUpdate", "POST", "v1/documents/{documentId}:batchUpdate"};

// Gmail v1
inline constexpr MethodSpec gmail_users_get_profile{&apis::gmail_v1, "gmail.users.getProfile",
                                                    "GET", "gmail/v1/users/{userId}/profile"};
inline constexpr MethodSpec gmail_messages_list{&apis::gmail_v1, "gmail.users.messages.list", "GET",
                                                "gmail/v1/users/{userId}/messages"};
// {id} is the message here. In the draft, label and thread entries the same name stands for the
// draft, label or thread, so an `id` argument has meaning only together with its method.
inline constexpr MethodSpec gmail_messages_get{&apis::gmail_v1, "gmail.users.messages.get", "GET",
                                               "gmail/v1/users/{userId}/messages/{id}"};
// The final "send" is a literal segment and not a message id. The upload template is the plain one
// with "upload/" in front, as in the other Gmail entries that have one.
inline constexpr MethodSpec gmail_messages_send{&apis::gmail_v1, "gmail.users.messages.send",
                                                "POST", "gmail/v1/users/{userId}/messages/send",
                                                "upload/gmail/v1/users/{userId}/messages/send"};
inline constexpr MethodSpec gmail_messages_modify{&apis::gmail_v1, "gmail.users.messages.modify",
                                                  "POST",
                                                  "gmail/v1/users/{userId}/messages/{id}/modify"};
inline constexpr MethodSpec gmail_messages_trash{&apis::gmail_v1, "gmail.users.messages.trash",
                                                 "POST",
                                                 "gmail/v1/users/{userId}/messages/{id}/trash"};
inline constexpr MethodSpec gmail_messages_untrash{&apis::gmail_v1, "gmail.users.messages.untrash",
                                                   "POST",
                                                   "gmail/v1/users/{userId}/messages/{id}/untrash"};
// Shares its path with gmail_messages_get, so only the verb separates reading a message from
// deleting it; gmail_messages_trash has a path of its own.
inline constexpr MethodSpec gmail_messages_delete{&apis::gmail_v1, "gmail.users.messages.delete",
                                                  "DELETE",
                                                  "gmail/v1/users/{userId}/messages/{id}"};
// The message moves to {messageId} because {id} names the attachment. Passing the message's id as
// `id`, as for gmail_messages_get, would fill the wrong segment.
inline constexpr MethodSpec gmail_attachments_get{
    &apis::gmail_v1, "gmail.users.messages.attachments.get", "GET",
    "gmail/v1/users/{userId}/messages/{messageId}/attachments/{id}"};
inline constexpr MethodSpec gmail_drafts_create{&apis::gmail_v1, "gmail.users.drafts.create",
                                                "POST", "gmail/v1/users/{userId}/drafts",
                                                "upload/gmail/v1/users/{userId}/drafts"};
inline constexpr MethodSpec gmail_drafts_get{&apis::gmail_v1, "gmail.users.drafts.get", "GET",
                                             "gmail/v1/users/{userId}/drafts/{id}"};
inline constexpr MethodSpec gmail_drafts_list{&apis::gmail_v1, "gmail.users.drafts.list", "GET",
                                              "gmail/v1/users/{userId}/drafts"};
// There is no {id} in either template, so the URL does not name the draft. An `id` argument would
// end up in the query; anything else has to travel in `body`.
inline constexpr MethodSpec gmail_drafts_send{&apis::gmail_v1, "gmail.users.drafts.send", "POST",
                                              "gmail/v1/users/{userId}/drafts/send",
                                              "upload/gmail/v1/users/{userId}/drafts/send"};
// A PUT, which by HTTP's meaning replaces the whole resource, whereas drive_files_update is a
// PATCH that changes only what is sent.
inline constexpr MethodSpec gmail_drafts_update{&apis::gmail_v1, "gmail.users.drafts.update", "PUT",
                                                "gmail/v1/users/{userId}/drafts/{id}",
                                                "upload/gmail/v1/users/{userId}/drafts/{id}"};
inline constexpr MethodSpec gmail_labels_create{&apis::gmail_v1, "gmail.users.labels.create",
                                                "POST", "gmail/v1/users/{userId}/labels"};
inline constexpr MethodSpec gmail_labels_delete{&apis::gmail_v1, "gmail.users.labels.delete",
                                                "DELETE", "gmail/v1/users/{userId}/labels/{id}"};
inline constexpr MethodSpec gmail_labels_get{&apis::gmail_v1, "gmail.users.labels.get", "GET",
                                             "gmail/v1/users/{userId}/labels/{id}"};
inline constexpr MethodSpec gmail_labels_list{&apis::gmail_v1, "gmail.users.labels.list", "GET",
                                              "gmail/v1/users/{userId}/labels"};
inline constexpr MethodSpec gmail_labels_update{&apis::gmail_v1, "gmail.users.labels.update", "PUT",
                                                "gmail/v1/users/{userId}/labels/{id}"};
inline constexpr MethodSpec gmail_threads_get{&apis::gmail_v1, "gmail.users.threads.get", "GET",
                                              "gmail/v1/users/{userId}/threads/{id}"};
inline constexpr MethodSpec gmail_threads_list{&apis::gmail_v1, "gmail.users.threads.list", "GET",
                                               "gmail/v1/users/{userId}/threads"};
inline constexpr MethodSpec gmail_threads_modify{&apis::gmail_v1, "gmail.users.threads.modify",
                                                 "POST",
                                                 "gmail/v1/users/{userId}/threads/{id}/modify"};
inline constexpr MethodSpec gmail_settings_get_vacation{
    &apis::gmail_v1, "gmail.users.settings.getVacation", "GET",
    "gmail/v1/users/{userId}/settings/vacation"};
// Same path as gmail_settings_get_vacation; the settings are a single resource of the user, so
// there is no id to pass.
inline constexpr MethodSpec gmail_settings_update_vacation{
    &apis::gmail_v1, "gmail.users.settings.updateVacation", "PUT",
    "gmail/v1/users/{userId}/settings/vacation"};
inline constexpr MethodSpec gmail_send_as_list{&apis::gmail_v1, "gmail.users.settings.sendAs.list",
                                               "GET", "gmail/v1/users/{userId}/settings/sendAs"};

// Admin Directory v1
inline constexpr MethodSpec admin_groups_list{&apis::admin_directory_v1, "directory.groups.list",
                                              "GET", "groups"};
}  // namespace methods

// Every method above.
std::span<const MethodSpec* const> all_methods();
// The API of `name` and `version` ("drive", "v3"); null when unknown.
const ApiSpec* find_api(std::string_view name, std::string_view version);

// Names of the "{name}" / "{+name}" parameters of a path template, in order; throws
// std::invalid_argument for an unbalanced or empty placeholder.
std::vector<std::string> path_parameters(std::string_view path_template);
// The template with its parameters filled from `values`; throws std::invalid_argument when one
// is missing or empty, kivo_core::PathSegmentException (422) when one is (or, for {+name}, holds) a
// "." or ".." segment.
std::string expand_path(std::string_view path_template,
                        const std::map<std::string, std::string, std::less<>>& values);

}  // namespace kivo::google_api
