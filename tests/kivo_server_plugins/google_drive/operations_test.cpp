// Drive file operations against a fake Drive: the parameters and bodies each operation sends
// (checked against Drive's published description), uploads, paging and the permission rule.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kivo_server_plugins/google_drive/helper/copy_file.h"
#include "kivo_server_plugins/google_drive/helper/create_file.h"
#include "kivo_server_plugins/google_drive/helper/delete_file.h"
#include "kivo_server_plugins/google_drive/helper/get_file.h"
#include "kivo_server_plugins/google_drive/helper/permissions.h"
#include "kivo_server_plugins/google_drive/helper/search_file.h"
#include "kivo_server_plugins/google_drive/helper/update_file.h"
#include "kivo_server_plugins/google_drive/services/comments.h"
#include "platform/google_api/error.h"
#include "platform/record/record.h"
#include "tests/kivo_server_plugins/google_drive/drive_fixture.h"
#include "tests/support/command_output.h"

namespace kivo::google_drive::testing {
namespace {

namespace rec = kivo::record;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Query = std::vector<std::pair<std::string, std::string>>;

// Requests are built through record validation rather than by filling in the struct, so defaults,
// explicit nulls and type checks apply just as validation gives them. A missing page_size becomes
// 100, for instance, while a null one stays unset.
template <class T>
T parse(std::string_view text) {
  return rec::validate<T>(json::parse(text));
}

class OperationsTest : public DriveTest {};

// The parts of a multipart body as Python's e-mail package reads them: [[content type, payload]].
json::value python_parts(const RecordedRequest& r) {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("kivo-related-body-" + std::to_string(::getpid()) + ".eml");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file. The Content-Type header has to come first because it carries the
  // boundary that separates the parts; the blank line ends the headers.
  std::ofstream(path, std::ios::binary)
      << "Content-Type: " << r.header("Content-Type").value_or("") << "\r\n\r\n"
      << r.body;
  // Each part becomes a pair of its content type and its payload. decode=True undoes any transfer
  // encoding and yields bytes, and the second decode reads them as UTF-8, so this helper suits
  // parts that hold text.
  const std::string command =
      "/usr/bin/python3 -c \"import sys,json,email,email.policy\n"
      "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=email.policy.default)\n"
      "print(json.dumps([[p.get_content_type(),p.get_payload(decode=True).decode()]"
      " for p in m.iter_parts()]))\" " +
      path.string();
  const std::string out = kivo::test_support::command_output(command);
  std::filesystem::remove(path);
  return json::parse(out);
}

// Three kinds of empty value are told apart: a missing field takes its default, an explicit null
// is left out of the query, and false or an empty string is sent as given.
TEST_F(OperationsTest, ReadsSendDefaultsAndFalseButNeverNull) {
  answer("GET", "/drive/v3/files", json::parse(R"({"files": [], "nextPageToken": "n"})"));
  answer("GET", "/drive/v3/files/{id}", json::parse(R"({"id": "f1"})"));
  const auto c = credentials();
  services::GoogleDriveFileService service(c);

  const auto page = helper::search_files(parse<requests::SearchFileRequest>("{}"), service);
  EXPECT_EQ(page.at("nextPageToken"), "n");
  // The null page_size switches off the default of 100, so the second list request has no
  // pageSize, while the empty query still goes out as an empty q.
  helper::search_files(parse<requests::SearchFileRequest>(R"({"query": "",
      "include_items_from_all_drives": false, "corpora": "allDrives", "page_size": null})"),
                       service);
  helper::get_file(parse<requests::GetFileRequest>(R"({"id": "f1", "supports_all_drives": false})"),
                   service);

  const auto lists = requests_to("/drive/v3/files");
  ASSERT_EQ(lists.size(), 2u);
  // The query is compared as an ordered list of pairs, so an extra parameter or a changed order
  // fails as well as a wrong value. The fields parameter comes last.
  EXPECT_EQ(query_of(lists[0]), (Query{{"pageSize", "100"}, {"fields", "*"}}));
  EXPECT_EQ(query_of(lists[1]), (Query{{"q", ""},
                                       {"corpora", "allDrives"},
                                       {"includeItemsFromAllDrives", "false"},
                                       {"fields", "*"}}));
  // at(0) throws when no such request was recorded, which fails the test instead of reading past
  // the end of the vector.
  EXPECT_EQ(query_of(requests_to("/drive/v3/files/f1").at(0)),
            (Query{{"supportsAllDrives", "false"}, {"fields", "*"}}));
}

// For a copy, name and parent go in the JSON body and the flags go in the query. With no metadata
// to send the body is empty text, not an empty JSON object.
TEST_F(OperationsTest, CopyBodyOnlyWithNonEmptyMetadataAndDeleteWithoutFields) {
  answer("POST", "/drive/v3/files/{id}/copy", json::parse(R"({"id": "copy"})"));
  answer("DELETE", "/drive/v3/files/{id}", json::object{});
  const auto c = credentials();
  services::GoogleDriveFileService service(c);
  helper::copy_file(parse<requests::CopyFileRequest>(R"({"id": "a"})"), service);
  // The empty name is dropped, so the copy keeps whatever name Drive gives it, and the single
  // parent_folder_id turns into the one-element list parents.
  helper::copy_file(parse<requests::CopyFileRequest>(R"({"id": "b", "name": "",
      "parent_folder_id": "p", "keep_revision_forever": false})"),
                    service);
  EXPECT_EQ(helper::delete_file(parse<requests::DeleteFileRequest>(R"({"id": "c"})"), service),
            json::object{});

  const auto first = requests_to("/drive/v3/files/a/copy").at(0);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(query_of(first), (Query{{"fields", "*"}}));
  const auto second = requests_to("/drive/v3/files/b/copy").at(0);
  EXPECT_EQ(json::parse(second.body), json::parse(R"({"parents": ["p"]})"));
  EXPECT_EQ(query_of(second), (Query{{"keepRevisionForever", "false"}, {"fields", "*"}}));
  // Delete sends no parameters at all, not even the fields=* that the reads and the copies carry.
  EXPECT_THAT(query_of(requests_to("/drive/v3/files/c").at(0)), IsEmpty());
}

// Content goes to the paths under /upload and metadata alone goes to the plain file paths. The
// test makes six calls, three of each kind, and then tells them apart by path and by order of
// arrival.
TEST_F(OperationsTest, UploadsAndMetadataWrites) {
  fake_.serve_uploads("POST", "/upload/drive/v3/files");
  fake_.serve_uploads("PATCH", "/upload/drive/v3/files/{id}");
  answer("POST", "/drive/v3/files", json::parse(R"({"id": "folder"})"));
  answer("PATCH", "/drive/v3/files/{id}", json::parse(R"({"id": "f"})"));
  const auto c = credentials();
  services::GoogleDriveFileService service(c);
  const auto upload = [](std::string name, std::string content, std::string type) {
    return web::UploadedFile::from_memory("file", std::move(name), std::move(content),
                                          {{"content-type", std::move(type)}});
  };

  // attach puts a value for the file into the JSON object, and the same context must be passed to
  // validate so that this value leads back to the upload. Each request therefore has a context of
  // its own.
  rec::Context ctx;
  const auto create = rec::validate<requests::CreateFileRequest>(
      json::object{{"file", ctx.attach(upload("report 1.pdf", "%PDF-1.4", "application/pdf"))},
                   {"parent_folder_id", "p1"},
                   {"description", ""}},
      ctx);
  helper::create_file(create, service);
  rec::Context ctx2;
  // The request field is spelled resumeable, while the upload type sent to Drive is resumable.
  // Correcting the spelling on one side would break callers that send the field.
  const auto resumable = rec::validate<requests::CreateFileRequest>(
      json::object{{"file", ctx2.attach(upload("a.txt", "abc", "text/plain"))},
                   {"resumeable", true}},
      ctx2);
  helper::create_file(resumable, service);

  // Filled in directly, without validation, with just the id and the content set. No name is
  // derived from x.docx here, so there is no metadata and the upload type is media.
  requests::UpdateFileRequest content_only;  // the Docs plugin's case
  content_only.id = "doc1";
  content_only.file = kivo::handler::InputFile(upload("x.docx", "PK..", "application/docx"));
  helper::update_file(content_only, service);
  // An update without content takes the plain PATCH path, with the id in the path and the name in
  // the body.
  helper::update_file(parse<requests::UpdateFileRequest>(R"({"id": "f2", "name": "new"})"),
                      service);
  helper::create_folder(
      parse<requests::CreateFolderRequest>(R"({"name": "F", "description": "d"})"), service);
  // add_parents is a query parameter of the update and not metadata, so this call has nothing to
  // put in its body.
  helper::update_folder(parse<requests::UpdateFolderRequest>(R"({"id": "f3", "add_parents": "x"})"),
                        service);

  // Uploads are listed in the order they were made: the multipart create, the resumable create,
  // then the content-only update. The size is asserted because the indexes below depend on it.
  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].upload_type, "multipart");
  // The name comes from the uploaded file, since the request gave none, and the empty description
  // is left out.
  EXPECT_EQ(json::value(uploads[0].metadata), json::parse(R"({"name": "report 1.pdf",
      "parents": ["p1"]})"));
  EXPECT_EQ(uploads[0].media_type, "application/pdf");
  EXPECT_EQ(uploads[0].content, "%PDF-1.4");
  EXPECT_EQ(uploads[1].upload_type, "resumable");
  EXPECT_EQ(uploads[1].content, "abc");
  EXPECT_EQ(uploads[2].upload_type, "media") << "content alone keeps the file's name";
  EXPECT_EQ(uploads[2].path, "/upload/drive/v3/files/doc1");
  // Both creates post to this path, and the first one recorded is the multipart upload.
  const auto posted = requests_to("/upload/drive/v3/files").at(0);
  EXPECT_EQ(posted.query_param("useContentAsIndexableText"), "false");
  // Python's parser reads the raw body as a check that does not depend on how the fake itself
  // splits multipart bodies. The metadata part must come first and the content second.
  const auto parts = python_parts(posted);
  ASSERT_EQ(parts.as_array().size(), 2u) << parts;
  EXPECT_EQ(parts.at(0).at(0), "application/json");
  EXPECT_EQ(json::parse(parts.at(0).at(1).as_string()),
            json::parse(R"({"name": "report 1.pdf", "parents": ["p1"]})"));
  EXPECT_EQ(parts.at(1), json::parse(R"(["application/pdf", "%PDF-1.4"])"));

  const auto metadata_only = requests_to("/drive/v3/files/f2").at(0);
  EXPECT_EQ(json::parse(metadata_only.body), json::parse(R"({"name": "new"})"));
  // The folder is the one POST to the path without the /upload prefix. Its MIME type is what makes
  // Drive create a folder rather than a file.
  const auto folder = requests_to("/drive/v3/files").at(0);
  EXPECT_EQ(json::parse(folder.body),
            json::parse(R"({"name": "F", "mimeType": "application/vnd.google-apps.folder",
                            "description": "d"})"));
  const auto folder_update = requests_to("/drive/v3/files/f3").at(0);
  EXPECT_EQ(folder_update.body, "") << "no metadata: no body, still an update";
  EXPECT_EQ(query_of(folder_update), (Query{{"addParents", "x"}, {"fields", "*"}}));
}

// For a user, the wish in the request counts when the address shares the first owner's domain:
// false is sent as false, and no wish sends no parameter. An address at another domain, or one
// with no domain, gets true even against an explicit false. The domain and anyone cases get false,
// even where true was asked for.
TEST_F(OperationsTest, NotificationRule) {
  // Two owners are returned so that a second one, at a different domain, is seen not to disturb
  // the outcome.
  answer("GET", "/drive/v3/files/{id}",
         json::parse(
             R"({"owners": [{"emailAddress": "owner@example.com"}, {"emailAddress": "x@y"}]})"));
  answer("POST", "/drive/v3/files/{id}/permissions", json::parse(R"({"id": "perm"})"));
  const auto c = credentials();
  services::GoogleDriveFileService files(c);
  services::GoogleDrivePermissionsService permissions(c);
  // body is a fragment of JSON members, completed in the loop with the file id and the role. The
  // expected permission also shows the mapping: for type domain the address is sent as domain, for
  // anyone it is dropped, an empty view is left out, and a false allowFileDiscovery is kept.
  struct Case {
    const char* body;
    // An empty optional means the parameter must be absent from the query, which differs from
    // being sent as false.
    std::optional<std::string> sent;  // sendNotificationEmail
    const char* permission;           // the body Drive receives
  } cases[] = {
      {R"("type": "user", "email_address": "a@example.com", "send_notification_email": false)",
       "false", R"({"role": "reader", "type": "user", "emailAddress": "a@example.com"})"},
      {R"("type": "user", "email_address": "a@example.com")", std::nullopt,
       R"({"role": "reader", "type": "user", "emailAddress": "a@example.com"})"},
      {R"("type": "group", "email_address": "g@EXAMPLE.com", "send_notification_email": false)",
       "true", R"({"role": "reader", "type": "group", "emailAddress": "g@EXAMPLE.com"})"},
      {R"("type": "user", "email_address": "a@other.org", "send_notification_email": false)",
       "true", R"({"role": "reader", "type": "user", "emailAddress": "a@other.org"})"},
      {R"("type": "user", "email_address": "no-at-sign")", "true",
       R"({"role": "reader", "type": "user", "emailAddress": "no-at-sign"})"},
      {R"("type": "domain", "email_address": "example.com", "send_notification_email": true,
          "allow_file_discovery": false, "view": "")",
       "false",
       R"({"role": "reader", "type": "domain", "domain": "example.com",
           "allowFileDiscovery": false})"},
      {R"("type": "anyone", "email_address": "a@b.c", "expiration_time": "2030-01-01")", "false",
       R"({"role": "reader", "type": "anyone", "expirationTime": "2030-01-01"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Requests pile up in the fake over the loop, so the count before the call is kept to prove
    // that each case adds exactly one permission, which is then the last in the list.
    const auto before = requests_to("/drive/v3/files/f/permissions").size();
    helper::create_permission(
        parse<requests::CreatePermissionRequest>(
            std::string(R"({"file_id": "f", "role": "reader", )") + c.body + "}"),
        permissions, files);
    const auto sent = requests_to("/drive/v3/files/f/permissions");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().query_param("sendNotificationEmail"), c.sent);
    EXPECT_EQ(json::parse(sent.back().body), json::parse(c.permission));
  }
  // Every creation looked the owner up first, asking for the owners alone.
  const auto lookups = requests_to("/drive/v3/files/f");
  // The lookup path does not take in the longer permissions path, so this counts owner lookups
  // alone: one for each case, even for the types whose answer does not depend on the owner.
  ASSERT_EQ(lookups.size(), std::size(cases));
  EXPECT_EQ(query_of(lookups[0]), (Query{{"fields", "owners"}}));

  // The owner domain absent on both sides counts as equal.
  requests::CreatePermissionRequest r = parse<requests::CreatePermissionRequest>(
      R"({"file_id": "f", "role": "reader", "type": "user", "email_address": "x"})");
  // The address x has no @ and the owner a@b@c has two, so neither yields a domain. The two count
  // as equal, the request's own flag applies, and that flag is unset.
  EXPECT_EQ(helper::get_send_notification_email(r, "a@b@c"), std::nullopt);
}

// There are two refusals at different stages. A missing address is noticed before anything is
// sent; a file without owners is noticed after the owner lookup but before the permission is
// posted.
TEST_F(OperationsTest, PermissionRefusalsComeBeforeAnyPermissionCall) {
  answer("GET", "/drive/v3/files/{id}", json::parse(R"({"owners": []})"));
  const auto c = credentials();
  services::GoogleDriveFileService files(c);
  services::GoogleDrivePermissionsService permissions(c);
  // Written as try and catch because the message is checked too. ADD_FAILURE records the failure
  // without throwing, so the handler below is not entered by mistake.
  try {
    helper::create_permission(parse<requests::CreatePermissionRequest>(
                                  R"({"file_id": "f", "role": "reader", "type": "group",
                                      "email_address": ""})"),
                              permissions, files);
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Field email_address is required when type is not 'anyone'");
  }
  // Not even the owner lookup was made, because the address is checked first.
  EXPECT_THAT(fake_.requests(), IsEmpty());
  // Type anyone needs no address, so this request passes the first check and reaches the lookup,
  // whose empty owners list makes it throw.
  EXPECT_THROW(helper::create_permission(parse<requests::CreatePermissionRequest>(
                                             R"({"file_id": "shared", "role": "reader",
                                                 "type": "anyone"})"),
                                         permissions, files),
               std::invalid_argument);
  EXPECT_THAT(requests_to("/drive/v3/files/shared/permissions"), IsEmpty());
}

// Get, update and delete share one path and differ by method, so the checks below rely on the
// order of the calls.
TEST_F(OperationsTest, OtherPermissionOperations) {
  answer("GET", "/drive/v3/files/{id}/permissions", json::parse(R"({"permissions": []})"));
  answer("GET", "/drive/v3/files/{id}/permissions/{p}", json::parse(R"({"id": "p"})"));
  answer("PATCH", "/drive/v3/files/{id}/permissions/{p}", json::parse(R"({"id": "p"})"));
  answer("DELETE", "/drive/v3/files/{id}/permissions/{p}", json::object{});
  const auto c = credentials();
  services::GoogleDrivePermissionsService service(c);
  helper::list_permissions(parse<requests::ListPermissionRequest>(R"({"file_id": "f",
      "page_size": 50})"),
                           service);
  helper::get_permission(parse<requests::GetPermissionRequest>(R"({"file_id": "f",
      "permission_id": "p"})"),
                         service);
  // The empty expiration_time is dropped, which leaves no field to change, while the false flag
  // still goes out in the query.
  helper::update_permission(parse<requests::UpdatePermissionRequest>(R"({"file_id": "f",
      "permission_id": "p", "enforce_expensive_access": false, "expiration_time": ""})"),
                            service);
  EXPECT_EQ(helper::delete_permission(parse<requests::DeletePermissionRequest>(R"({"file_id": "f",
                "permission_id": "p", "enforce_expensive_access": true})"),
                                      service),
            json::object{});

  EXPECT_EQ(query_of(requests_to("/drive/v3/files/f/permissions").at(0)),
            (Query{{"pageSize", "50"}, {"fields", "*"}}));
  // Index 0 is the get, 1 the update and 2 the delete.
  const auto on_p = requests_to("/drive/v3/files/f/permissions/p");
  ASSERT_EQ(on_p.size(), 3u);
  EXPECT_EQ(query_of(on_p[0]), (Query{{"fields", "*"}}));
  // This differs from the copy and the folder update, which send no body when there is nothing to
  // put in it; here an empty JSON object is sent.
  EXPECT_EQ(json::parse(on_p[1].body), json::object{}) << "an empty body is still sent";
  // The request field says expensive and the query parameter says Expansive. The parameter must
  // keep the spelling that Drive publishes.
  EXPECT_EQ(query_of(on_p[1]), (Query{{"enforceExpansiveAccess", "false"}, {"fields", "*"}}));
  EXPECT_EQ(query_of(on_p[2]), (Query{{"enforceExpansiveAccess", "true"}}));
}

// Nothing is fetched when an iterator is made; each next() makes at most one request. An error is
// thrown from the next() that met it, and after that the iterator stays finished.
TEST_F(OperationsTest, PageIteratorsFetchOnDemand) {
  // The null entry stands for a page that fails: asking for it with token p2 gives status 500.
  answer_pages("/drive/v3/files",
               {json::parse(R"({"files": [1], "nextPageToken": "p1"})"),
                json::parse(R"({"files": [], "nextPageToken": "p2"})"), nullptr});
  const auto c = credentials();
  services::GoogleDriveFileService service(c);
  { auto never = service.list_files_iterate({{"pageSize", 5}}); }
  EXPECT_THAT(fake_.requests(), IsEmpty()) << "an iterator never advanced sends nothing";

  auto pages = service.list_files_iterate({{"pageSize", 5}, {"q", nullptr}, {"fields", "*"}});
  EXPECT_TRUE(pages.next().has_value());
  EXPECT_TRUE(pages.next().has_value()) << "an empty list with a token is still a page";
  try {
    pages.next();
    ADD_FAILURE() << "the third page's error did not come out";
  } catch (const google_api::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  // No fourth request is made, as the count of three below confirms.
  EXPECT_FALSE(pages.next().has_value()) << "an iterator ends at its first error";
  const auto sent = requests_to("/drive/v3/files");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(query_of(sent[0]), (Query{{"pageSize", "5"}, {"fields", "*"}}));
  // The third request repeats the caller's parameters and adds the token taken from the second
  // page. The null q is missing from both.
  EXPECT_EQ(query_of(sent[2]), (Query{{"pageSize", "5"}, {"fields", "*"}, {"pageToken", "p2"}}));
}

// Iteration stops in two ways: after a page without nextPageToken, with no further request, or on
// an answer that is an empty object, which is not handed out as a page.
TEST_F(OperationsTest, CommentIteratorEndsWithoutTokenOrAtAnEmptyPage) {
  // The page is picked by the token in the request and not by the number of calls: no token gives
  // the first page, p1 the second. That is why list_comments below gets the comment again after
  // the iterators have run.
  answer_pages("/drive/v3/files/{id}/comments",
               {json::parse(R"({"comments": [{"id": "c"}]})"), json::object{}});
  const auto c = credentials();
  services::GoogleDriveCommentsService service(c);
  // fileId becomes part of the path, and the other entries become query parameters.
  auto pages = service.list_comments_iterate({{"fileId", "doc"}, {"pageSize", 100}});
  EXPECT_TRUE(pages.next().has_value());
  EXPECT_FALSE(pages.next().has_value());
  EXPECT_EQ(requests_to("/drive/v3/files/doc/comments").size(), 1u);

  auto from_token =
      service.list_comments_iterate({{"fileId", "doc"}, {"pageToken", "p1"}, {"fields", "*"}});
  EXPECT_FALSE(from_token.next().has_value()) << "an empty object is no page";
  EXPECT_EQ(service.list_comments({{"fileId", "doc"}, {"includeDeleted", false}}).at("comments"),
            json::parse(R"([{"id": "c"}])"));
  EXPECT_EQ(requests_to("/drive/v3/files/doc/comments").back().query_param("includeDeleted"),
            "false");

  // Replies of one comment: its path, the nulls left out.
  answer("GET", "/drive/v3/files/{id}/comments/{comment}/replies",
         json::parse(R"({"replies": [{"id": "r1", "content": "ok"}]})"));
  EXPECT_EQ(
      service
          .list_replies(
              {{"fileId", "doc"}, {"commentId", "c 1"}, {"pageToken", nullptr}, {"fields", "*"}})
          .at("replies"),
      json::parse(R"([{"id": "r1", "content": "ok"}])"));
  // The comment id holds a space, and the recorded path shows it decoded, so the id survived its
  // trip through the URL.
  const auto replies = requests_to("/drive/v3/files/doc/comments/c 1/replies");
  ASSERT_EQ(replies.size(), 1u);
  // Both ids went into the path, so neither may turn up again as a parameter.
  EXPECT_EQ(query_of(replies[0]), (Query{{"fields", "*"}}));
}

}  // namespace
}  // namespace kivo::google_drive::testing
