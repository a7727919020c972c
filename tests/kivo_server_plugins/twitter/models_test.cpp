/*
 * Checks the parts of the Twitter plugin that need no server: the PKCE helpers, the step from a
 * token answer to a stored record, expiry, request validation, query building, error texts and
 * path segments. JSON bodies go through record::validate; an accepted record is then handed to the
 * functions that build Twitter's parameters, while a refusal comes back as one joined string. Most
 * tests walk a table of cases and trace the name or body of the row, so a failure tells which row
 * broke. Times are passed in as arguments, so expiry results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/twitter/auth/auth.h"
#include "kivo_server_plugins/twitter/auth/token.h"
#include "kivo_server_plugins/twitter/exception/exception.h"
#include "kivo_server_plugins/twitter/helpers/connect.h"
#include "kivo_server_plugins/twitter/plugin.h"
#include "kivo_server_plugins/twitter/requests/tweets.h"
#include "kivo_server_plugins/twitter/requests/users.h"
#include "platform/record/record.h"

namespace kivo::twitter {
namespace {

namespace json = boost::json;

// The messages of a refused validation, joined.
template <class T>
std::string refusal(const char* input) {
  // Each message ends in a bar, so two errors give "a|b|", while the word "accepted" has none and
  // cannot be taken for a message. Input that is not JSON throws a different exception, which
  // leaves this function and fails the test.
  try {
    kivo::record::validate<T>(json::parse(input));
  } catch (const kivo::record::ValidationError& e) {
    std::string out;
    for (const auto& error : e.errors()) {
      out += std::string(error.at("msg").as_string()) + "|";
    }
    return out;
  }
  return "accepted";
}

// Lets the tests write times as ISO 8601 text.
LocalTime at(const char* text) { return kivo::datetime::parse_iso8601(text).instant; }

TEST(PkceTest, ChallengeIsTheS256TransformOfRfc7636AppendixB) {
  EXPECT_EQ(TwitterApiPlugin::_create_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string a = TwitterApiPlugin::_create_code_verifier();
  const std::string b = TwitterApiPlugin::_create_code_verifier();
  // A constant or badly seeded verifier would still have the right length and alphabet, so two
  // calls are compared.
  EXPECT_NE(a, b);
  // 86 characters is what 64 bytes take in base64url without padding: 512 bits / 6, rounded up.
  // RFC 7636 allows 43 to 128.
  EXPECT_EQ(a.size(), 86u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // A SHA-256 digest has 256 bits, and 256 / 6 rounded up is 43, so a trailing "=" would show up
  // here as a 44th character.
  EXPECT_EQ(TwitterApiPlugin::_create_code_challenge(a).size(), 43u);
}

TEST(TokenRecordTest, ScopeMovesIntoTheScopeListAndExpiresAtComesLast) {
  // The record is compared as text, so member order counts: scope is taken out, the other members
  // keep the order of the answer, and expires_at is appended at the end.
  const struct {
    const char* name;
    const char* answer;
    // The moment expires_in is added to: 12:05:00 plus 7200 s gives 14:05:00, and 23:59:59 plus 1
    // s rolls over into the next month. A fraction is written with six digits, a whole second with
    // none.
    const char* now;
    const char* auth_string;
    // The scope text is split at every single space, not at runs of them, so "a  b" gives three
    // pieces and an empty text gives one empty piece.
    std::vector<std::string> scopes;
  } cases[] = {
      {"two scopes, whole second",
       R"({"token_type": "bearer", "expires_in": 7200, "access_token": "a", "scope": "tweet.read users.read", "refresh_token": "r"})",
       "2025-01-31T12:05:00",
       R"({"token_type": "bearer", "expires_in": 7200, "access_token": "a", "refresh_token": "r", "expires_at": "2025-01-31T14:05:00"})",
       {"tweet.read", "users.read"}},
      {"microseconds written with six digits",
       R"({"access_token": "a", "expires_in": 60, "scope": "tweet.read users.read offline.access"})",
       "2025-01-31T12:05:00.0005",
       R"({"access_token": "a", "expires_in": 60, "expires_at": "2025-01-31T12:06:00.000500"})",
       {"tweet.read", "users.read", "offline.access"}},
      {"empty scope gives one empty scope, no refresh token stays none",
       R"({"access_token": "a", "scope": "", "expires_in": 1})",
       "2025-01-31T23:59:59",
       R"({"access_token": "a", "expires_in": 1, "expires_at": "2025-02-01T00:00:00"})",
       {""}},
      {"two spaces give an empty piece",
       R"({"scope": "a  b", "expires_in": 0, "access_token": "x"})",
       "2025-01-31T00:00:00",
       R"({"expires_in": 0, "access_token": "x", "expires_at": "2025-01-31T00:00:00"})",
       {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tokens = token_record(json::parse(c.answer).as_object(), at(c.now));
    EXPECT_EQ(tokens.auth_string, c.auth_string);
    EXPECT_EQ(tokens.auth_scopes, c.scopes);
  }
  // The scope is there, though empty, so it is the missing expires_in that throws. The next check
  // turns this round and leaves out scope.
  EXPECT_THROW(token_record(json::parse(R"({"access_token": "a", "scope": ""})").as_object(),
                            at("2025-01-01T00:00:00")),
               std::runtime_error);
  EXPECT_THROW(token_record(json::parse(R"({"access_token": "a", "expires_in": 5})").as_object(),
                            at("2025-01-01T00:00:00")),
               std::runtime_error);
}

TEST(TokenRecordTest, ExpiryEqualToNowIsNotExpired) {
  // The comparison is strict and keeps microseconds: a token is still used at the very instant it
  // expires and counts as expired one microsecond later.
  EXPECT_FALSE(has_expired("2025-01-31T14:05:00", at("2025-01-31T14:05:00")));
  EXPECT_TRUE(has_expired("2025-01-31T14:05:00", at("2025-01-31T14:05:00.000001")));
  EXPECT_FALSE(has_expired("2025-01-31T14:05:01", at("2025-01-31T14:05:00")));
}

TEST(TweetRequestTest, LimitsAndTheSearchAndLookupParameters) {
  // 512 characters is the longest query accepted, so the two strings sit on either side of the
  // limit.
  const std::string q512(512, 'q');
  const std::string q513(513, 'q');
  const struct {
    std::string body;
    bool accepted;
  } cases[] = {
      {R"({"query": ")" + q512 + R"("})", true},
      {R"({"query": ")" + q513 + R"("})", false},
      {R"({"query": "  "})", true},
      {R"({"query": "x", "max_results": 9})", false},
      {R"({"query": "x", "max_results": 10})", true},
      {R"({"query": "x", "max_results": 100})", true},
      {R"({"query": "x", "max_results": 101})", false},
      {R"({"query": "x", "max_results": null})", true},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, or the long queries would flood the failure output.
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(refusal<TweetsRequest>(c.body.c_str()) == "accepted", c.accepted);
  }

  // lang and response_fields are for the plugin itself and must not turn up among the search
  // parameters. The repeated tweet field is kept, unlike the lists of GetUsersRequest, which drop
  // duplicates.
  const auto only_query = kivo::record::validate<TweetsRequest>(json::parse(
      R"({"query": "x", "lang": "en", "response_fields": ["data"], "tweet_fields": ["id", "id"]})"));
  // Unset parameters are present as null rather than left out, and their order is fixed because
  // the serialized text is compared. A missing max_results becomes 10.
  EXPECT_EQ(json::serialize(only_query.to_search_recent_params()),
            R"({"query":"x","end_time":null,"start_time":null,"sort_order":null,"max_results":10,)"
            R"("tweet_fields":["id","id"],"expansions":null,"media_fields":null,"since_id":null,)"
            R"("until_id":null,"next_token":null,"place_fields":null,"poll_fields":null,)"
            R"("user_fields":null})");
  const auto null_max =
      kivo::record::validate<TweetsRequest>(json::parse(R"({"query": "x", "max_results": null})"));
  // An explicit null is not the same as a missing member: it stays null instead of taking the
  // default of 10.
  EXPECT_TRUE(null_max.to_search_recent_params().at("max_results").is_null());

  const std::string ids100 = [] {
    std::string s = "[";
    // Writes the ids "0" to "99", with a comma before each one but the first.
    for (int i = 0; i < 100; ++i) s += std::string(i ? "," : "") + "\"" + std::to_string(i) + "\"";
    return s + "]";
  }();
  EXPECT_EQ(refusal<GetTweetsRequest>((R"({"ids": )" + ids100 + "}").c_str()), "accepted");
  // Drops the closing bracket and appends one more id, which makes 101 and so passes the upper
  // limit of 100. There is no lower limit, as the empty list below shows.
  EXPECT_NE(refusal<GetTweetsRequest>(
                (R"({"ids": )" + ids100.substr(0, ids100.size() - 1) + R"(,"x"]})").c_str()),
            "accepted");
  EXPECT_EQ(refusal<GetTweetsRequest>(R"({"ids": []})"), "accepted");
  // Field names are not checked in a tweet lookup: "bogus" is passed on for Twitter to judge.
  // response_filters may be null and does not reach the parameters.
  const auto lookup = kivo::record::validate<GetTweetsRequest>(
      json::parse(R"({"ids": ["1"], "response_filters": null, "user_fields": ["bogus"]})"));
  EXPECT_EQ(json::serialize(lookup.to_lookup_tweets_params()),
            R"({"ids":["1"],"expansions":null,"media_fields":null,"place_fields":null,)"
            R"("poll_fields":null,"tweet_fields":null,"user_fields":["bogus"]})");

  // The id must be given, but an empty one passes validation.
  EXPECT_NE(refusal<GetThreadRequest>("{}"), "accepted");
  EXPECT_EQ(refusal<GetThreadRequest>(R"({"id": ""})"), "accepted");
}

TEST(TweetRequestTest, LanguageIsComposedIntoTheQuery) {
  // White space goes from both ends and stays inside the query, then " lang:" and the language
  // follow. A null, empty or missing language adds nothing, so "  cats  " becomes "cats lang:en"
  // or plain "cats".
  const struct {
    const char* body;
    const char* query;
  } cases[] = {
      {R"({"query": "  cats  ", "lang": "en"})", "cats lang:en"},
      {R"({"query": "  cats  ", "lang": null})", "cats"},
      {R"({"query": "  cats  ", "lang": ""})", "cats"},
      {R"({"query": " big  cats ", "lang": "pt-BR"})", "big  cats lang:pt-BR"},
      // Unicode white space (ideographic, no-break, line separator) goes as well.
      {"{\"query\": \"\u3000\u00a0cats\u2028\\n\", \"lang\": null}", "cats"},
      {"{\"query\": \"caf\u00e9\u00a0\"}", "caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(_build_complete_query(kivo::record::validate<TweetsRequest>(json::parse(c.body))),
              c.query);
  }
}

TEST(UserRequestTest, SelectorsAndFieldLists) {
  // The closing bar comes from refusal(), not from the validator.
  constexpr const char* ONE =
      "Value error, Only one of the four id(s) / username(s) fields must be provided.|";
  // The whole text is pinned, including the alphabetical order of the names, so adding a field to
  // the validator means changing it here too.
  const std::string user_fields_message =
      "Value error, user_fields must contain valid fields: affiliation, confirmed_email, "
      "connection_status, created_at, description, entities, id, is_identity_verified, location, "
      "most_recent_tweet_id, name, parody, pinned_tweet_id, profile_banner_url, "
      "profile_image_url, protected, public_metrics, receives_your_dm, subscription, "
      "subscription_type, url, username, verified, verified_followers_count, verified_type, "
      "withheld|";
  // A selector counts as given when it is not null, so an empty id or an empty list is enough, and
  // a null username beside an id does no harm. None and two give the same message. Field names are
  // matched with their case, so "ID" is refused.
  const struct {
    const char* body;
    std::string outcome;
  } cases[] = {
      {R"({"id": "1"})", "accepted"},
      {R"({"usernames": []})", "accepted"},
      {R"({"id": ""})", "accepted"},
      {R"({"id": "1", "username": null})", "accepted"},
      {R"({})", ONE},
      {R"({"id": "1", "username": "a"})", ONE},
      {R"({"ids": ["1"], "usernames": ["a"]})", ONE},
      {R"({"id": "1", "user_fields": ["email"]})", user_fields_message},
      {R"({"id": "1", "user_fields": ["ID"]})", user_fields_message},
      {R"({"id": "1", "expansions": ["pinned_tweet_id"]})", "accepted"},
      {R"({"id": "1", "expansions": ["author_id"]})",
       "Value error, expansions must contain valid expansions: affiliation.user_id, "
       "most_recent_tweet_id, pinned_tweet_id|"},
      {R"({"id": "1", "tweet_fields": ["created_at", "public_metrics"]})", "accepted"},
      {R"({"id": "1", "tweet_fields": ["bogus", "created_at"]})",
       "Value error, tweet_fields must contain valid fields: article, attachments, author_id, "
       "card_uri, community_id, context_annotations, conversation_id, created_at, "
       "display_text_range, edit_controls, edit_history_tweet_ids, entities, geo, id, "
       "in_reply_to_user_id, lang, media_metadata, non_public_metrics, note_tweet, "
       "organic_metrics, possibly_sensitive, promoted_metrics, public_metrics, "
       "referenced_tweets, reply_settings, scopes, source, text, withheld|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(refusal<GetUsersRequest>(c.body), c.outcome);
  }
  // The first occurrence of a name keeps its place and later ones are dropped: username, id,
  // username, name becomes username, id, name.
  const auto deduplicated = kivo::record::validate<GetUsersRequest>(
      json::parse(R"({"id": "1", "user_fields": ["username", "id", "username", "name"]})"));
  EXPECT_EQ(deduplicated.user_fields, (std::vector<std::string>{"username", "id", "name"}));
  // An empty list ends up as no list, just as if the member had not been sent.
  const auto emptied =
      kivo::record::validate<GetUsersRequest>(json::parse(R"({"id": "1", "user_fields": []})"));
  EXPECT_FALSE(emptied.user_fields.has_value());
}

TEST(TwitterApiErrorTest, TheTextNamesStatusTitleAndDetail) {
  // A detail equal to the title is written once.
  EXPECT_EQ(
      describe_error_answer(
          429,
          R"({"title": "Too Many Requests", "detail": "Too Many Requests", "type": "about:blank", "status": 429})"),
      "status 429: Too Many Requests");
  // With a title present, the message inside errors is left out of the text.
  EXPECT_EQ(
      describe_error_answer(
          400,
          R"({"errors": [{"message": "bad ids"}], "title": "Invalid Request", "detail": "One or more parameters to your request was invalid."})"),
      "status 400: Invalid Request: One or more parameters to your request was invalid.");
  // Without title and detail, the message inside errors takes their place.
  EXPECT_EQ(describe_error_answer(401, R"({"errors": [{"message": "Unauthorized", "code": 89}]})"),
            "status 401: Unauthorized");
  // A body that is not JSON adds nothing, so no HTML of a proxy page reaches the caller.
  EXPECT_EQ(describe_error_answer(503, "<html>down</html>"), "status 503");
}

TEST(PathSegmentTest, IdsAndUsernamesStayOneSegment) {
  // A raw slash would start a new segment, and "?" or "#" would end the path, so the request would
  // go to another endpoint. Dots may stay once the slashes are encoded.
  EXPECT_EQ(path_segment("username", "a/../../tweets"), "a%2F..%2F..%2Ftweets");
  EXPECT_EQ(path_segment("id", "1?x=2#f"), "1%3Fx%3D2%23f");
  // Percent-encoding cannot help here: an empty segment has nothing to encode, and dot segments
  // are resolved away even when written as "%2E". They are refused instead.
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(path_segment("id", bad), TwitterException);
  }
}

}  // namespace
}  // namespace kivo::twitter
