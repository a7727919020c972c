// Exceptions, cache codec, scheme descriptions, requests, MIME table and small helpers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <unordered_map>

#include "kivo_server_plugins/common/auth/responses.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/dict.h"
#include "kivo_server_plugins/common/email.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/integration_operations.h"
#include "kivo_server_plugins/common/mimetypes.h"
#include "kivo_server_plugins/common/requests.h"
#include "kivo_server_plugins/common/settings.h"
#include "platform/kivo_core/error_mapping.h"
#include "tests/support/common/test_plugin.h"

namespace json = boost::json;
using namespace kivo::common;

namespace {

// json::parse throws on malformed text, so a mistyped literal ends the test with an exception
// instead of being compared as some other value.
json::value J(std::string_view t) { return json::parse(t); }

// Adds nothing to its base: it only gives the error mapping a class that is a
// UserAlreadyExistsException by inheritance but not by exact type.
struct Derived : kivo_core::UserAlreadyExistsException {};

// The unset ones are named, in order; nothing is thrown when all are set.
TEST(RequireSettings, NamesTheUnsetSettingsWith503) {
  // C differs from A and B in its second initializer, yet the last row expects it to be listed in
  // the same way, so the check goes by the value passed beside each setting. The rows also fix the
  // wording of the list: one name stands alone, two are joined by "and", three take a comma and
  // then "and".
  static constexpr Setting A{"A_ID", nullptr, ""}, B{"B_SECRET", nullptr, ""}, C{"C_URL", "", ""};
  struct Case {
    std::string_view a, b, c;
    const char* message;  // nullptr: nothing thrown
  } cases[] = {
      {"id", "secret", "url", nullptr},
      {"", "secret", "url", "The X client is not configured: set A_ID"},
      {"id", "", "url", "The X client is not configured: set B_SECRET"},
      {"", "", "url", "The X client is not configured: set A_ID and B_SECRET"},
      {"", "", "", "The X client is not configured: set A_ID, B_SECRET and C_URL"},
  };
  for (const auto& c : cases) {
    try {
      require_settings("X client", {{A, c.a}, {B, c.b}, {C, c.c}});
      // Reached only when nothing was thrown, so a row that expects a message fails here if
      // require_settings returns quietly.
      EXPECT_EQ(c.message, nullptr);
    } catch (const kivo_core::KivoException& e) {
      // Has to come before the text comparison, which would otherwise read a null pointer as text.
      // As an ASSERT it leaves the whole test, so the rows after a wrong throw are not run.
      ASSERT_NE(c.message, nullptr) << e.message();
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.status_code(), 503);
    }
  }
}

TEST(IntegrationExceptions, MessagesStatusesAndCodes) {
  InvalidOAuth2StateException state;
  EXPECT_EQ(state.message(), "invalid_request");
  EXPECT_EQ(state.status_code(), 400);

  // The exception carries two texts for one error: error() is the lower-case code that goes to the
  // callback URL, while message() spells out the enumerator. The URL comes back unchanged, query
  // included; the error is added to it only when the host maps the exception.
  OAuth2CallbackException cb(KivoOAuth2ErrorEnum::CANCELLED_ERROR, "https://app.example/done?x=1");
  EXPECT_EQ(cb.error(), "cancelled_error");
  EXPECT_EQ(cb.callback_url(), "https://app.example/done?x=1");
  EXPECT_EQ(cb.status_code(), 302);
  EXPECT_EQ(cb.message(), "OAuth2 callback error: KivoOAuth2ErrorEnum.CANCELLED_ERROR");
  // The code cannot be had by lower-casing the enumerator: USER_DUPLICATE_ERROR is written with
  // its words in another order, so the text must be kept by hand.
  EXPECT_EQ(to_value(KivoOAuth2ErrorEnum::USER_DUPLICATE_ERROR), "duplicate_user_error");

  IntegrationDoesNotExistException missing("github");
  EXPECT_EQ(
      missing.message(),
      "Integration does not exist: No DEFAULT account found on github. Please integrate first.");
  EXPECT_EQ(missing.status_code(), 404);
  IntegrationExistsException exists("sql", "db1");
  EXPECT_EQ(exists.message(),
            "Integration conflict: Account db1 is already exists on sql integration. To "
            "reintegrate, please remove "
            "old integration first.");
  EXPECT_EQ(exists.status_code(), 409);
  // Empty names are put into the sentence as they are, which leaves two spaces in a row at both
  // places.
  EXPECT_EQ(IntegrationExistsException("", "").message(),
            "Integration conflict: Account  is already exists on  integration. To reintegrate, "
            "please remove old "
            "integration first.");
}

TEST(IntegrationExceptions, HostAnswersCallbackFailureWithRedirect) {
  // map_exception takes an exception_ptr, so the exception can be wrapped without being thrown
  // first.
  auto answer = kivo_core::map_exception(
      std::make_exception_ptr(OAuth2CallbackException(KivoOAuth2ErrorEnum::CANCELLED_ERROR,
                                                      "https://a.example/cb?k=v")),
      "test");
  EXPECT_EQ(answer.status, 302);
  // Stops the test before headers[0] is read from an empty list.
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0].first, "Location");
  // This callback URL already has a query, so the error is appended with "&"; the URL without one,
  // further down, gets "?" instead.
  EXPECT_EQ(answer.headers[0].second, "https://a.example/cb?k=v&error=cancelled_error");
  // Raised with its cause attached, as the callback route does.
  try {
    try {
      throw std::runtime_error("provider down");
    } catch (const std::exception&) {
      // throw_with_nested throws an object of an unnamed type derived from both
      // OAuth2CallbackException and std::nested_exception. The mapper therefore has to recognise
      // the exception through its base class, and must not answer for the nested runtime_error.
      std::throw_with_nested(
          OAuth2CallbackException(KivoOAuth2ErrorEnum::INTEGRATION_ERROR, "https://a.example/cb"));
    }
  } catch (...) {
    // current_exception only yields the exception while its handler is running, so the mapping is
    // done inside the catch block.
    answer = kivo_core::map_exception(std::current_exception(), "test");
  }
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.headers.at(0).second, "https://a.example/cb?error=integration_error");
  // A callback URL that cannot take a query sends nobody anywhere.
  EXPECT_EQ(kivo_core::map_exception(std::make_exception_ptr(OAuth2CallbackException(
                                         KivoOAuth2ErrorEnum::CANCELLED_ERROR, "http://[::1/x")),
                                     "test")
                .status,
            400);
  EXPECT_EQ(
      kivo_core::map_exception(std::make_exception_ptr(InvalidOAuth2StateException()), "t").status,
      400);
}

TEST(OAuth2ErrorMappingTest, ExactClassesAndTexts) {
  // The mapping is looked up in two ways, by an error text or by an exception object, and what it
  // does not know becomes INTEGRATION_ERROR.
  const auto& m = OAuth2ErrorMapping::default_mapping();
  EXPECT_EQ(m["access_denied"], KivoOAuth2ErrorEnum::CANCELLED_ERROR);
  EXPECT_EQ(m["invalid_scope"], KivoOAuth2ErrorEnum::INTEGRATION_ERROR);
  // A text that happens to equal a class name is just an unknown text: only the exception object
  // on the next line reaches the duplicate-user entry.
  EXPECT_EQ(m["UserAlreadyExistsException"], KivoOAuth2ErrorEnum::INTEGRATION_ERROR);
  EXPECT_EQ(m[kivo_core::UserAlreadyExistsException()], KivoOAuth2ErrorEnum::USER_DUPLICATE_ERROR);
  // Lookup by exception compares the exact class, so a subclass gets the default and not the entry
  // of its base.
  EXPECT_EQ(m[Derived()], KivoOAuth2ErrorEnum::INTEGRATION_ERROR);
  EXPECT_EQ(m[std::runtime_error("x")], KivoOAuth2ErrorEnum::INTEGRATION_ERROR);
}

TEST(CacheCodec, RoundTrips) {
  // text in -> stored text -> value out
  const struct {
    json::value in;
    const char* stored;
    json::value out;
  } cases[] = {
      {json::string("processing"), "processing", json::string("processing")},
      {json::string("123"), "123", 123},
      {json::string("true"), "true", true},
      {json::string("null"), "null", nullptr},
      {json::string("[1, 2]"), "[1, 2]", json::array{1, 2}},
      {json::string("\"quoted\""), "\"quoted\"", json::string("quoted")},
      {json::string(""), "", json::string("")},
      {J(R"({"b": 1, "a": [true, null, 1.5]})"), R"({"b": 1, "a": [true, null, 1.5]})",
       J(R"({"b": 1, "a": [true, null, 1.5]})")},
      {J(R"({"name": "Zoë \ud83d\ude00", "q": "a\"b\\c\n/"})"),
       R"({"name": "Zo\u00eb \ud83d\ude00", "q": "a\"b\\c\n/"})",
       J(R"({"name": "Zoë \ud83d\ude00", "q": "a\"b\\c\n/"})")},
  };
  for (const auto& c : cases) {
    const std::string stored = serialize_cache_data(c.in);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(deserialize_cache_data(stored), c.out) << c.stored;
  }
  // Member order survives.
  auto back = deserialize_cache_data(serialize_cache_data(J(R"({"z": 1, "a": 2})")));
  // Equality of Boost.JSON objects ignores member order, so the order is checked through the first
  // key.
  EXPECT_EQ(back.as_object().begin()->key(), "z");
  EXPECT_EQ(serialize_cache_data(json::value(std::nan(""))), "NaN");
  // Blanks around the word are tolerated. isinf accepts either sign; the sign is checked in the
  // list of limits below.
  EXPECT_TRUE(std::isinf(deserialize_cache_data(" -Infinity ").as_double()));
  // Non-finite numbers inside structures come back too; the same words inside texts stay texts.
  const json::value mixed = J(R"({"ratio": 0.5, "words": ["NaN", "-Infinity"]})");
  // A copy, so that mixed keeps the untouched words to compare with after the round trip.
  json::value with_nan = mixed;
  with_nan.as_object()["ratio"] = std::nan("");
  with_nan.as_object()["limits"] = json::array{HUGE_VAL, -HUGE_VAL};
  const std::string stored = serialize_cache_data(with_nan);
  EXPECT_EQ(stored,
            R"({"ratio": NaN, "words": ["NaN", "-Infinity"], "limits": [Infinity, -Infinity]})");
  const json::value back_nan = deserialize_cache_data(stored);
  // NaN is unequal to itself, so this member needs isnan and the object cannot be compared as a
  // whole.
  EXPECT_TRUE(std::isnan(back_nan.at("ratio").as_double()));
  EXPECT_EQ(back_nan.at("words"), mixed.at("words"));
  EXPECT_EQ(back_nan.at("limits").as_array()[1].as_double(), -HUGE_VAL);
  // The word must be the entire text to count as a number; as a mere beginning it leaves the text
  // a text.
  EXPECT_EQ(deserialize_cache_data("NaN is not a number"), "NaN is not a number");
  // An unquoted NaN as a key is no JSON value: the text is kept as text, never a marker key.
  EXPECT_EQ(deserialize_cache_data(R"({"a": {NaN: true}})"), R"({"a": {NaN: true}})");
  // These bytes can never occur in UTF-8. Such input is refused with an exception, unlike text
  // that only fails to be JSON, which is returned as it is.
  EXPECT_THROW(deserialize_cache_data(std::string("\xff\xfe")), std::invalid_argument);
}

TEST(AuthSchemes, WrittenForms) {
  using namespace kivo::common::auth;
  EXPECT_EQ(
      json::value(
          PluginAuthenticationSchemeResponse({OAuth2AuthenticationScheme()}).serialize_model()),
      J(R"({"supported_auth_types": [{"type": "oauth2"}]})"));
  EXPECT_EQ(
      json::value(
          PluginAuthenticationSchemeResponse(std::vector<AuthSchemeEntry>{}).serialize_model()),
      J(R"({"supported_auth_types": []})"));

  PluginAuthenticationSchemeResponse both(
      {CustomAuthenticationScheme::of<kivo::test_support::TestConfig>(),
       OAuth2AuthenticationScheme()});
  const json::object written = both.serialize_model();
  const auto& entries = written.at("supported_auth_types").as_array();
  // Ends the test before entries[0] and entries[1] are read, should one of them be missing.
  ASSERT_EQ(entries.size(), 2u);
  // The order matters here and object equality would not notice it, so the first key is looked at
  // directly.
  EXPECT_EQ(entries[0].as_object().begin()->key(), "type");
  EXPECT_EQ(entries[0].at("type"), "custom");
  EXPECT_EQ(entries[0].at("config"),
            json::value(kivo::record::json_schema<kivo::test_support::TestConfig>()));
  EXPECT_EQ(entries[0].at("config").at("required"), J(R"(["api_key"])"));
  EXPECT_EQ(entries[1], J(R"({"type": "oauth2"})"));
  // Serialising a second time gives the same value, so the call neither consumes nor changes the
  // response.
  EXPECT_EQ(json::value(both.serialize_model()), json::value(written));  // stable

  // Each scheme accepts just its own tag: the custom one refuses "oauth2", and the OAuth2 one
  // refuses "custom". A custom scheme also needs a record type, so null is refused.
  EXPECT_THROW(CustomAuthenticationScheme(
                   kivo::record::record_type<kivo::test_support::TestConfig>(), "oauth2"),
               kivo::record::ValidationError);
  EXPECT_THROW(OAuth2AuthenticationScheme("custom"), kivo::record::ValidationError);
  EXPECT_THROW(CustomAuthenticationScheme(nullptr), kivo::record::ValidationError);
  OAuth2AuthenticationScheme frozen;
  // The setter exists but throws, and the check after it makes sure the old tag is still in place.
  EXPECT_THROW(frozen.set_type("custom"), kivo::record::ValidationError);
  EXPECT_EQ(frozen.type(), "oauth2");

  auto from_data = PluginAuthenticationSchemeResponse::validate(
      J(R"({"supported_auth_types": [{"type": "oauth2"}]})"));
  EXPECT_TRUE(
      std::holds_alternative<OAuth2AuthenticationScheme>(from_data.supported_auth_types.at(0)));
  // In order: a custom entry with no config, an entry without a tag, an unknown tag, and a body
  // without the list. The list has to be present even though it may be empty.
  for (const char* bad :
       {R"({"supported_auth_types": [{"type": "custom"}]})", R"({"supported_auth_types": [{}]})",
        R"({"supported_auth_types": [{"type": "basic"}]})", R"({})"})
    EXPECT_THROW(PluginAuthenticationSchemeResponse::validate(J(bad)),
                 kivo::record::ValidationError)
        << bad;
}

TEST(AuthorizationRequests, BodiesMatchTheirRecord) {
  // Without auth_type the body is matched by its members. With both a usable callback_url and a
  // configuration it counts as oauth2, but a callback_url of 5 does not fit that record, so custom
  // is taken. A given auth_type decides alone: custom with a callback_url still needs its
  // configuration, and an explicit null is refused instead of being treated as absent.
  const struct {
    const char* body;
    const char* kind;  // nullptr: refused
  } cases[] = {
      {R"({"auth_type": "oauth2", "callback_url": "https://a"})", "oauth2"},
      {R"({"callback_url": "https://a"})", "oauth2"},
      {R"({"callback_url": "https://a", "configuration": {"k": 1}})", "oauth2"},
      {R"({"auth_type": "custom", "configuration": {"k": 1}})", "custom"},
      {R"({"configuration": {}})", "custom"},
      {R"({"configuration": {}, "callback_url": 5})", "custom"},
      {R"({"auth_type": "custom", "callback_url": "https://a", "configuration": {}})", "custom"},
      {R"({"auth_type": "oauth2"})", nullptr},
      {R"({"auth_type": "custom", "callback_url": "https://a"})", nullptr},
      {R"({"auth_type": null, "callback_url": "https://a"})", nullptr},
      {R"({"auth_type": "OAUTH2", "callback_url": "https://a"})", nullptr},
      {R"({"callback_url": 5})", nullptr},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    if (!c.kind) {
      EXPECT_THROW(kivo::record::validate<AuthorizationRequest>(J(c.body)),
                   kivo::record::ValidationError)
          << c.body;
      continue;
    }
    const auto r = kivo::record::validate<AuthorizationRequest>(J(c.body));
    EXPECT_EQ(r.auth_type(), c.kind) << c.body;
  }
  const auto custom =
      kivo::record::validate<AuthorizationRequest>(J(R"({"configuration": {"a": [1]}})"));
  EXPECT_EQ(json::value(custom.as_custom()->configuration), J(R"({"a": [1]})"));

  // The empty body fails once per record.
  try {
    kivo::record::validate<AuthorizationRequest>(J("{}"));
    // Reached only if validate did not throw; without it an accepted empty body would pass
    // unnoticed.
    ADD_FAILURE() << "the empty body was accepted";
  } catch (const kivo::record::ValidationError& e) {
    // Neither record fits, so the errors of both are reported, the OAuth2 one first. Only the last
    // part of each loc is compared, which leaves open what precedes the member name.
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].at("loc").as_array().back(), "callback_url");
    EXPECT_EQ(e.errors()[1].at("loc").as_array().back(), "configuration");
  }
  EXPECT_EQ(AuthorizationRequest::oauth2("u").auth_type(), "oauth2");
  EXPECT_EQ(AuthorizationRequest::custom({}).auth_type(), "custom");
}

TEST(MimeTypesTest, AliasesAndMembers) {
  // Two names with one value are equal, but only one of them is the member: DB, MARKDOWN and the
  // like are listed and returned by lookups, while OCTET_STREAM and MD are just further names for
  // them.
  EXPECT_EQ(MimeTypes::OCTET_STREAM, MimeTypes::DB);
  EXPECT_EQ(MimeTypes::OCTET_STREAM.value, "application/octet-stream");
  EXPECT_EQ(MimeTypes::MD, MimeTypes::MARKDOWN);
  EXPECT_EQ(MimeTypes::JPG.value, "image/jpeg");
  EXPECT_EQ(MimeTypes::RB.value, "text/ruby");
  const auto members = MimeTypes::members();
  // Aliases are not counted, so this number changes when a type with a new value is added, but not
  // when a second name is given to an old one.
  EXPECT_EQ(members.size(), 57u);
  for (const auto& m : members)
    for (auto alias : {"MD", "JPG", "RB", "OCTET_STREAM"}) EXPECT_NE(m.name, alias);
  EXPECT_EQ(MimeTypes::from_value("text/markdown")->name, "MARKDOWN");
  // Looking up by value gives the member's own name, even where the alias seems the more natural
  // one.
  EXPECT_EQ(MimeTypes::from_value("application/octet-stream")->name, "DB");
  std::unordered_map<MimeType, int> table{{MimeTypes::MARKDOWN, 1}, {MimeTypes::MD, 2}};
  // Equal types must also hash alike: the MD entry finds MARKDOWN already present and is not
  // inserted.
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(MimeTypes::PDF == std::string_view("application/pdf"));
  EXPECT_EQ(MimeTypes::DOCX.str(),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

TEST(DictMerge, FirstWinsAtEveryDepth) {
  const json::object d1 =
      J(R"({"a": 1, "s": {"x": 1, "n": {"p": 1}}, "l": [1], "m": null, "k": {"q": 1}})")
          .as_object();
  const json::object d2 =
      J(R"({"z": 9, "s": {"y": 2, "x": 5, "n": {"r": 2}}, "l": [2, 3], "m": {"w": 1}, "k": 7})")
          .as_object();
  const json::object before1 = d1, before2 = d2;
  // Compared as text because the member order counts: the first object's members come first, then
  // those only the second has. Nested objects merge, so s keeps x as 1 over 5 and gains y, and its
  // n holds both p and r. Everything else is taken whole from the first: l stays [1], null beats
  // an object, and an object beats 7.
  EXPECT_EQ(json::serialize(combine_dict_recursive(d1, d2)),
            R"({"a":1,"s":{"x":1,"n":{"p":1,"r":2},"y":2},"l":[1],"m":null,"k":{"q":1},"z":9})");
  // The merge builds a new object, so both arguments must be unchanged.
  EXPECT_EQ(d1, before1);
  EXPECT_EQ(d2, before2);
  EXPECT_EQ(combine_dict_recursive({}, d2), d2);
  EXPECT_EQ(combine_dict_recursive(d1, {}), d1);
}

TEST(EmailDomain, OnlyOneAtSign) {
  // The domain is cut out as written: neither the case nor the trailing space is touched.
  EXPECT_EQ(extract_domain_from_an_email_address("a@Example.COM "), "Example.COM ");
  // A lone "@" at the end gives an empty domain, which is a result; nullopt is kept for texts with
  // no "@" or more than one.
  EXPECT_EQ(extract_domain_from_an_email_address("a@"), "");
  EXPECT_EQ(extract_domain_from_an_email_address("@b.c"), "b.c");
  EXPECT_EQ(extract_domain_from_an_email_address("a@b@c"), std::nullopt);
  EXPECT_EQ(extract_domain_from_an_email_address("abc"), std::nullopt);
  EXPECT_EQ(extract_domain_from_an_email_address(""), std::nullopt);
}

}  // namespace
