#include "platform/mcp/oauth/consent.h"

namespace kivo::mcp::oauth {

namespace {

constexpr std::string_view STYLE =
    "body{font-family:system-ui,sans-serif;max-width:36rem;margin:3rem auto;padding:0 1rem;"
    "color:#222}code{word-break:break-all}ul{padding-left:1.2rem}"
    "button{font-size:1rem;padding:.5rem 1.2rem;margin-right:.6rem}";

web::Response html(int status, std::string title, std::string body) {
  std::string text =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>" +
      html_escape(title) + "</title><style>" + std::string(STYLE) + "</style></head><body>" + body +
      "</body></html>";
  web::Response response = web::text_response(status, std::move(text), "text/html; charset=utf-8");
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                      "base-uri 'none'");
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

web::Response consent_page(const ConsentPage& page) {
  std::string scopes;
  for (const std::string& scope : page.scopes)
    scopes += "<li><code>" + html_escape(scope) + "</code></li>";
  if (scopes.empty()) scopes = "<li>none</li>";
  std::string body = "<h1>Authorize " + html_escape(page.client_name) +
                     "</h1>"
                     "<p>The application <strong>" +
                     html_escape(page.client_name) + "</strong> (client id <code>" +
                     html_escape(page.client_id) + "</code>) asks to use " +
                     html_escape(page.server_name) +
                     " on your behalf.</p>"
                     "<p>Scopes requested:</p><ul>" +
                     scopes +
                     "</ul>"
                     "<p>After you sign in you will be sent to:<br><code>" +
                     html_escape(page.redirect_uri) +
                     "</code></p>"
                     "<p>Approve only if you started this sign-in and trust this address.</p>"
                     "<form method=\"post\" action=\"" +
                     html_escape(page.action_url) +
                     "\">"
                     "<input type=\"hidden\" name=\"txn_id\" value=\"" +
                     html_escape(page.txn_id) +
                     "\">"
                     "<input type=\"hidden\" name=\"csrf_token\" value=\"" +
                     html_escape(page.csrf_token) +
                     "\">"
                     "<button type=\"submit\" name=\"action\" value=\"approve\">Approve</button>"
                     "<button type=\"submit\" name=\"action\" value=\"deny\">Deny</button></form>";
  return html(200, "Authorize " + page.client_name, std::move(body));
}

web::Response error_page(int status, std::string_view title, std::string_view message) {
  return html(status, std::string(title),
              "<h1>" + html_escape(title) + "</h1><p>" + html_escape(message) + "</p>");
}

}  // namespace kivo::mcp::oauth
