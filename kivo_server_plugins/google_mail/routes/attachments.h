#pragma once
// POST "/get_attachment": one attachment of a message as a file download (HTTP only).
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_server_plugins/google_mail/requests/attachments.h"
#include "kivo_server_plugins/google_mail/router.h"
#include "kivo_server_plugins/google_mail/services/attachments.h"
#include "kivo_server_plugins/handler/http_response.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_mail::routes {

class GoogleMailAttachmentsRoutes {
 public:
  explicit GoogleMailAttachmentsRoutes(GetAuthScheme get_auth_scheme)
      : get_auth_scheme_(std::move(get_auth_scheme)) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleMailAttachmentsRoutes>& routes);

  // The decoded bytes, typed by their content, named <message_id>_<ms><extension>.
  std::shared_ptr<kivo::handler::StreamingResponse> get_attachment(
      const requests::GetAttachmentsRequest& request,
      const kivo::handler::ExposedDefaultHeaders& http_headers) const;

  // Content-Disposition (the name quoted, '"' and '\' escaped; std::invalid_argument for a
  // name with control characters), then Content-Length unless the size is 0; and status 200.
  static std::pair<kivo::handler::ResponseHeaders, int> _prepare_download_response_metadata(
      const std::string& file_name, std::size_t file_size);
  // The media type libmagic reads in the bytes.
  static std::string identify_file_details(std::string_view byte_data);
  // Strict URL-safe Base64 (padding optional); std::invalid_argument for anything else.
  static std::string decode_base64url_strict(std::string_view text);
  // The decoded `data` of users.messages.attachments.get, read and decoded as Gmail's answer
  // arrives. std::runtime_error when the answer holds no data text, KivoException (502) when it
  // is no JSON object, std::invalid_argument when the data is no strict base64url.
  static std::string fetch_attachment_bytes(const services::GoogleMailAttachmentsService& service,
                                            const std::string& message_id,
                                            const std::string& attachment_id);

 private:
  const GetAuthScheme get_auth_scheme_;
};

}  // namespace kivo::google_mail::routes
