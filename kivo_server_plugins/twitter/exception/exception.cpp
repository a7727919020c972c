/*
 * Builds the plugin's error: a fixed prefix before the given text, with status 400.
 */
#include "kivo_server_plugins/twitter/exception/exception.h"

namespace kivo::twitter {

TwitterException::TwitterException(const std::string& validation_message)
    : KivoException("Invalid Twitter API response: " + validation_message, 400) {}

}  // namespace kivo::twitter
