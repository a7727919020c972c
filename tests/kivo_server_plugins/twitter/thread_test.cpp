/*
 * Checks how build_tweet_thread turns one tweet id into the author's own chain of replies. The
 * fixture seeds a fake Twitter with one user and two tweets and points a client at it. Where a
 * test needs replies, it sets the search answer first, then calls thread(). The checks read both
 * the JSON that comes back and the requests the fake recorded, so the number and content of the
 * API calls are fixed as well as the result.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/twitter/exception/exception.h"
#include "kivo_server_plugins/twitter/helpers/tweets.h"
#include "tests/support/fake_twitter/fake_twitter.h"

namespace kivo::twitter {
namespace {

namespace json = boost::json;
using kivo::testing::FakeTwitter;

// Every tweet built here belongs to conversation 100, whatever its id. A null replied_to leaves
// referenced_tweets out altogether, which is how a first tweet looks.
json::object tweet(const char* id, const char* created_at, const char* replied_to = nullptr,
                   const char* author = "10") {
  json::object t{{"id", id},
                 {"conversation_id", "100"},
                 {"created_at", created_at},
                 {"text", std::string("t") + id},
                 {"author_id", author}};
  if (replied_to)
    t["referenced_tweets"] = json::array{json::object{{"type", "replied_to"}, {"id", replied_to}}};
  return t;
}

// at() throws when "data" is missing, so an answer without tweets fails the test instead of
// passing as an empty list.
std::vector<std::string> ids_of(const json::object& answer) {
  std::vector<std::string> out;
  for (const auto& t : answer.at("data").as_array()) out.emplace_back(t.at("id").as_string());
  return out;
}

class ThreadTest : public ::testing::Test {
 protected:
  // The member initializers run before this body, so the token for ana is issued before the user
  // is added.
  ThreadTest() {
    fake_.add_user({{"id", "10"}, {"name", "Ana"}, {"username", "ana"}});
    fake_.add_tweet(tweet("100", "2025-01-01T10:00:00.000Z"));
    fake_.add_tweet(tweet("103", "2025-01-01T10:03:00.000Z", "101"));
  }
  ~ThreadTest() override { EXPECT_TRUE(fake_.violations().empty()); }

  json::object thread(const char* id) {
    GetThreadRequest request;
    request.id = id;
    return build_tweet_thread(client_, request);
  }
  // Requests under /2/oauth2 are left out of the count, so token traffic does not disturb the
  // expected numbers.
  std::size_t api_calls() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path.starts_with("/2/oauth2") ? 0 : 1;
    return n;
  }

  // Must stay declared before client_: members are initialized in this order, and client_ takes
  // its token and root URL from fake_.
  FakeTwitter fake_;
  TwitterClient client_{std::string(fake_.issue_tokens("ana").at("access_token").as_string()),
                        fake_.root_url()};
};

TEST_F(ThreadTest, ChainFollowsTheAuthorsRepliesOldestFirstAndTheEarlierOfAFork) {
  // Sent out of order; 101 and 102 both answer the first tweet at the same moment: the smaller
  // id continues the chain, the other and the reply to it stay out.
  json::object quoted = tweet("105", "2025-01-01T10:05:00.000Z");
  // The quoted reference comes first, so 105 joins the chain only if the replied_to entry behind
  // it is found.
  quoted["referenced_tweets"] = json::array{json::object{{"type", "quoted"}, {"id", "103"}},
                                            json::object{{"type", "replied_to"}, {"id", "103"}}};
  // 106 is newer than 105 and points at it, but a quote alone is no reply and does not extend the
  // chain.
  json::object only_quote = tweet("106", "2025-01-01T10:06:00.000Z");
  only_quote["referenced_tweets"] = json::array{json::object{{"type", "quoted"}, {"id", "105"}}};
  fake_.set_search_answer(
      {{"data", json::array{tweet("103", "2025-01-01T10:03:00.000Z", "101"),
                            tweet("102", "2025-01-01T10:01:00.000Z", "100"),
                            tweet("104", "2025-01-01T10:04:00.000Z", "102"), only_quote, quoted,
                            tweet("101", "2025-01-01T10:01:00.000Z", "100")}},
       {"meta", json::object{{"result_count", 6}}}});
  // From 100 the chain takes 101 over 102, then 103 and 105; 104 answers the dropped 102 and goes
  // with it.
  const auto answer = thread("100");
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"100", "101", "103", "105"}));
  EXPECT_EQ(api_calls(), 3u);  // the first tweet, its author, the search

  const auto search = fake_.requests_to("/2/tweets/search/recent");
  ASSERT_EQ(search.size(), 1u);
  // The user name comes from the author lookup and the conversation id from the tweet lookup, so
  // the search can only be the last of the three calls.
  EXPECT_EQ(search[0].query(),
            (web::Params{
                {"query", "from:ana to:ana conversation_id:100"},
                {"max_results", "100"},
                {"tweet.fields", "conversation_id,created_at,text,author_id,referenced_tweets"}}));
  EXPECT_EQ(fake_.requests_to("/2/users")[0].query_value("ids"), "10");
}

TEST_F(ThreadTest, FromAReplyTheThreadStartsWithTheConversationsFirstTweet) {
  // The seeded 103 replies to 101, this one to 100: the expected chain holds only if the links are
  // read from the search answer.
  fake_.set_search_answer({{"data", json::array{tweet("103", "2025-01-01T10:03:00.000Z", "100")}}});
  EXPECT_EQ(ids_of(thread("103")), (std::vector<std::string>{"100", "103"}));
  // The first lookup is for 103 itself, the second for the first tweet, named by its
  // conversation_id.
  const auto lookups = fake_.requests_to("/2/tweets");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].query_value("ids"), "100");
}

TEST_F(ThreadTest, AStepThatFindsNothingAnswersThatStepsAnswer) {
  // Unknown tweet: the lookup's answer, errors and all.
  const auto missing = thread("999");
  EXPECT_FALSE(missing.contains("data"));
  EXPECT_EQ(missing.at("errors").as_array()[0].at("resource_id"), "999");
  // The failed lookup ends the work before the author and the search are asked for.
  EXPECT_EQ(api_calls(), 1u);

  // No self-reply: the search's own answer, not the first tweet alone.
  const auto lonely = thread("100");
  EXPECT_EQ(json::value(lonely), json::parse(R"({"meta": {"result_count": 0}})"));
}

TEST_F(ThreadTest, ATweetWithoutAMemberReadWithoutFallbackEndsInTwitterException) {
  json::object undated = tweet("101", "x", "100");
  undated.erase("created_at");
  fake_.set_search_answer({{"data", json::array{undated}}});
  try {
    thread("100");
    FAIL() << "no exception";
  } catch (const TwitterException& e) {
    EXPECT_EQ(e.message(),
              "Invalid Twitter API response: A tweet of the search answer has no \"created_at\"");
    EXPECT_EQ(e.status_code(), 400);
  }
}

}  // namespace
}  // namespace kivo::twitter
