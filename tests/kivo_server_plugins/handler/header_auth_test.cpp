/*
 * Checks how request headers are read and how an API key decides whether a request is
 * authenticated. The header tests feed one list of name/value pairs to a typed record and to a raw
 * lookup object, then compare the record with what validating a folded JSON object gives. The key
 * tests share one process-wide environment variable, which a scoped guard sets and later puts
 * back. A fake host notes the keys it is asked about, so a test can tell a decision taken from the
 * setting from one left to the host.
 */
#include <cctype>
#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kivo_server_plugins/handler/auth.h"
#include "kivo_server_plugins/handler/header.h"
#include "platform/kivo_core/exceptions.h"

namespace json = boost::json;
using namespace kivo::handler;
using kivo::handler::auth::ApiKeyAuthenticationSchema;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(HeadersTest, NoHeaders) {
  ExposedDefaultHeaders h = ExposedDefaultHeaders::from_headers({});
  EXPECT_EQ(h.x_api_key, "");
  // The key is left out of this loop because it defaults to an empty string, while these fields
  // hold no value until their header is sent.
  for (const auto* field : {&h.authorization, &h.x_kivo_integration, &h.content_type, &h.accept,
                            &h.user_agent, &h.x_forwarded_for, &h.x_forwarded_proto})
    EXPECT_FALSE(field->has_value());
  HttpHeaders raw;
  EXPECT_FALSE(raw.authorization());
  EXPECT_FALSE(raw.content_type());
  EXPECT_FALSE(raw.accept());
  EXPECT_FALSE(raw.get_header("x-api-key"));
}

TEST(HeadersTest, NamesFoldAndValuesStayAsSent) {
  // Two entries matter beyond their names: Authorization is sent empty, and Accept is sent twice
  // in different case, so the later "b" has to win.
  Headers sent = {{"X-API-KEY", "k"},
                  {"Authorization", ""},
                  {"x-kivo-integration", "me@example.test"},
                  {"Content-Type", "application/json"},
                  {"User-Agent", "agent/1"},
                  {"X-Forwarded-For", "1.2.3.4, 5.6.7.8"},
                  {"X-Forwarded-Proto", "https"},
                  {"X-Request-Id", "r1"},
                  {"Accept", "a"},
                  {"ACCEPT", "b"}};
  ExposedDefaultHeaders h = ExposedDefaultHeaders::from_headers(sent);
  EXPECT_EQ(h.x_api_key, "k");
  // Sent but empty differs from not sent: an optional without a value would not compare equal to
  // "".
  EXPECT_EQ(h.authorization, "");
  EXPECT_EQ(h.x_kivo_integration, "me@example.test");
  EXPECT_EQ(h.content_type, "application/json");
  EXPECT_EQ(h.user_agent, "agent/1");
  EXPECT_EQ(h.x_forwarded_for, "1.2.3.4, 5.6.7.8");
  EXPECT_EQ(h.x_forwarded_proto, "https");
  EXPECT_EQ(h.accept, "b");
  // The record folds hyphens to underscores, so the underscore spelling reaches the same field.
  // The raw lookup is stricter, as the content_type check below shows.
  EXPECT_EQ(ExposedDefaultHeaders::from_headers({{"X_API_KEY", "u"}}).x_api_key, "u");

  // A copy, a view and a copy of the mapping answer alike.
  std::map<std::string, std::string> mapping;
  for (const auto& [name, value] : sent) mapping[name] = value;  // "ACCEPT" sorts before "Accept"
  // In byte order "ACCEPT" comes first, which would leave "a" as the last value seen. Lower-case
  // "accept" sorts after "Accept", so "b" is last again, as in the sent list.
  mapping.erase("ACCEPT");
  mapping["accept"] = "b";
  for (const HttpHeaders& raw :
       {HttpHeaders(sent), HttpHeaders::view_of(sent), HttpHeaders(mapping)}) {
    for (const char* name : {"X-Api-Key", "x-api-key", "X-API-KEY"})
      EXPECT_EQ(raw.get_header(name), "k") << name;
    EXPECT_EQ(raw.authorization(), "");
    EXPECT_EQ(raw.get_header("x-request-id"), "r1");
    EXPECT_EQ(raw.accept(), "b");
    EXPECT_EQ(raw.content_type(), "application/json");
    EXPECT_FALSE(raw.get_header("x-never-sent"));
  }
  HttpHeaders raw(sent);
  EXPECT_FALSE(HttpHeaders(Headers{{"content_type", "x"}}).content_type())
      << "only the hyphenated raw name counts";
  EXPECT_FALSE(raw.get_header("x-never-sent"));
}

// The direct reading of raw headers gives what validating the folded (and trimmed) mapping gives,
// fields set included.
TEST(HeadersTest, FromHeadersMatchesValidatingTheMapping) {
  // The lists cover no headers, a name repeated in another case, unknown and near-miss names such
  // as x-api-keys, names already written with underscores, and names with whitespace around them.
  const Headers cases[] = {
      {},
      {{"X-Forwarded-Proto", "http"}, {"x-api-key", "k"}, {"Accept", "a"}, {"accept", "b"}},
      {{"x-kivo-integration", ""},
       {"X-Request-Id", "r"},
       {"x-api-keys", "no"},
       {"Authorization", "B t"}},
      {{"x_api_key", "u"},
       {"USER-AGENT", "ua"},
       {"x-forwarded-for", "1.2.3.4"},
       {"Content-Type", ""}},
      {{" X-Api-Key\t", "s"}, {"authorization ", "B t"}, {"Accept", "a"}},
  };
  for (const Headers& sent : cases) {
    json::object folded;
    // Builds the expected key by hand: " X-Api-Key\t" becomes " x_api_key\t" and then "x_api_key".
    for (const auto& [name, value] : sent) {
      std::string key;
      for (char c : name) key += c == '-' ? '_' : static_cast<char>(std::tolower(c));
      const auto first = key.find_first_not_of(" \t\n\v\f\r");
      // A blank name has no first character to keep, and substr would throw if it were given npos
      // as its start.
      key = first == std::string::npos
                ? ""
                : key.substr(first, key.find_last_not_of(" \t\n\v\f\r") - first + 1);
      // Assignment overwrites, so the last of several equal names wins: "Accept: a" followed by
      // "accept: b" leaves "b".
      folded[key] = value;
    }
    const ExposedDefaultHeaders want = ExposedDefaultHeaders::validate(folded);
    const ExposedDefaultHeaders got = ExposedDefaultHeaders::from_headers(sent);
    SCOPED_TRACE(json::serialize(folded));
    EXPECT_EQ(got.x_api_key, want.x_api_key);
    EXPECT_EQ(got.authorization, want.authorization);
    EXPECT_EQ(got.x_kivo_integration, want.x_kivo_integration);
    EXPECT_EQ(got.content_type, want.content_type);
    EXPECT_EQ(got.accept, want.accept);
    EXPECT_EQ(got.user_agent, want.user_agent);
    EXPECT_EQ(got.x_forwarded_for, want.x_forwarded_for);
    EXPECT_EQ(got.x_forwarded_proto, want.x_forwarded_proto);
    // Equal values do not settle it: a key sent empty and a key never sent both read as "", and
    // only the set of names tells them apart.
    EXPECT_EQ(got.model_fields_set.names(), want.model_fields_set.names());
  }
}

TEST(HeadersTest, RecordSchemaAndValidation) {
  json::object schema = kivo::record::json_schema<ExposedDefaultHeaders>();
  EXPECT_EQ(schema.at("description"), "Exposed default headers.");
  // The order is part of the check, since the loop below pairs entry and property by index.
  const std::pair<const char*, const char*> fields[] = {
      {"x_api_key",
       "The API key for authentication. Required in most cases for authentication as the API Key "
       "identifies the "
       "client."},
      {"authorization",
       "The authorization header. If using master key, this header is not required. Otherwise, it "
       "is required to "
       "authenticate the user."},
      {"x_kivo_integration",
       "The x-kivo-integration header to select integration based on the user identifier. This "
       "header is "
       "optional, if not provided, the default integration will be used."},
      {"content_type", "The content type header."},
      {"accept", "The accept header."},
      {"user_agent", "The user agent header."},
      {"x_forwarded_for", "The x-forwarded-for header"},
      {"x_forwarded_proto", "The x-forwarded-proto header"},
  };
  const json::object& props = schema.at("properties").as_object();
  // This has to stop the test on a mismatch, because a longer property list would index past the
  // end of the array.
  ASSERT_EQ(props.size(), std::size(fields));
  std::size_t i = 0;
  for (const auto& kv : props) {
    SCOPED_TRACE(fields[i].first);
    EXPECT_EQ(kv.key(), fields[i].first);
    EXPECT_EQ(kv.value().at("description"), fields[i].second);
    // Only the first property, x_api_key, has a string default. The others default to null.
    if (i == 0) {
      EXPECT_EQ(kv.value().at("default"), "");
    } else {
      EXPECT_TRUE(kv.value().at("default").is_null());
    }
    ++i;
  }
  // The key is a string with a default, not an optional, so an explicit null is refused.
  EXPECT_THROW(ExposedDefaultHeaders::validate(json::parse(R"({"x_api_key": null})")),
               kivo::record::ValidationError);
  EXPECT_EQ(ExposedDefaultHeaders::validate(json::parse(R"({"unknown": 1, "accept": "x"})")).accept,
            "x");
}

namespace {

// Holds the setting at a given value for one scope. The variable belongs to the whole process, so
// guarded tests must not run in parallel threads.
class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    // The text is copied before the variable changes, because setenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv("KIVO_WHITELISTED_KEYS")) old_ = old;
    set(value);
  }
  ~EnvGuard() { set(old_ ? old_->c_str() : nullptr); }
  // Null removes the variable, while "" leaves it present but empty. Being static, it can change
  // the setting in mid-test, and the guard still restores the value it found when constructed.
  static void set(const char* value) {
    if (value)
      setenv("KIVO_WHITELISTED_KEYS", value, 1);
    else
      unsetenv("KIVO_WHITELISTED_KEYS");
  }

 private:
  // No value means the variable was unset, which the destructor restores as unset and not as
  // empty.
  std::optional<std::string> old_;
};

// The schema's callback captures this object by pointer, so the host must stay in place and
// outlive the schema.
struct FakeHost {
  std::vector<std::string> asked;
  std::vector<std::string> valid;
  ApiKeyAuthenticationSchema schema() {
    return ApiKeyAuthenticationSchema([this](std::string_view key) {
      // Noted before the answer is known, so refused keys are recorded too.
      asked.emplace_back(key);
      return std::find(valid.begin(), valid.end(), key) != valid.end();
    });
  }
};

HttpHeaders key(std::string value) { return HttpHeaders(Headers{{"x-api-key", std::move(value)}}); }

}  // namespace

TEST(ApiKeyTest, WhitelistedKeysFromTheSetting) {
  struct Case {
    const char* setting;
    std::vector<std::string> keys;
  };
  // Entries are split at commas and trimmed, and blank ones are dropped: " a , ,b,\tc\n," gives a,
  // b, c. Order, duplicates and inner spaces stay. The last case expects trimming beyond ASCII
  // whitespace.
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {" a , ,b,\tc\n,", {"a", "b", "c"}},
      {"k 1,k1,k1", {"k 1", "k1", "k1"}},
      {"\xc2\xa0x\xe2\x80\x83,\xe3\x80\x80", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    EnvGuard env(c.setting);
    EXPECT_EQ(ApiKeyAuthenticationSchema().whitelisted_keys(), c.keys);
  }
}

TEST(ApiKeyTest, DecisionTable) {
  EnvGuard env("master, k 1");
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool only_whitelisted;
    bool accepted;
    bool host_asked;
  };
  // The setting is consulted first. The host is asked only when the key is not empty, is not
  // listed and the caller does not insist on listed keys.
  const Case cases[] = {
      {"master key", "master", false, true, false},
      {"master key, whitelist only", "master", true, true, false},
      {"key with inner space", "k 1", false, true, false},
      {"host knows the key", "client", false, true, true},
      {"host key, whitelist only", "client", true, false, false},
      {"case differs: host decides", "MASTER", false, false, true},
      {"surrounding space: host decides", " master", false, false, true},
      {"no header", std::nullopt, false, false, false},
      {"no header, whitelist only", std::nullopt, true, false, false},
      // An empty key counts as no key: refused without asking the host.
      {"empty key", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case keeps earlier questions out of this case's record.
    FakeHost host;
    host.valid = {"client"};
    auto schema = host.schema();
    HttpHeaders headers = c.header ? key(*c.header) : HttpHeaders();
    EXPECT_EQ(schema.is_authenticated(headers, c.only_whitelisted), c.accepted);
    EXPECT_EQ(!host.asked.empty(), c.host_asked);
    if (c.host_asked) {
      // The host gets the key exactly as sent, so " master" arrives with its leading space.
      EXPECT_EQ(host.asked.front(), *c.header);
    }
    if (c.accepted) {
      EXPECT_NO_THROW(schema.verify_authenticated(headers, c.only_whitelisted));
    } else {
      try {
        schema.verify_authenticated(headers, c.only_whitelisted);
        ADD_FAILURE() << "accepted";
      } catch (const kivo_core::UnauthorizedException& e) {
        EXPECT_EQ(e.message(), "Invalid API key.");
        EXPECT_EQ(e.status_code(), 401);
      }
    }
  }
}

TEST(ApiKeyTest, HeaderInAnyCaseAndSettingReadAtEveryCheck) {
  FakeHost host;
  auto schema = host.schema();
  // The schema already exists at this point, so the checks pass only if the setting is read when a
  // key is checked.
  EnvGuard env("first");
  EXPECT_TRUE(schema.is_authenticated(HttpHeaders(Headers{{"X-API-KEY", "first"}})));
  EnvGuard::set("second");
  // "first" is no longer listed, so the host decides, and its list of valid keys is empty.
  EXPECT_FALSE(schema.is_authenticated(key("first")));
  EXPECT_TRUE(schema.is_authenticated(key("second")));
  EXPECT_TRUE(schema.is_whitelisted("second"));
  EXPECT_FALSE(schema.is_whitelisted(""));

  // Without a host check, only master keys are accepted.
  EXPECT_FALSE(ApiKeyAuthenticationSchema().is_authenticated(key("unknown")));

  // A host failure passes through unchanged.
  ApiKeyAuthenticationSchema failing(
      [](std::string_view) -> bool { throw std::runtime_error("db down"); });
  // The key must not be listed: "second" would be accepted before the throwing callback is
  // reached.
  EXPECT_THROW(failing.verify_authenticated(key("client")), std::runtime_error);
}
