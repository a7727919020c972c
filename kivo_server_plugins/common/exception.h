#pragma once
// Integration exceptions and the error codes of a failed OAuth 2.0 callback.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::common {

enum class KivoOAuth2ErrorEnum {
  INVALID_REQUEST,
  INTEGRATION_ERROR,
  CANCELLED_ERROR,
  USER_DUPLICATE_ERROR
};

// The member's text value ("cancelled_error").
std::string_view to_value(KivoOAuth2ErrorEnum e);
// The member's text form ("KivoOAuth2ErrorEnum.CANCELLED_ERROR").
std::string to_string(KivoOAuth2ErrorEnum e);

// A failed OAuth 2.0 callback. The host answers it with a 302 redirect that sends the browser
// back to `callback_url` with the error code as query parameter "error".
class OAuth2CallbackException : public kivo_core::KivoException,
                                public kivo_core::RedirectingException {
 public:
  OAuth2CallbackException(KivoOAuth2ErrorEnum error, std::string callback_url);
  // The member's value.
  const std::string& error() const noexcept { return error_; }
  const std::string& callback_url() const noexcept { return callback_url_; }
  // callback_url with "error" set; std::invalid_argument for a URL that cannot take a query.
  std::string redirect_location() const override;

 private:
  std::string error_;
  std::string callback_url_;
};

class InvalidOAuth2StateException : public kivo_core::KivoException {
 public:
  InvalidOAuth2StateException();
};

class IntegrationExistsException : public kivo_core::KivoException {
 public:
  IntegrationExistsException(const std::string& plugin_name, const std::string& user_id);
};

class IntegrationDoesNotExistException : public kivo_core::KivoException {
 public:
  explicit IntegrationDoesNotExistException(const std::string& plugin_name,
                                            const std::string& user_id = "DEFAULT");
};

// Raised by a plugin whose stored token expired and could not be refreshed.
class ExpiredTokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The provider refused to refresh a stored integration's tokens: the integration needs a new
// sign-in (status 401). `provider_answer` is the token endpoint's answer.
class TokenRefreshFailedException : public kivo_core::KivoException {
 public:
  explicit TokenRefreshFailedException(const std::string& provider_answer)
      : kivo_core::KivoException(
            "Failed to refresh token, the integration needs a new sign-in: " + provider_answer,
            401) {}
};

}  // namespace kivo::common
