/*
 * Runs the Google API client against a fake server in the same process and checks both sides of
 * the exchange: what the caller gets back and what the server recorded. A fixture owns the fake,
 * the endpoints built from its root URL and the HTTP client. Tests add routes or upload handling
 * first, since the handlers must be in place before a call goes out, then call execute,
 * execute_upload or download and read the recorded requests or uploads. Access tokens come either
 * from a fixed source, which cannot renew, or from user credentials that refresh at the fake's
 * token endpoint, which is how the 401 paths are reached.
 */
#include "platform/google_api/api_client.h"
#include "platform/fiber/fiber.h"

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/google_api/error.h"
#include "platform/http_client/client.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google_api {
namespace {

using kivo::testing::FakeGoogle;
using kivo::testing::google_error;

// The stream sits behind a shared_ptr, so copies of the returned value share one read position: an
// upload that has read it leaves nothing for a second one. Tests that upload the same content
// twice therefore build a new value each time. The chunk size keeps its default unless the caller
// sets it.
MediaUpload media_from_string(std::string data, std::optional<std::string> mime_type,
                              bool resumable = false) {
  MediaUpload media;
  media.stream = std::make_shared<std::istringstream>(std::move(data));
  media.mime_type = std::move(mime_type);
  media.resumable = resumable;
  return media;
}

// Holds the fake server and the client's parts for one test. The userinfo route is registered for
// every test because it is the simplest authorized call; tests about tokens use it unless they
// need a body or another answer.
class ApiClientTest : public ::testing::Test {
 protected:
  // The root URL is read from fake_ during initialization, which works because fake_ is declared,
  // and so constructed, before endpoints_.
  ApiClientTest() : endpoints_(std::optional<std::string_view>(fake_.root_url())) {
    fake_.route("GET", "/oauth2/v2/userinfo", [this](web::Request& r) {
      // The check yields a ready error response when the bearer token is not accepted and nothing
      // when it is, so a stale token gets its refusal here and the handler goes on only for a good
      // one.
      if (auto denied = fake_.check_bearer(r)) return *denied;
      return web::json_response(200, {{"id", "42"},
                                      {"email", "ana@example.com"},
                                      {"verified_email", true},
                                      {"picture", "https://example.com/p.png"}});
    });
  }

  ApiClient client(std::shared_ptr<TokenSource> tokens) {
    return ApiClient(endpoints_, std::move(tokens), http_);
  }
  // Issues a new access token the fake accepts, so tests that are not about authorization get past
  // the bearer check on the first request.
  ApiClient client() {
    return client(std::make_shared<StaticTokenSource>(fake_.issue_access_token()));
  }

  // Builds a source that can renew its token at the fake, because token_uri comes from the same
  // endpoints. The access token is taken as given and not registered with the fake, so a made-up
  // one gets a 401 and sets off the refresh. No expiry is set, so the credentials don't say that
  // the token is old.
  std::shared_ptr<UserTokenSource> user_tokens(std::string access, std::string refresh) {
    UserCredentials c;
    c.access_token = std::move(access);
    c.refresh_token = std::move(refresh);
    c.token_uri = endpoints_.token_uri();
    c.client_id = "fake-client-id";
    c.client_secret = "fake-client-secret";
    return std::make_shared<UserTokenSource>(c, http_);
  }

  // The seed is fixed, so each run sends the same bytes and a failure can be repeated. Masking
  // with 0xff keeps the low eight bits, so zero bytes and line breaks can occur, which text-minded
  // handling would damage.
  static std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
  }

  // Declaration order matters: endpoints_ is initialized from fake_, and members are destroyed in
  // reverse, so the HTTP client goes before the server it talks to.
  FakeGoogle fake_;
  Endpoints endpoints_;
  http::Client http_;
};

TEST_F(ApiClientTest, UserInfoAnswersGooglesObjectWithTheBearerTokenAndNoParameters) {
  const std::string token = fake_.issue_access_token();
  auto api = client(std::make_shared<StaticTokenSource>(token));
  const auto info = api.execute(methods::oauth2_userinfo_get, {});
  EXPECT_EQ(info,
            boost::json::parse(R"({"id": "42", "email": "ana@example.com", "verified_email": true,
                                         "picture": "https://example.com/p.png"})"));
  const auto seen = fake_.requests_to("/oauth2/v2/userinfo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/oauth2/v2/userinfo");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
}

TEST_F(ApiClientTest, PathQueryAndJsonBodyArriveAsSent) {
  // The stand-in decodes %2F before routing, so the id may hold slashes here.
  fake_.route("POST", "/drive/v3/files/{id:path}/copy", [](web::Request& r) {
    return web::json_response(200, {{"id", "copy-of-" + r.path_params.at("id")}});
  });
  auto api = client();
  const auto args =
      boost::json::parse(R"({"fileId": "a/b c", "fields": "*", "supportsAllDrives": false,
      "ocrLanguage": null, "body": {"name": "Copy", "parents": ["p1"], "description": null}})")
          .as_object();
  const auto answer = api.execute(methods::drive_files_copy, args);
  EXPECT_EQ(answer.at("id"), "copy-of-a/b c");

  const auto seen = fake_.requests();
  // Stops the test on an empty list, since back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  const auto& r = seen.back();
  // The id "a/b c" becomes a%2Fb%20c, so its slash does not split the path, and "*" becomes %2A.
  // The false flag is sent, while the null ocrLanguage is left out altogether. The body argument
  // goes into the request body and not into the query.
  EXPECT_EQ(r.target, "/drive/v3/files/a%2Fb%20c/copy?fields=%2A&supportsAllDrives=false");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
  // Nested nulls are the caller's and travel as they are.
  EXPECT_EQ(boost::json::parse(r.body),
            boost::json::parse(R"({"name": "Copy", "parents": ["p1"], "description": null})"));
}

TEST_F(ApiClientTest, ListsAreRepeatedAndEmptyAnswersAreEmptyObjects) {
  fake_.route("DELETE", "/drive/v3/files/{id}", [](web::Request&) {
    return web::Response{204, {}, {}, {}};
  });
  fake_.route("GET", "/gmail/v1/users/{user}/messages", [](web::Request&) {
    return web::json_response(200, {{"messages", boost::json::array{}}});
  });
  auto api = client();
  // A 204 has no body to parse; the caller still gets an object, so it need not handle a null
  // answer.
  EXPECT_EQ(api.execute(methods::drive_files_delete, {{"fileId", "f1"}}), boost::json::object{});
  api.execute(methods::gmail_messages_list, {{"userId", "me"},
                                             {"labelIds", boost::json::array{"INBOX", "UNREAD"}},
                                             {"maxResults", 10},
                                             {"includeSpamTrash", false}});
  const auto seen = fake_.requests_to("/gmail/v1/users/me/messages");
  ASSERT_EQ(seen.size(), 1u);
  // A list argument becomes one labelIds parameter per element, in the order given, and not a
  // single joined value.
  EXPECT_EQ(seen[0].query_values("labelIds"), (std::vector<std::string>{"INBOX", "UNREAD"}));
  EXPECT_EQ(seen[0].query_param("maxResults"), "10");
  EXPECT_EQ(seen[0].query_param("includeSpamTrash"), "false");
}

TEST_F(ApiClientTest, A401RefreshesOnceAndRetriesWithTheNewToken) {
  fake_.add_refresh_token("refresh-1");
  auto tokens = user_tokens("stale-token", "refresh-1");
  auto api = client(tokens);
  EXPECT_EQ(api.execute(methods::oauth2_userinfo_get, {}).at("email"), "ana@example.com");

  const auto calls = fake_.requests_to("/oauth2/v2/userinfo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer stale-token");
  // Read back from the source after the call: the refresh stores the new token there, so later
  // calls through the same source start with it.
  const auto fresh = tokens->credentials().access_token.value();
  EXPECT_NE(fresh, "stale-token");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + fresh);
  const auto token_calls = fake_.requests_to("/token");
  // One refresh for the one 401; a second would mean that the client renewed again although the
  // retry had succeeded.
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_EQ(token_calls[0].form(), (web::Params{{"grant_type", "refresh_token"},
                                                {"client_id", "fake-client-id"},
                                                {"client_secret", "fake-client-secret"},
                                                {"refresh_token", "refresh-1"}}));
  EXPECT_EQ(tokens->credentials().refresh_token, "refresh-1");  // kept when the answer has none
  ASSERT_TRUE(tokens->credentials().expiry.has_value());
}

// The body moves into the first request; the retry after the refresh carries it too.
TEST_F(ApiClientTest, A401RetrySendsTheSameBody) {
  fake_.add_refresh_token("refresh-1");
  fake_.route("POST", "/gmail/v1/users/{user}/labels", [this](web::Request& r) {
    if (auto denied = fake_.check_bearer(r)) return *denied;
    return web::json_response(200, boost::json::parse(R"({"id": "L1"})"));
  });
  auto api = client(user_tokens("stale-token", "refresh-1"));
  // A body of 100,000 characters makes a lost or cut-off copy on the retry plain to see.
  const boost::json::object body{{"name", std::string(100000, 'x')}};
  EXPECT_EQ(api.execute(methods::gmail_labels_create, {{"userId", "me"}, {"body", body}}).at("id"),
            "L1");
  const auto calls = fake_.requests_to("/gmail/v1/users/me/labels");
  ASSERT_EQ(calls.size(), 2u);
  // Compared as parsed JSON, so the check does not depend on spacing or on how the client writes
  // the text.
  for (const auto& call : calls) EXPECT_EQ(boost::json::parse(call.body), boost::json::value(body));
}

TEST_F(ApiClientTest, ASecond401SurfacesAsTheError) {
  fake_.add_refresh_token("refresh-1");
  // The test relies on this handler taking over from the fixture's route for the same path. It
  // refuses whatever token arrives, so the refresh succeeds but the retry fails as well.
  fake_.route("GET", "/oauth2/v2/userinfo", [](web::Request&) {
    return google_error(401, "Request had invalid authentication credentials.", "authError",
                        "UNAUTHENTICATED");
  });
  auto api = client(user_tokens("stale-token", "refresh-1"));
  try {
    api.execute(methods::oauth2_userinfo_get, {});
    FAIL() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.reason(), "authError");
    EXPECT_EQ(e.status_code(), 502);  // not the caller's own 401
  }
  // Two calls and one refresh show that the retry happens once and does not loop while the server
  // keeps answering 401.
  EXPECT_EQ(fake_.requests_to("/oauth2/v2/userinfo").size(), 2u);
  EXPECT_EQ(fake_.requests_to("/token").size(), 1u);

  // A token that cannot be renewed is not retried at all.
  auto bare = client(std::make_shared<StaticTokenSource>("bare"));
  EXPECT_THROW(bare.execute(methods::oauth2_userinfo_get, {}), GoogleApiError);
  // The count includes the two requests made above, so three means that the fixed token was tried
  // exactly once.
  EXPECT_EQ(fake_.requests_to("/oauth2/v2/userinfo").size(), 3u);
}

// The refresh token is never added to the fake, so the token endpoint refuses it. The caller then
// sees the OAuthError from the refresh and not the 401 that led to it.
TEST_F(ApiClientTest, ARefusedRefreshReachesTheCaller) {
  auto api = client(user_tokens("stale-token", "revoked-refresh"));
  try {
    api.execute(methods::oauth2_userinfo_get, {});
    FAIL() << "no error";
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.reason(), "invalid_grant");
    EXPECT_EQ(e.google_message(), "Token has been expired or revoked.");
  }
}

TEST_F(ApiClientTest, ErrorsCarryStatusAndGooglesErrorBody) {
  fake_.route("GET", "/drive/v3/files/{id}", [](web::Request& r) {
    if (r.path_params.at("id") == "broken")
      return web::text_response(500, "<html>oops</html>", "text/html");
    return google_error(404, "File not found: missing.", "notFound", "NOT_FOUND");
  });
  auto api = client();
  try {
    api.execute(methods::drive_files_get, {{"fileId", "missing"}});
    FAIL() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_EQ(e.reason(), "notFound");
    EXPECT_EQ(e.google_message(), "File not found: missing.");
    EXPECT_EQ(e.body().at("error").at("code"), 404);
    EXPECT_EQ(e.message(), "Google API error 404 notFound: File not found: missing.");
  }
  try {
    api.execute(methods::drive_files_get, {{"fileId", "broken"}});
    FAIL() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 500);
    // Google's 500 is reported to our own caller as 502, a failure behind us, whereas the 404
    // above keeps its number. The HTML body is not JSON, so body() is null and the raw text goes
    // into the message in place of a reason.
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_TRUE(e.body().is_null());
    EXPECT_EQ(e.message(), "Google API error 500: <html>oops</html>");
  }
}

TEST_F(ApiClientTest, TransportFailuresAre502Or504NamingGoogleNotItsAddress) {
  fake_.route("GET", "/drive/v3/files/{id}", [](web::Request& r) {
    if (r.path_params.at("id") == "slow") kivo::fiber::sleep_for(std::chrono::seconds(2));
    return web::json_response(200, {{"name", std::string(4096, 'x')}});
  });
  ApiClientOptions options;
  // Both limits are set so that one route can break either: the slow answer takes 2 s against 500
  // ms, and the large one carries more than 4096 bytes against 1024.
  options.api.total = std::chrono::milliseconds(500);
  options.max_response_bytes = 1024;
  ApiClient api(endpoints_, std::make_shared<StaticTokenSource>(fake_.issue_access_token()), http_,
                options);
  struct Case {
    const char* id;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"large", 502, "Google sent an answer that is too large"},
      {"slow", 504, "Google did not answer in time"},
  };
  for (const auto& c : cases) {
    try {
      api.execute(methods::drive_files_get, {{"fileId", c.id}});
      // ADD_FAILURE records the failure and carries on, so the other case still runs; FAIL would
      // return from the test.
      ADD_FAILURE() << c.id << " answered";
    } catch (const kivo_core::KivoException& e) {
      EXPECT_EQ(e.status_code(), c.status) << c.id;
      EXPECT_EQ(e.message(), c.message) << c.id;
      // rethrow_if_nested throws the stored cause if there is one and otherwise does nothing, so
      // this also fails when the transport error was dropped.
      EXPECT_THROW(std::rethrow_if_nested(e), http::HttpError) << "the cause is kept";
    }
  }
}

TEST_F(ApiClientTest, MultipartUploadArrivesWithMetadataAndExactContent) {
  fake_.serve_uploads("POST", "/upload/drive/v3/files");
  auto api = client();
  // Content that looks like MIME structure must survive untouched.
  const std::string content = "line 1\r\n--boundary\r\n\r\n" + random_bytes(3000);
  const auto answer = api.execute_upload(
      methods::drive_files_create,
      {{"body", {{"name", "report.txt"}}}, {"fields", "*"}, {"keepRevisionForever", true}},
      media_from_string(content, "text/plain"));
  EXPECT_EQ(answer.at("name"), "report.txt");
  // The answer carries the size as a JSON string, hence the comparison with text and not with a
  // number.
  EXPECT_EQ(answer.at("size").as_string(), std::to_string(content.size()));

  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].upload_type, "multipart");
  EXPECT_EQ(uploads[0].metadata, (boost::json::object{{"name", "report.txt"}}));
  EXPECT_EQ(uploads[0].media_type, "text/plain");
  EXPECT_EQ(uploads[0].content, content);
  const auto r = fake_.requests_to("/upload/drive/v3/files").at(0);
  EXPECT_EQ(r.query_param("uploadType"), "multipart");
  EXPECT_EQ(r.query_param("fields"), "*");
  EXPECT_EQ(r.query_param("keepRevisionForever"), "true");
  EXPECT_TRUE(r.header("Content-Type")->starts_with("multipart/related; boundary="));
}

TEST_F(ApiClientTest, MediaOnlyUploadWithoutMetadataAndWithoutType) {
  fake_.serve_uploads("PATCH", "/upload/drive/v3/files/{id}");
  auto api = client();
  // Without a "body" argument there is no metadata to send, so the upload type is "media" and the
  // bytes travel alone. The absent type falls back to application/octet-stream.
  api.execute_upload(methods::drive_files_update, {{"fileId", "f9"}},
                     media_from_string("new content", std::nullopt));
  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].upload_type, "media");
  EXPECT_EQ(uploads[0].path, "/upload/drive/v3/files/f9");
  EXPECT_EQ(uploads[0].media_type, "application/octet-stream");
  EXPECT_EQ(uploads[0].content, "new content");
  // This method takes no upload, so the call is refused as a programming error with
  // std::invalid_argument.
  EXPECT_THROW(api.execute_upload(methods::drive_files_get, {{"fileId", "f"}},
                                  media_from_string("x", std::nullopt)),
               std::invalid_argument);
}

TEST_F(ApiClientTest, ResumableUploadGoesInChunksAndResendsWhatWasNotAcknowledged) {
  fake_.serve_uploads("POST", "/upload/drive/v3/files");
  auto api = client();
  // Two full granules and 12345 bytes more: with chunks of one granule that makes two full
  // requests and a short last one, the three counted below.
  const std::string content = random_bytes(2 * UPLOAD_CHUNK_GRANULE + 12345);

  auto media = media_from_string(content, "application/pdf", true);
  media.chunk_size = UPLOAD_CHUNK_GRANULE;
  const auto answer =
      api.execute_upload(methods::drive_files_create, {{"body", {{"name", "big.pdf"}}}}, media);
  EXPECT_EQ(answer.at("size").as_string(), std::to_string(content.size()));

  fake_.set_resumable_ack_limit(100 * 1024);  // Google may keep less than a whole chunk
  auto partial = media_from_string(content, "application/pdf", true);
  partial.chunk_size = UPLOAD_CHUNK_GRANULE;
  api.execute_upload(methods::drive_files_create, {{"body", {{"name", "again.pdf"}}}}, partial);

  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].upload_type, "resumable");
  EXPECT_EQ(uploads[0].metadata, (boost::json::object{{"name", "big.pdf"}}));
  EXPECT_EQ(uploads[0].media_type, "application/pdf");
  EXPECT_EQ(uploads[0].chunk_requests, 3);
  EXPECT_EQ(uploads[0].content, content);
  // With less acknowledged than was sent, the client has to go on from the acknowledged offset,
  // which takes more than three requests. The equal content shows that nothing was skipped or
  // stored twice.
  EXPECT_GT(uploads[1].chunk_requests, 3);
  EXPECT_EQ(uploads[1].content, content);

  auto bad = media_from_string(content, "application/pdf", true);
  bad.chunk_size = 1000;
  EXPECT_THROW(api.execute_upload(methods::drive_files_create, {}, bad), std::invalid_argument);
}

// With no bytes there is no ordinary chunk to send, yet the upload still has to be finished so
// that the fake records it.
TEST_F(ApiClientTest, EmptyResumableUploadCompletes) {
  fake_.serve_uploads("POST", "/upload/drive/v3/files");
  auto api = client();
  api.execute_upload(methods::drive_files_create, {{"body", {{"name", "empty"}}}},
                     media_from_string("", "text/plain", true));
  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].content, "");
}

TEST_F(ApiClientTest, MediaDownloadStreamsToTheSink) {
  const std::string content = random_bytes(1 << 20);
  // The content is captured by value here and again in the streaming callback, so neither depends
  // on the test's local variable staying alive.
  fake_.route("GET", "/drive/v3/files/{id}", [this, content](web::Request& r) {
    if (auto denied = fake_.check_bearer(r)) return *denied;
    if (r.query_param("alt") != "media")
      return google_error(400, "expected alt=media", "badRequest", "INVALID_ARGUMENT");
    if (r.path_params.at("id") == "gone")
      return google_error(404, "File not found: gone.", "notFound", "NOT_FOUND");
    return web::streamed("application/pdf", [content](web::ChunkSink& sink) {
      // 1 MiB in steps of 16 KiB makes 64 writes. A write that returns false ends the loop, as
      // happens when the reader has gone.
      for (std::size_t at = 0; at < content.size(); at += 16 * 1024) {
        if (!sink.write(std::string_view(content).substr(at, 16 * 1024))) return;
      }
    });
  });
  auto api = client();
  std::string received;
  int calls = 0;
  const auto result =
      api.download(methods::drive_files_get, {{"fileId", "f1"}, {"acknowledgeAbuse", false}},
                   [&](std::string_view data) {
                     received.append(data);
                     ++calls;
                     return true;
                   });
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.content_type, "application/pdf");
  EXPECT_EQ(received, content);
  EXPECT_GT(calls, 1);
  EXPECT_EQ(fake_.requests().back().query_param("acknowledgeAbuse"), "false");

  // The sink may stop the transfer.
  std::size_t first = 0;
  api.download(methods::drive_files_get, {{"fileId", "f1"}}, [&](std::string_view data) {
    first += data.size();
    return false;
  });
  // Less than the whole content proves that returning false ended the transfer early; how much
  // came in the first piece is left open.
  EXPECT_LT(first, content.size());

  // An error answer never reaches the sink.
  bool touched = false;
  try {
    api.download(methods::drive_files_get, {{"fileId", "gone"}},
                 [&](std::string_view) { return touched = true; });
    FAIL() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.reason(), "notFound");
  }
  EXPECT_FALSE(touched);

  EXPECT_EQ(api.download_bytes(methods::drive_files_get, {{"fileId", "f1"}}), content);
  // The limit of 1000 bytes is far below the 1 MiB served, so the call throws and does not return
  // a shortened string.
  EXPECT_THROW(api.download_bytes(methods::drive_files_get, {{"fileId", "f1"}}, 1000),
               std::length_error);
  // Listing has no media form, so asking to download it is refused with std::invalid_argument.
  EXPECT_THROW(api.download(methods::drive_files_list, {}, [](std::string_view) { return true; }),
               std::invalid_argument);
}

// The first request is answered with a 401 that has a body of its own. The exact comparison shows
// that none of it ends up in front of the exported text, and the two recorded requests show that
// the retry took place.
TEST_F(ApiClientTest, DownloadRetriesAfterRefreshWithoutDuplicatingBytes) {
  fake_.add_refresh_token("refresh-1");
  fake_.route("GET", "/drive/v3/files/{id}/export", [this](web::Request& r) {
    if (auto denied = fake_.check_bearer(r)) return *denied;
    return web::raw_response(200, "exported:" + r.query_param("mimeType").value_or(""),
                             "text/plain");
  });
  auto api = client(user_tokens("stale-token", "refresh-1"));
  EXPECT_EQ(api.download_bytes(methods::drive_files_export,
                               {{"fileId", "doc"}, {"mimeType", "text/plain"}}),
            "exported:text/plain");
  EXPECT_EQ(fake_.requests_to("/drive/v3/files/doc/export").size(), 2u);
}

}  // namespace
}  // namespace kivo::google_api
