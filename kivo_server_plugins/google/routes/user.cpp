#include "kivo_server_plugins/google/routes/user.h"

#include <optional>
#include <string>

#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/google/services/user_info.h"
#include "platform/record/record.h"

namespace kivo::google::routes {

// What MCP clients see as the tool's description.
constexpr const char* USERINFO_DOC =
    "Get user information from Google OAuth2 API.\n\n"
    "            Args:\n"
    "                http_headers: The HTTP headers object.\n"
    "            ";

namespace {

// Google's userinfo (OAuth2 v2) as the route passes it on; the members the granted scopes allow.
struct UserInfo {
  std::string id;
  std::optional<std::string> email;
  std::optional<bool> verified_email;
  std::optional<std::string> name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> picture;
  std::optional<std::string> locale;
  std::optional<std::string> hd;
  static void describe(kivo::record::Binder<UserInfo>& b) {
    b.name("GoogleUserInfo").description("The signed-in Google user.");
    b.field("id", &UserInfo::id).required().description("The user's Google ID");
    b.field("email", &UserInfo::email).default_value(nullptr).description("The address");
    b.field("verified_email", &UserInfo::verified_email)
        .default_value(nullptr)
        .description("Whether Google verified the address");
    b.field("name", &UserInfo::name).default_value(nullptr).description("The full name");
    b.field("given_name", &UserInfo::given_name).default_value(nullptr).description("First name");
    b.field("family_name", &UserInfo::family_name).default_value(nullptr).description("Last name");
    b.field("picture", &UserInfo::picture).default_value(nullptr).description("The photo's URL");
    b.field("locale", &UserInfo::locale).default_value(nullptr).description("The language");
    b.field("hd", &UserInfo::hd).default_value(nullptr).description("The Workspace domain");
  }
};

}  // namespace

void GoogleUserRoutes::declare_routes(kivo::handler::RouteTable<GoogleUserRoutes>& routes) {
  routes.post("/userinfo", "userinfo", USERINFO_DOC, &GoogleUserRoutes::userinfo, {"http_headers"})
      .result_type(kivo::handler::type_of<UserInfo>());
}

boost::json::object GoogleUserRoutes::userinfo(
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleUserInfoService service(*credentials);
  return service.get_user_info();
}

}  // namespace kivo::google::routes
