#include "kivo_server_plugins/common/email.h"

#include <algorithm>

namespace kivo::common {

std::optional<std::string> extract_domain_from_an_email_address(std::string_view email_address) {
  const auto parts =
      static_cast<std::size_t>(std::count(email_address.begin(), email_address.end(), '@')) + 1;
  if (parts != _LIST_LENGTH_OF_SPLIT_DOMAIN_FROM_EMAIL) return std::nullopt;
  return std::string(email_address.substr(email_address.find('@') + 1));
}

}  // namespace kivo::common
