/*
 * Rebuilds an author's thread from the id of one tweet in it. build_tweet_thread looks up the
 * tweet, moves to the conversation's first tweet, finds its author's username and searches for
 * that author's replies to themself, each step using a value from an earlier one. chain_thread
 * then sorts and links the found tweets without further calls. A tweet lookup or search without
 * data ends the work with that raw answer, while an author lookup without data is an error.
 */
#include "kivo_server_plugins/twitter/helpers/tweets.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/twitter/exception/exception.h"
#include "kivo_server_plugins/twitter/helpers/connect.h"

namespace kivo::twitter {

namespace json = boost::json;

namespace {

// The steps below read conversation_id, created_at, author_id and referenced_tweets from the
// answers, so these must stay in the list.
const std::vector<std::string> THREAD_TWEET_FIELDS = {"conversation_id", "created_at", "text",
                                                      "author_id", "referenced_tweets"};
constexpr std::int64_t THREAD_PAGE_SIZE = 100;

// The non-empty `data` list of an answer, or null.
const json::array* found_items(const json::object& answer) {
  const auto* data = answer.if_contains("data");
  if (data == nullptr || !data->is_array() || data->get_array().empty()) return nullptr;
  // Points into `answer`, which must outlive the result.
  return &data->get_array();
}

// A text member read without fallback.
std::string_view required_member(const json::value& item, std::string_view member,
                                 std::string_view what) {
  const auto* object = item.if_object();
  const auto* v = object ? object->if_contains(member) : nullptr;
  if (v == nullptr || !v->is_string()) {
    throw TwitterException(std::string(what) + " has no \"" + std::string(member) + "\"");
  }
  // A view into `item`: it holds as long as the item is neither changed nor destroyed.
  return v->get_string();
}

std::string optional_text(const json::value& item, std::string_view member) {
  const auto* object = item.if_object();
  const auto* v = object ? object->if_contains(member) : nullptr;
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

json::object lookup(const TwitterClient& client, const std::string& id) {
  GetTweetsRequest request;
  request.ids = {id};
  request.tweet_fields = THREAD_TWEET_FIELDS;
  return get_multiple_tweet(client, request);
}

}  // namespace

json::object chain_thread(const json::value& root_tweet, const std::string& conversation_id,
                          json::array tweets) {
  // The views and the pointer refer to elements of `tweets`, so that array must not grow or shrink
  // while entries are in use.
  struct Entry {
    std::string_view created_at;
    std::string_view id;
    json::value* tweet;
  };
  std::vector<Entry> order;
  order.reserve(tweets.size());
  for (auto& tweet : tweets) {
    // Checked for all tweets before any linking, so one without these members fails the whole
    // thread even if it would not have joined the chain.
    order.push_back({required_member(tweet, "created_at", "A tweet of the search answer"),
                     required_member(tweet, "id", "A tweet of the search answer"), &tweet});
  }
  std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    // Timestamps in one fixed ISO form sort by time when compared as text. The id decides between
    // equal times, also as text.
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });

  json::array thread;
  thread.push_back(root_tweet);
  // A conversation's id is the id of its first tweet, so the chain starts there.
  std::string chain_end = conversation_id;
  for (const auto& entry : order) {
    const auto& tweet = entry.tweet->get_object();
    const auto* references = tweet.if_contains("referenced_tweets");
    if (references == nullptr || !references->is_array()) continue;
    for (const auto& reference : references->get_array()) {
      if (optional_text(reference, "type") != "replied_to") continue;
      // One forward pass follows a single line: with root 1 and replies 2 to 1, 3 to 2 and 4 to 1
      // in that order, the thread is 1, 2, 3. Tweet 4 is passed over, as the chain's end is 3 by
      // then.
      if (required_member(reference, "id", "A replied_to reference") != chain_end) continue;
      // The id is copied before the tweet is moved out, since `entry.id` points into it. The
      // reference being looped over does too, hence the break straight after.
      chain_end = entry.id;
      thread.push_back(std::move(*entry.tweet));
      break;
    }
  }
  return json::object{{"data", std::move(thread)}};
}

json::object build_tweet_thread(const TwitterClient& twitter_client,
                                const GetThreadRequest& request) {
  json::object tweet = lookup(twitter_client, request.id);
  const json::array* found = found_items(tweet);
  if (found == nullptr) return tweet;
  const std::string conversation_id = optional_text((*found)[0], "conversation_id");
  if (conversation_id.empty()) return tweet;

  json::value root_tweet = (*found)[0];
  // When the requested tweet is itself the first one, this saves a lookup.
  if (optional_text(root_tweet, "id") != conversation_id) {
    json::object tmp_root_tweet = lookup(twitter_client, conversation_id);
    const json::array* root_found = found_items(tmp_root_tweet);
    if (root_found == nullptr) return tmp_root_tweet;
    root_tweet = (*root_found)[0];
  }

  GetUsersRequest author;
  // The search names accounts by username, but a tweet carries just the author's id, so one more
  // lookup translates it.
  author.ids = std::vector<std::string>{
      std::string(required_member(root_tweet, "author_id", "The conversation's first tweet"))};
  const json::object users = get_users(twitter_client, author);
  const json::array* user_list = found_items(users);
  if (user_list == nullptr) throw TwitterException("The user answer has no \"data\"");
  const std::string username(required_member((*user_list)[0], "username", "The author"));

  TweetsRequest search;
  // For username "ann" and conversation 5: "from:ann to:ann conversation_id:5".
  search.query = "from:" + username + " to:" + username + " conversation_id:" + conversation_id;
  search.tweet_fields = THREAD_TWEET_FIELDS;
  // A single page is read; if a reply's parent is not on it, the chain ends before that reply.
  search.max_results = THREAD_PAGE_SIZE;
  json::object tweets = search_recent_tweets(twitter_client, search);
  if (found_items(tweets) == nullptr) return tweets;
  // found_items has just shown that "data" is a non-empty list, so as_array cannot throw here.
  return chain_thread(root_tweet, conversation_id, std::move(tweets["data"].as_array()));
}

}  // namespace kivo::twitter
