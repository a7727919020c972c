#pragma once
// Drive file content: exports, revision media and file media read whole, and the download
// through the address Drive's files.download operation hands out.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_drive/services/base.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::google_drive::services {

// Content reads stop beyond this many bytes.
inline constexpr std::size_t MAX_CONTENT_BYTES = std::size_t(256) << 20;

// 413: a file larger than the server holds in memory.
class ContentTooLargeError : public kivo_core::KivoException {
 public:
  explicit ContentTooLargeError(std::string message) : KivoException(std::move(message), 413) {}
};

// A download that did not finish within the bound on one whole transfer.
class TransferLimitError : public kivo::http::HttpError {
 public:
  explicit TransferLimitError(const std::string& message) : HttpError(Kind::timeout, message) {}
};

// The bound on one whole transfer of download_file, besides the time-out of each phase.
inline constexpr std::chrono::minutes DOWNLOAD_TRANSFER_LIMIT{30};

struct DownloadedContent {
  std::string content;
  std::optional<std::string> mime_type;  // the answer's media type, lower case; nothing if none
};

class GoogleDriveDownloadService : public GoogleDriveServiceBase {
 public:
  explicit GoogleDriveDownloadService(const kivo::auth::AuthenticationScheme& credentials);
  virtual ~GoogleDriveDownloadService() = default;

  // Raw bytes of files.export, revisions.get and files.get with alt=media; parameters less
  // their nulls. GoogleApiError for Drive's refusals, ContentTooLargeError past the cap.
  virtual std::string export_file(const boost::json::object& params);
  virtual std::string get_revision_media(const boost::json::object& params);
  virtual std::string get_file_media(const boost::json::object& params);

  // Renews the access token of the API client (stored tokens are written back), asks
  // files.download for the address (polling operations.get every 0.5 s until the operation
  // holds one, within the time-out), then GETs it with the token current by then, following
  // redirects, 120 s to connect and per read, DOWNLOAD_TRANSFER_LIMIT in all; a refused token
  // is renewed once. GoogleApiError for an error status of Drive or of the content answer;
  // kivo::http::HttpError (kind timeout) when a phase or the polling runs out of time,
  // TransferLimitError past the bound.
  virtual DownloadedContent download_file(const std::string& file_id);

  // The media type of a Content-Type value: before ";", trimmed, lower case; "text/plain" when
  // that does not hold exactly one "/"; nothing for a missing or empty value.
  static std::optional<std::string> media_type_of(const std::optional<std::string>& value);
};

}  // namespace kivo::google_drive::services
