/*
 * Reads Drive content into memory, at most MAX_CONTENT_BYTES of it. Exports, revisions and file
 * media are single client calls wrapped in capped(), which turns an overrun into
 * ContentTooLargeError. download_file takes longer: it renews the token, starts a Drive operation,
 * polls until that yields an address, checks the host and then fetches the content with its own
 * HTTP request.
 */
#include "kivo_server_plugins/google_drive/services/download.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/url/parse.hpp>

#include "kivo_server_plugins/google_drive/constants/convert_markdown.h"
#include "platform/fiber/fiber.h"
#include "platform/google_api/api_client.h"
#include "platform/google_api/error.h"
#include "platform/google_api/token_source.h"
#include "platform/http_client/client.h"

namespace kivo::google_drive::services {

namespace methods = google_api::methods;
using std::chrono::milliseconds;

namespace {

// Serves three times: as the polling budget, the connect time-out and the idle time-out. The last
// is cut to whole seconds, so a setting of 1.5 s would give 1500 ms here but 1 s of idling.
const auto TRANSFER_TIMEOUT =
    std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(
        constants::GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS));
constexpr auto POLL_INTERVAL = milliseconds(500);

// The shift turns bytes into MiB: 256 << 20 bytes reads as "256 MiB".
std::string too_large_message() {
  return "File content exceeds the limit of " + std::to_string(MAX_CONTENT_BYTES >> 20) + " MiB";
}

// The client reports a body over the cap as std::length_error, which would carry no HTTP status;
// here it becomes the 413 error. Other exceptions pass through unchanged.
template <class F>
std::string capped(F&& read) {
  try {
    return read();
  } catch (const std::length_error&) {
    throw ContentTooLargeError(too_large_message());
  }
}

// Nothing means "no address yet": a missing or mistyped field counts the same as an unfinished
// operation, and the caller decides whether to go on polling.
std::optional<std::string> download_uri(const boost::json::object& operation) {
  const auto* response = operation.if_contains("response");
  if (response == nullptr || !response->is_object()) return std::nullopt;
  const auto* uri = response->as_object().if_contains("downloadUri");
  if (uri == nullptr || !uri->is_string()) return std::nullopt;
  return std::string(uri->get_string());
}

bool is_done(const boost::json::object& operation) {
  const auto* done = operation.if_contains("done");
  return done != nullptr && done->is_bool() && done->get_bool();
}

}  // namespace

GoogleDriveDownloadService::GoogleDriveDownloadService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleDriveServiceBase(credentials) {}

std::string GoogleDriveDownloadService::export_file(const boost::json::object& params) {
  return capped([&] {
    return service->download_bytes(methods::drive_files_export, filter_none_params(params),
                                   MAX_CONTENT_BYTES);
  });
}

std::string GoogleDriveDownloadService::get_revision_media(const boost::json::object& params) {
  return capped([&] {
    return service->download_bytes(methods::drive_revisions_get, filter_none_params(params),
                                   MAX_CONTENT_BYTES);
  });
}

std::string GoogleDriveDownloadService::get_file_media(const boost::json::object& params) {
  return capped([&] {
    return service->download_bytes(methods::drive_files_get, filter_none_params(params),
                                   MAX_CONTENT_BYTES);
  });
}

DownloadedContent GoogleDriveDownloadService::download_file(const std::string& file_id) {
  // Renewed at every call, through the source of the API calls: stored tokens are written back
  // and shared, and a renewal by files.download below reaches the content request too.
  google_api::TokenSource& tokens = service->tokens();
  tokens.refresh(tokens.access_token());

  // Bounds the preparation only; the content request has its own limits. It is checked between
  // polls, so a slow call is not cut short and an address that arrives late is still used.
  const auto deadline = std::chrono::steady_clock::now() + TRANSFER_TIMEOUT;
  boost::json::object operation =
      service->execute(methods::drive_files_download, {{"fileId", file_id}});
  std::optional<std::string> uri = download_uri(operation);
  while (!uri) {
    // Reached only without an address. A finished operation will not gain one, and one without a
    // name cannot be polled, so both end here instead of looping.
    if (is_done(operation) || !operation.contains("name")) {
      throw kivo_core::KivoException(
          "Drive's download of file " + file_id + " ended without a download address", 502);
    }
    // Looks one interval ahead: with 0.3 s left it gives up now rather than sleep 0.5 s past the
    // deadline.
    if (std::chrono::steady_clock::now() + POLL_INTERVAL > deadline) {
      throw http::HttpError(http::HttpError::Kind::timeout,
                            "Drive's download of file " + file_id + " is still being prepared");
    }
    kivo::fiber::sleep_for(POLL_INTERVAL);
    operation = service->execute(methods::drive_operations_get, {{"name", operation.at("name")}});
    uri = download_uri(operation);
  }

  // The bearer token goes to Google's hosts only.
  const auto parsed = boost::urls::parse_absolute_uri(*uri);
  // Tests the address as Drive gave it, before rewrite() may change it, and before a token is
  // attached.
  if (!parsed || !google_api::is_google_host(parsed->host())) {
    throw kivo_core::KivoException(
        "Drive's download address for file " + file_id + " is not on a Google host", 502);
  }
  http::Request request;
  request.method = "GET";
  request.url = service->endpoints().rewrite(*uri);
  request.follow_redirects = true;
  request.connect_timeout = TRANSFER_TIMEOUT;
  request.idle_timeout = std::chrono::duration_cast<std::chrono::seconds>(TRANSFER_TIMEOUT);
  request.timeout = DOWNLOAD_TRANSFER_LIMIT;
  request.max_body_bytes = MAX_CONTENT_BYTES;
  http::Response response;
  const auto started = std::chrono::steady_clock::now();
  try {
    // A refused token is renewed once, as for the API calls.
    const std::string token = tokens.access_token();
    request.headers = {{"Authorization", "Bearer " + token}};
    request.retry = google_api::renew_refused_token(tokens, token);
    response = http::default_client().send(request);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::too_large)
      throw ContentTooLargeError(too_large_message());
    // Phase time-outs and the overall limit share one kind, so elapsed time tells them apart: a
    // stall after 3 minutes is rethrown as it is, one at 30 minutes becomes TransferLimitError
    // with the original nested inside. That type is itself an HttpError, so handlers of the base
    // still catch it.
    if (e.kind() == http::HttpError::Kind::timeout &&
        std::chrono::steady_clock::now() - started >= DOWNLOAD_TRANSFER_LIMIT)
      std::throw_with_nested(
          TransferLimitError("Drive's download of file " + file_id +
                             " did not finish within the limit of one download"));
    throw;
  }
  if (response.status >= 400) throw google_api::GoogleApiError(response.status, response.body);
  return DownloadedContent{std::move(response.body),
                           media_type_of(response.header("Content-Type"))};
}

std::optional<std::string> GoogleDriveDownloadService::media_type_of(
    const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  // Without a ";" find gives npos and the whole value is kept. " Text/HTML ; charset=utf-8" ends
  // up as "text/html".
  std::string type = value->substr(0, value->find(';'));
  const auto not_space = [](unsigned char c) { return c != ' ' && c != '\t'; };
  type.erase(type.begin(), std::find_if(type.begin(), type.end(), not_space));
  type.erase(std::find_if(type.rbegin(), type.rend(), not_space).base(), type.end());
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A value such as "html", or one left empty by trimming, lands here.
  if (std::count(type.begin(), type.end(), '/') != 1) return "text/plain";
  return type;
}

}  // namespace kivo::google_drive::services
