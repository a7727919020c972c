#include "kivo_server_plugins/common/exception.h"

#include "kivo_server_plugins/utils/request.h"

namespace kivo::common {

std::string_view to_value(KivoOAuth2ErrorEnum e) {
  switch (e) {
    case KivoOAuth2ErrorEnum::INVALID_REQUEST:
      return "invalid_request";
    case KivoOAuth2ErrorEnum::INTEGRATION_ERROR:
      return "integration_error";
    case KivoOAuth2ErrorEnum::CANCELLED_ERROR:
      return "cancelled_error";
    case KivoOAuth2ErrorEnum::USER_DUPLICATE_ERROR:
      return "duplicate_user_error";
  }
  return "integration_error";
}

std::string to_string(KivoOAuth2ErrorEnum e) {
  const char* name = "INTEGRATION_ERROR";
  switch (e) {
    case KivoOAuth2ErrorEnum::INVALID_REQUEST:
      name = "INVALID_REQUEST";
      break;
    case KivoOAuth2ErrorEnum::INTEGRATION_ERROR:
      name = "INTEGRATION_ERROR";
      break;
    case KivoOAuth2ErrorEnum::CANCELLED_ERROR:
      name = "CANCELLED_ERROR";
      break;
    case KivoOAuth2ErrorEnum::USER_DUPLICATE_ERROR:
      name = "USER_DUPLICATE_ERROR";
      break;
  }
  return std::string("KivoOAuth2ErrorEnum.") + name;
}

OAuth2CallbackException::OAuth2CallbackException(KivoOAuth2ErrorEnum error,
                                                 std::string callback_url)
    : KivoException("OAuth2 callback error: " + to_string(error), 302),
      error_(to_value(error)),
      callback_url_(std::move(callback_url)) {}

std::string OAuth2CallbackException::redirect_location() const {
  return kivo::utils::append_query_param(callback_url_, "error", error_);
}

InvalidOAuth2StateException::InvalidOAuth2StateException()
    : KivoException(std::string(to_value(KivoOAuth2ErrorEnum::INVALID_REQUEST)), 400) {}

IntegrationExistsException::IntegrationExistsException(const std::string& plugin_name,
                                                       const std::string& user_id)
    : KivoException("Integration conflict: Account " + user_id + " is already exists on " +
                        plugin_name +
                        " integration. To reintegrate, please remove old integration first.",
                    409) {}

IntegrationDoesNotExistException::IntegrationDoesNotExistException(const std::string& plugin_name,
                                                                   const std::string& user_id)
    : KivoException("Integration does not exist: No " + user_id + " account found on " +
                        plugin_name + ". Please integrate first.",
                    404) {}

}  // namespace kivo::common
