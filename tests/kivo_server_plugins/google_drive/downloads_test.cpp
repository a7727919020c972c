// Downloads, exports, recent files and the Markdown operation against a fake Drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kivo_server_plugins/google_drive/helper/convert_markdown.h"
#include "kivo_server_plugins/google_drive/helper/download_file.h"
#include "kivo_server_plugins/google_drive/helper/recent_files.h"
#include "platform/datetime/iso8601.h"
#include "platform/google_api/error.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/record/record.h"
#include "tests/kivo_server_plugins/google_drive/drive_fixture.h"

namespace kivo::google_drive::testing {
namespace {

namespace rec = kivo::record;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Query = std::vector<std::pair<std::string, std::string>>;

// Compared with the download's media type and with the mimeType sent to the export route, so both
// sides of a Google document's export are held to one string.
constexpr const char* DOCX =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

class DownloadsTest : public DriveTest {
 protected:
  // Metadata of `files` by id; alt=media answers "media:<id>", exports "export:<mimeType>",
  // revisions "revision:<id>".
  void serve_files(json::object files) {
    // The handler runs long after this call returns, so it takes its own copy of files rather than
    // a reference to the parameter.
    fake_.route("GET", "/drive/v3/files/{id}", [this, files](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      const std::string id = r.path_params.at("id");
      // An unknown id is refused before alt is looked at, so its metadata read and its media read
      // both fail with the 404.
      if (!files.contains(id))
        return kivo::testing::google_error(404, "File not found: " + id, "notFound", "NOT_FOUND");
      // Metadata and content share one path and differ only in alt=media. A test that fetches a
      // stored file therefore finds both requests under the same path.
      if (r.query_param("alt") == "media")
        return web::raw_response(200, "media:" + id, "application/octet-stream");
      return web::json_response(200, files.at(id));
    });
    fake_.route("GET", "/drive/v3/files/{id}/export", [this](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      return web::raw_response(200, "export:" + r.query_param("mimeType").value_or(""),
                               "application/octet-stream");
    });
    fake_.route("GET", "/drive/v3/files/{id}/revisions/{rev}", [this](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      return web::raw_response(200, "revision:" + r.path_params.at("rev"),
                               "application/octet-stream");
    });
  }
};

TEST_F(DownloadsTest, NamesTypesAndPathsOfDownloads) {
  // Each entry sets up one naming or typing rule. The size of "png" is given as 999 although its
  // content, "media:png", is 9 bytes long, so a size copied from the metadata would fail the size
  // check below. "bare" has neither name nor type and brings out the fallbacks.
  serve_files(json::parse(R"({
    "doc": {"name": "Notes 1.5", "mimeType": "application/vnd.google-apps.document"},
    "form": {"name": "Survey", "mimeType": "application/vnd.google-apps.form"},
    "sheet": {"name": "Budget", "mimeType": "application/vnd.google-apps.spreadsheet"},
    "memo": {"name": "Memo.", "mimeType": "application/vnd.google-apps.presentation"},
    "dot": {"name": ".profile", "mimeType": "application/vnd.google-apps.drawing"},
    "png": {"name": "photo.png", "mimeType": "image/png", "size": "999"},
    "bare": {"id": "bare"}
  })")
                  .as_object());
  const auto c = credentials();
  services::GoogleDriveFileService files(c);
  services::GoogleDriveDownloadService downloads(c);
  // The expected names show that an export replaces whatever follows the last dot: "Notes 1.5"
  // becomes "Notes 1.docx", "Memo." becomes "Memo.pdf" and ".profile" becomes ".pdf". The format
  // "rdt" stays as the extension while the content is exported as PDF. With a revision id the
  // stored bytes come back under the unchanged name.
  struct Case {
    const char* body;
    const char* filename;
    const char* mimetype;
    std::string content;
  } cases[] = {
      {R"({"id": "doc", "supports_all_drives": true})", "Notes 1.docx", DOCX,
       std::string("export:") + DOCX},
      {R"({"id": "form"})", "Survey.pdf", "application/pdf", "export:application/pdf"},
      {R"({"id": "sheet", "export_format": "rdt"})", "Budget.rdt", "application/pdf",
       "export:application/pdf"},
      {R"({"id": "memo", "export_format": "pdf"})", "Memo.pdf", "application/pdf",
       "export:application/pdf"},
      {R"({"id": "dot", "export_format": "pdf"})", ".pdf", "application/pdf",
       "export:application/pdf"},
      {R"({"id": "doc", "export_format": "", "revision_id": "r7", "acknowledge_abuse": false,
           "supports_all_drives": false})",
       "Notes 1.5", "application/octet-stream", "revision:r7"},
      {R"({"id": "png", "acknowledge_abuse": false, "supports_all_drives": false})", "photo.png",
       "image/png", "media:png"},
      {R"({"id": "bare"})", "file", "application/octet-stream", "media:bare"},
  };
  // Inside the loop c is the table row and hides the credentials of the same name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = helper::download_file(
        rec::validate<requests::DownloadFileRequest>(json::parse(c.body)), files, downloads);
    EXPECT_EQ(result.filename, c.filename);
    EXPECT_EQ(result.mimetype, c.mimetype);
    EXPECT_EQ(result.content, c.content);
    EXPECT_EQ(result.size, result.content.size());
  }
  // Index 0 is the metadata read of the first row, which asks for supports_all_drives true. The
  // later "doc" row sends false, so changing the order of the rows changes what this line sees.
  EXPECT_EQ(query_of(requests_to("/drive/v3/files/doc").at(0)),
            (Query{{"fields", "id,name,mimeType,size"}, {"supportsAllDrives", "true"}}));
  // Queries are compared as ordered lists, so a parameter that is added, dropped or moved fails
  // the check.
  EXPECT_EQ(query_of(requests_to("/drive/v3/files/doc/export").at(0)),
            (Query{{"mimeType", DOCX}, {"alt", "media"}}));
  EXPECT_EQ(query_of(requests_to("/drive/v3/files/doc/revisions/r7").at(0)),
            (Query{{"acknowledgeAbuse", "false"}, {"alt", "media"}}));
  // The "png" row makes two requests to this path, metadata first and content second, hence the
  // look at media[1] below. ASSERT stops the test before that index could run past the end.
  const auto media = requests_to("/drive/v3/files/png");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(
      query_of(media[1]),
      (Query{{"acknowledgeAbuse", "false"}, {"supportsAllDrives", "false"}, {"alt", "media"}}));

  // A plain EXPECT_THROW could not look at the status, which must still be Drive's own 404 after
  // passing through the helper.
  try {
    helper::download_file(
        rec::validate<requests::DownloadFileRequest>(json::parse(R"({"id": "nope"})")), files,
        downloads);
    ADD_FAILURE() << "no error";
  } catch (const google_api::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST(DownloadService, MediaTypeOfContentType) {
  using services::GoogleDriveDownloadService;
  // Parameters after the semicolon and outer spaces are dropped and letters lowered, so "
  // text/html  ;q=1" gives "text/html". A value without exactly one slash, such as "pdf" or
  // "a/b/c", counts as text/plain, while an absent header gives no type at all.
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> type;
  } cases[] = {
      {"application/pdf; charset=binary", "application/pdf"},
      {"Application/PDF", "application/pdf"},
      {"  text/html  ;q=1", "text/html"},
      {"pdf", "text/plain"},
      {"a/b/c", "text/plain"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GoogleDriveDownloadService::media_type_of(c.header), c.type)
        << c.header.value_or("-");
}

class DownloadAddressTest : public DriveTest {
 protected:
  // files.download answers an unfinished operation, finished at the second operations.get.
  void serve_download(std::string uri) {
    // The unfinished answer carries no address, so the service has to poll the operation by its
    // name, op1.
    answer("POST", "/drive/v3/files/{id}/download",
           json::parse(R"({"name": "op1", "done": false})"));
    fake_.route("GET", "/drive/v3/operations/{name}", [this, uri](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      // The first poll raises the counter to 1 and gets an answer without "done", which must be
      // read as unfinished; the second raises it to 2 and gets the address. The counter keeps its
      // value between downloads, so a test that wants the wait again must set it to 0.
      if (++polls_ < 2) return web::json_response(200, json::parse(R"({"name": "op1"})"));
      return web::json_response(
          200,
          json::object{
              {"name", "op1"}, {"done", true}, {"response", json::object{{"downloadUri", uri}}}});
    });
    // The content route checks the bearer token too, so a client that dropped it on the way to the
    // address or after the redirect would be refused.
    fake_.route("GET", "/content/{id}", [this](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      const std::string id = r.path_params.at("id");
      // The Location is relative, so the client must resolve it against the address just fetched.
      // It leads back to this same route with the id "final".
      if (id == "moved") {
        web::Response moved;
        moved.status = 302;
        moved.set_header("Location", "/content/final");
        return moved;
      }
      if (id == "gone") return kivo::testing::google_error(404, "gone", "notFound", "NOT_FOUND");
      // Mixed case and a charset parameter make the expected "application/pdf" depend on the
      // header being normalised.
      return web::raw_response(200, "bytes of " + id, "Application/PDF; charset=binary");
    });
  }
  // Changed inside a route handler and reset by a test, hence atomic.
  std::atomic<int> polls_{0};
};

TEST_F(DownloadAddressTest, RenewsTokenPollsTheOperationAndFollowsRedirects) {
  // The address names a Google host, but the request has to arrive at the fake, so the service
  // must map such hosts to the configured API root.
  serve_download("https://www.googleapis.com/content/moved");
  const auto c = credentials();
  services::GoogleDriveDownloadService downloads(c);
  const auto result = downloads.download_file("f1");
  EXPECT_EQ(result.content, "bytes of final");
  EXPECT_EQ(result.mime_type, "application/pdf");
  // One token request means that the start, both polls, the redirect and the fetch all share a
  // single renewal.
  EXPECT_EQ(requests_to("/token").size(), 1u) << "a fresh token for every download";
  EXPECT_EQ(requests_to("/drive/v3/operations/op1").size(), 2u);
  EXPECT_THAT(query_of(requests_to("/drive/v3/files/f1/download").at(0)), IsEmpty());
  const auto fetched = requests_to("/content/final");
  ASSERT_EQ(fetched.size(), 1u);
  // The caller's credentials must still hold the token they were made with. Had the renewal been
  // written back to c, both sides would be equal and this check would fail.
  EXPECT_NE(fetched[0].header("Authorization"), "Bearer " + c.token().value())
      << "the content is fetched with the renewed token";
}

TEST_F(DownloadAddressTest, ErrorStatusesAndForeignHostsFail) {
  serve_download("https://www.googleapis.com/content/gone");
  const auto c = credentials();
  services::GoogleDriveDownloadService downloads(c);
  // The address answers with a 404 whose body is an error text. It has to surface as an exception,
  // since returning it would pass that text off as the file.
  try {
    downloads.download_file("f1");
    ADD_FAILURE() << "an error page was taken as content";
  } catch (const google_api::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
  }

  // Makes the second download go through the unfinished answer again; the counter already stands
  // at 2 after the first.
  polls_ = 0;
  // Registers the same patterns a second time and relies on the newer handlers taking over, so
  // that the operation now hands out the foreign address.
  serve_download("https://files.example.org/content/x");
  try {
    downloads.download_file("f2");
    ADD_FAILURE() << "the token went to a host that is not Google's";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_THAT(e.message(), HasSubstr("not on a Google host"));
  }

  // This operation is finished at once but has no response and so no download address. That must
  // be an error, not an empty file.
  answer("POST", "/drive/v3/files/{id}/download", json::parse(R"({"name": "op9", "done": true})"));
  EXPECT_THROW(downloads.download_file("f3"), kivo_core::KivoException);
}

TEST_F(DownloadsTest, RecentFilesMergeStopAndSort) {
  const std::string day = "2026-01-02T";
  // A null time leaves the key out of the object altogether, which is how a file without that time
  // appears in the passes.
  const auto file = [](const char* id, const char* modified, const char* viewed) {
    json::object f{{"id", id}};
    if (modified) f["modifiedByMeTime"] = modified;
    if (viewed) f["viewedByMeTime"] = viewed;
    return f;
  };
  // With the threshold at noon on 1 January, A, B and C are taken, because a time equal to the
  // threshold still counts. D is one second too old and ends the pass, so Z is left out although
  // it is newer than all three.
  json::array modified_pass{
      file("A", "2026-01-02T10:00:00.000Z", "2026-01-02T11:30:00.000Z"),
      file("B", "2026-01-01T13:00:00.000Z", nullptr),
      file("C", "2026-01-01T12:00:00+00:00Z", nullptr),  // exactly the threshold
      file("D", "2026-01-01T11:59:59.000Z", nullptr),    // older: the pass ends here
      file("Z", "2026-01-02T11:00:00.000Z", nullptr),
  };
  json::object viewed_a = file("A", "2026-01-02T10:00:00.000Z", "2026-01-02T11:30:00.000Z");
  // Marks this copy of A, so that the result shows which of the two duplicates was kept.
  viewed_a["from"] = "viewed pass";
  // E was modified long ago but viewed recently, so it belongs in the result. F has no view time
  // and ends the pass, which hides G although its 11:59 view would put it first.
  json::array viewed_pass{
      viewed_a,
      file("E", "2025-12-30T00:00:00.000Z", "2026-01-02T09:00:00.000Z"),
      file("H", nullptr, "2026-01-01T13:00:00.000Z"),  // same key as B
      file("F", "2026-01-02T11:00:00.000Z", nullptr),  // no view time: the pass ends here
      file("G", nullptr, "2026-01-02T11:59:00.000Z"),
  };
  fake_.route("GET", "/drive/v3/files", [&, modified_pass, viewed_pass](web::Request& r) {
    if (auto denied = fake_.check_bearer(r)) return *denied;
    // A request for a further page gets an empty object, so reading on shows up as a wrong request
    // count below.
    if (r.query_param("pageToken")) return web::json_response(200, json::object{});
    const bool by_modified = r.query_param("orderBy") == "modifiedByMeTime desc";
    // Both passes are offered another page; stopping at the old or timeless file is what keeps
    // them from asking for it.
    return web::json_response(200,
                              json::object{{"files", by_modified ? modified_pass : viewed_pass},
                                           {"nextPageToken", "more"}});
  });
  const auto c = credentials();
  services::GoogleDriveFileService service(c);
  const auto now = kivo::datetime::parse_iso8601_utc("2026-01-02T12:00:00Z");
  // The text carries both an offset and a Z. File C uses exactly this form, so its comparison with
  // the threshold is one of equal strings.
  EXPECT_EQ(helper::get_yesterday_date(now), "2026-01-01T12:00:00+00:00Z");
  // The fraction appears when it is not zero: five microseconds past the hour give ".000005".
  EXPECT_EQ(helper::get_yesterday_date(now + std::chrono::microseconds(5)),
            "2026-01-01T12:00:00.000005+00:00Z");

  const auto files = helper::recent_files(service, now);
  std::vector<std::string> ids;
  for (const auto& f : files) ids.emplace_back(f.at("id").as_string());
  // A comes first on either of its times, then E by its view at 09:00 on the 2nd; its modification
  // time would have put it last. B and H tie at 13:00 on the 1st and keep the order of the passes,
  // and C at noon closes the list.
  EXPECT_THAT(ids, ElementsAre("A", "E", "B", "H", "C"));
  // The copy from the later, viewed pass replaces the one from the modified pass.
  EXPECT_EQ(files[0].at("from"), "viewed pass");

  const auto lists = requests_to("/drive/v3/files");
  ASSERT_EQ(lists.size(), 2u) << "no further page once a pass meets an old file";
  EXPECT_EQ(query_of(lists[0]),
            (Query{{"orderBy", "modifiedByMeTime desc"},
                   {"q", "trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
                   {"fields", "*"}}));
  EXPECT_EQ(lists[1].query_param("orderBy"), "viewedByMeTime desc");
}

// A download service whose transfer is scripted, for the Markdown operation's translations.
class ScriptedDownloads : public services::GoogleDriveDownloadService {
 public:
  using GoogleDriveDownloadService::GoogleDriveDownloadService;
  // The call is counted before the scripted failure runs, so attempts that throw are counted as
  // well.
  services::DownloadedContent download_file(const std::string&) override {
    ++calls;
    if (fail) fail();
    return result;
  }
  services::DownloadedContent result;
  // Stays in force for later calls until another failure is assigned; while it is unset,
  // download_file returns result.
  std::function<void()> fail;
  int calls = 0;
};

TEST_F(DownloadsTest, MarkdownOperationRefusalsAndTranslations) {
  serve_files(json::parse(R"({
    "txt": {"name": "a.txt", "mimeType": "text/plain"},
    "gdoc": {"name": "Doc", "mimeType": "application/vnd.google-apps.document"},
    "noname": {"mimeType": "application/pdf"}
  })")
                  .as_object());
  const auto c = credentials();
  services::GoogleDriveFileService files(c);
  ScriptedDownloads downloads(c);
  const services::MarkdownConverterService converters;
  const std::string supported =
      "['application/pdf', "
      "'application/vnd.openxmlformats-officedocument.wordprocessingml.document', "
      "'application/vnd.openxmlformats-officedocument.presentationml.presentation']";
  // Turns each outcome into one comparable string. Handlers are tried in order, so a
  // GoogleApiError leaves unchanged even if a later handler would match it too, and the last check
  // of the test needs that.
  const auto refusal = [&](const std::string& id) -> std::string {
    try {
      helper::get_markdown_content(files, downloads, converters, id);
    } catch (const kivo_core::NotFoundException& e) {
      return "404 " + e.message();
    } catch (const google_api::GoogleApiError&) {
      throw;
    } catch (const kivo_core::KivoException& e) {
      return std::to_string(e.status_code()) + " " + e.message();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "converted";
  };

  downloads.result = {"hello", "text/plain"};
  EXPECT_EQ(refusal("txt"),
            "Failed to convert text/plain to markdown. Only " + supported + " are supported.");
  // Without a type from the download, the type in the file's metadata decides, and the message
  // names that one.
  downloads.result = {"x", std::nullopt};
  EXPECT_EQ(refusal("gdoc"),
            "Failed to convert application/vnd.google-apps.document to "
            "markdown. Only " +
                supported + " are supported.");
  // A supported type gets past the type check, so the refusal now comes from the PDF converter
  // itself. The file has no name, which must not matter.
  downloads.result = {"not a pdf", "application/pdf"};
  EXPECT_THAT(refusal("noname"), HasSubstr("Failed to convert PDF to markdown: "));

  const int before = downloads.calls;
  EXPECT_EQ(refusal("missing"), "404 File missing not found on Google Drive");
  EXPECT_EQ(downloads.calls, before) << "no download after a failed metadata read";
  // A file that vanishes between the metadata read and the download gives the same message as one
  // that was missing from the start.
  downloads.fail = [] { throw google_api::GoogleApiError(404, "{}"); };
  EXPECT_EQ(refusal("txt"), "404 File txt not found on Google Drive");
  // A timeout of the HTTP client is reported with the 120-second limit, whereas the transfer limit
  // set next is reported with the 30-minute limit of the whole download. Both are 504, so the text
  // is what tells them apart.
  downloads.fail = [] { throw http::HttpError(http::HttpError::Kind::timeout, "slow"); };
  EXPECT_EQ(refusal("txt"), "504 File txt download timed out. Maximum timeout is 120.0 seconds.");
  downloads.fail = [] { throw services::TransferLimitError("long"); };
  try {
    helper::get_markdown_content(files, downloads, converters, "txt");
    ADD_FAILURE() << "no error";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 504);
    EXPECT_EQ(e.message(),
              "File txt download timed out. Maximum time of one whole download is 30 minutes.");
  }
  // Of the Drive errors tried here the 404 is translated, while a 403 must reach the caller as it
  // is.
  downloads.fail = [] { throw google_api::GoogleApiError(403, "{}"); };
  EXPECT_THROW(refusal("txt"), google_api::GoogleApiError);
}

}  // namespace
}  // namespace kivo::google_drive::testing
