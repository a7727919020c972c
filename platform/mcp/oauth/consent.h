#pragma once
// The pages a user's browser sees during authorization: the consent form and error pages.
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/response.h"

namespace kivo::mcp::oauth {

struct ConsentPage {
  std::string server_name;
  std::string client_name;  // the registered name, or the client id when it gave none
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string action_url;  // where the form posts
  std::string txn_id;
  std::string csrf_token;
};

using kivo::web::html_escape;

// HTML answers that may not be framed, cached or run scripts.
web::Response consent_page(const ConsentPage& page);
web::Response error_page(int status, std::string_view title, std::string_view message);

}  // namespace kivo::mcp::oauth
