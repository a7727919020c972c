// The GitHub stand-in as a process, for end-to-end tests: prints {"github": root_url} on one
// line, then serves until its standard input closes. Besides the REST and GraphQL answers the
// test queues, it plays GitHub's OAuth web side for one OAuth app: the token exchange of the
// codes the test registers (each usable once), GET /user for the tokens they gave, and the grant
// revocation. Control interface (never recorded):
//   POST /_fake/reply  {"method", "path", "status", "body", "headers": {name: value}}
//   POST /_fake/oauth/app  {"client_id", "client_secret"}
//   POST /_fake/oauth/code {"code", "access_token", "login", "scope", "revoke_status"}
//   GET  /_fake/requests   every recorded request: method, path, raw_path, query, headers, body
//   GET  /_fake/verdicts   {"findings": [...]}: what GitHub would refuse of every recorded request
#include <cctype>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/web/request.h"
#include "tests/support/fake_github/fake_github.h"

namespace {

namespace json = boost::json;
using kivo::testing::GithubReply;
using kivo::testing::GithubRequest;
using kivo::testing::json_reply;

// What one registered code stands for. The exchange copies it from codes to tokens; revoke_status
// is the status a later revocation answers with.
struct Grant {
  std::string access_token;
  std::string login;
  std::string scope;
  int revoke_status = 204;
};

// State shared by the fallback, which plays the OAuth side, and the control hook, which sets it
// up. codes is keyed by the code and tokens by the access token.
struct OauthApp {
  std::mutex mutex;  // guards everything below
  std::string client_id = "github-client";
  std::string client_secret = "github-secret";
  std::map<std::string, Grant> codes;   // not yet exchanged
  std::map<std::string, Grant> tokens;  // handed out, not revoked
  std::int64_t next_user_id = 1000;
};

// Builds the web response of a control route directly; json_reply instead builds a GithubReply,
// which FakeGithub turns into a response itself.
kivo::web::Response json_response(int status, const json::value& body) {
  kivo::web::Response r;
  r.status = status;
  r.body = json::serialize(body);
  r.add_header("Content-Type", "application/json");
  return r;
}

// A member of another type counts as absent, so a number under `key` yields the fallback and no
// error.
std::string text_of(const json::object& o, const char* key, std::string fallback = {}) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : fallback;
}

// Gathers six bits per character and emits a byte whenever eight are ready; bits is the number of
// spare bits minus eight. For "TWE=": T (19) leaves bits at -2, W (22) makes value 1238 and bits
// 4, so 1238 >> 4 = 77 is 'M'; E (4) then yields 97, 'a'. Older bits stay in value, and the 0xFF
// mask drops them.
std::string base64_decode(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -8;
  for (char c : in) {
    const auto pos = alphabet.find(c);
    // Padding '=' is outside the alphabet, so it ends the decoding.
    if (pos == std::string::npos) break;
    value = (value << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// GitHub's OAuth web side and the calls a token makes on the REST side.
std::optional<GithubReply> oauth(OauthApp& app, const GithubRequest& r) {
  // Held for the whole call, so looking up a code, erasing it and storing its token are one step
  // and two exchanges cannot both use the same code.
  std::lock_guard lock(app.mutex);
  if (r.method == "POST" && r.path == "/login/oauth/access_token") {
    std::map<std::string, std::string> form;
    for (auto& [k, v] : kivo::testing::oauth_form(r.body)) form[k] = v;
    // Credentials are compared before the code is looked up, so a wrong secret does not use the
    // code up. Both refusals come with status 200, so a client has to look for the error member.
    // Members missing from the form read as empty through operator[].
    if (form["client_id"] != app.client_id || form["client_secret"] != app.client_secret)
      return json_reply(
          200, {{"error", "incorrect_client_credentials"},
                {"error_description", "The client_id and/or client_secret passed are incorrect."}});
    auto it = app.codes.find(form["code"]);
    if (it == app.codes.end())
      return json_reply(200, {{"error", "bad_verification_code"},
                              {"error_description", "The code passed is incorrect or expired."}});
    // Copied before the erase, which invalidates `it`.
    Grant grant = it->second;
    app.codes.erase(it);
    app.tokens[grant.access_token] = grant;
    return json_reply(
        200,
        {{"access_token", grant.access_token}, {"token_type", "bearer"}, {"scope", grant.scope}});
  }
  if (r.method == "GET" && r.path == "/user") {
    const std::string authorization = r.header("Authorization").value_or("");
    // "Bearer " is seven characters long, so substr(7) is the bare token. Another scheme is
    // treated like an unknown token.
    const auto it = authorization.starts_with("Bearer ") ? app.tokens.find(authorization.substr(7))
                                                         : app.tokens.end();
    if (it == app.tokens.end()) return json_reply(401, {{"message", "Bad credentials"}});
    return json_reply(200,
                      {{"login", it->second.login}, {"id", app.next_user_id++}, {"type", "User"}});
  }
  // The path follows the client id currently set; a request naming another id falls through to the
  // 404.
  if (r.method == "DELETE" && r.path == "/applications/" + app.client_id + "/grant") {
    const std::string authorization = r.header("Authorization").value_or("");
    if (!authorization.starts_with("Basic ") ||
        base64_decode(authorization.substr(6)) != app.client_id + ":" + app.client_secret)
      return json_reply(401, {{"message", "Bad credentials"}});
    const json::value body = r.json();
    const std::string token = body.is_object() ? text_of(body.get_object(), "access_token") : "";
    const auto it = app.tokens.find(token);
    if (it == app.tokens.end()) return json_reply(404, {{"message", "Not Found"}});
    const int status = it->second.revoke_status;
    // Only 204 really revokes: afterwards GET /user answers 401 for the token and a second
    // revocation gets 404. With any other status the token keeps working.
    if (status == 204) {
      app.tokens.erase(it);
      return GithubReply{204, "", {}};
    }
    return json_reply(status, {{"message", "Revocation refused"}});
  }
  return std::nullopt;
}

// Header names are lowered so that a test can look them up without knowing the sender's spelling;
// of headers that differ only in case, the last value stays. The cast to unsigned char is needed
// because std::tolower is undefined for negative values.
json::object recorded(const GithubRequest& r) {
  json::object headers;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value;
  }
  return {{"method", r.method},   {"path", r.path},     {"raw_path", r.raw_path},
          {"query", r.raw_query}, {"headers", headers}, {"body", r.body}};
}

}  // namespace

int main() {
  kivo::testing::FakeGithub github;
  OauthApp app;
  // Runs only when no reply is queued for the method and path, so a test can override any OAuth
  // answer by queueing its own.
  github.set_fallback([&app](const GithubRequest& r) { return oauth(app, r); });
  github.set_control([&](const kivo::web::Request& request) -> std::optional<kivo::web::Response> {
    // Other paths go on to be recorded and answered as GitHub requests.
    if (!request.path.starts_with("/_fake/")) return std::nullopt;
    // Malformed JSON, a missing member or one of the wrong type throws below and comes back as a
    // 400 with the message.
    try {
      if (request.method == "GET" && request.path == "/_fake/requests") {
        json::array out;
        for (const auto& r : github.requests()) out.push_back(recorded(r));
        return json_response(200, out);
      }
      if (request.method == "GET" && request.path == "/_fake/verdicts") {
        const auto requests = github.requests();
        json::array findings;
        for (const auto& f : kivo::testing::judge_requests(requests)) findings.emplace_back(f);
        // A copy, so the app's mutex is not held while the requests are searched.
        std::string secret;
        {
          std::lock_guard lock(app.mutex);
          secret = app.client_secret;
        }
        for (const auto& r : requests) {
          // The query is searched as sent and then decoded, since a secret "a/b" may travel as
          // "a%2Fb", which only the decoded pass finds.
          bool in_url = (r.path + "?" + r.raw_query).find(secret) != std::string::npos;
          for (const auto& [name, value] : kivo::testing::oauth_form(r.raw_query))
            in_url = in_url || value.find(secret) != std::string::npos;
          // An empty secret would be found in every URL, so it is not looked for.
          if (!secret.empty() && in_url)
            findings.emplace_back(r.method + " " + r.raw_path +
                                  ": the client secret is in the URL");
        }
        return json_response(200, json::object{{"findings", findings}});
      }
      // The GET routes return above this line because a request without a body fails to parse
      // here.
      const json::object body = json::parse(request.body).as_object();
      if (request.method == "POST" && request.path == "/_fake/reply") {
        GithubReply reply;
        reply.status = static_cast<int>(body.at("status").to_number<std::int64_t>());
        if (const auto* b = body.if_contains("body"); b && !b->is_null()) {
          // This replaces the whole reply, so the status is passed along and the test's headers
          // are added only afterwards. An absent or null body skips it and leaves the reply
          // without a Content-Type.
          reply = json_reply(reply.status, *b);
        }
        if (const auto* h = body.if_contains("headers"))
          for (const auto& [name, value] : h->as_object())
            reply.headers.emplace_back(std::string(name), std::string(value.as_string()));
        github.reply(text_of(body, "method"), text_of(body, "path"), std::move(reply));
        return json_response(200, json::object{{"ok", true}});
      }
      if (request.method == "POST" && request.path == "/_fake/oauth/app") {
        // Changes the credentials only; codes and tokens already registered stay usable.
        std::lock_guard lock(app.mutex);
        app.client_id = text_of(body, "client_id");
        app.client_secret = text_of(body, "client_secret");
        return json_response(200, json::object{{"ok", true}});
      }
      if (request.method == "POST" && request.path == "/_fake/oauth/code") {
        // revoke_status is left out, so it keeps its default of 204 unless the test names one.
        Grant grant{text_of(body, "access_token"), text_of(body, "login"), text_of(body, "scope")};
        if (const auto* s = body.if_contains("revoke_status"))
          grant.revoke_status = static_cast<int>(s->to_number<std::int64_t>());
        std::lock_guard lock(app.mutex);
        // Registering a code again replaces its grant and makes an exchanged code usable once
        // more.
        app.codes[text_of(body, "code")] = grant;
        return json_response(200, json::object{{"ok", true}});
      }
    } catch (const std::exception& e) {
      return json_response(400, json::object{{"error", e.what()}});
    }
    return json_response(404, json::object{{"error", "no such control route"}});
  });
  // Printed after both hooks are set, so whoever reads the address finds them working. std::endl
  // flushes, without which the line could sit in the buffer of a pipe while the reader waits.
  std::cout << json::serialize(json::object{{"github", github.base_url()}}) << std::endl;
  std::string line;
  // Input lines are discarded. At end of input main returns, and the destructor of github stops
  // the server.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
