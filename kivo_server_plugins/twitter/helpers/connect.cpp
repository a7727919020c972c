/*
 * Maps a request record to API parameters, makes one client call and returns its answer. The calls
 * run inside guarded(), which turns a TwitterApiError into a TwitterException under the
 * operation's own prefix. Other exceptions, such as the KivoException of a failed transport, pass
 * through it unchanged.
 */
#include "kivo_server_plugins/twitter/helpers/connect.h"

#include <exception>

#include "kivo_server_plugins/common/text/text.h"
#include "kivo_server_plugins/twitter/exception/exception.h"

namespace kivo::twitter {

namespace json = boost::json;

namespace {

template <class F>
json::object guarded(const char* fixed_text, F&& call) {
  try {
    return call();
  } catch (const TwitterApiError& e) {
    // Callers see status 400 whatever Twitter answered; the original error, with its status, stays
    // nested.
    std::throw_with_nested(TwitterException(std::string(fixed_text) + e.what()));
  }
}

}  // namespace

// "  cats " with lang "en" gives "cats lang:en".
std::string _build_complete_query(const TweetsRequest& request) {
  std::string out(kivo::common::unicode_strip(request.query));
  if (request.lang && !request.lang->empty()) out += " lang:" + *request.lang;
  return out;
}

json::object search_recent_tweets(const TwitterClient& twitter_client,
                                  const TweetsRequest& tweets_request) {
  return guarded("Twitter API error for search recent tweets: ", [&] {
    json::object query_params = tweets_request.to_search_recent_params();
    // Assigning through [] replaces a "query" the record may have put there, so the completed text
    // is the one sent.
    query_params["query"] = _build_complete_query(tweets_request);
    return twitter_client.get_client().search_recent_tweets(query_params);
  });
}

json::object get_multiple_tweet(const TwitterClient& twitter_client,
                                const GetTweetsRequest& get_tweets_request) {
  return guarded("Twitter API error for get multiple tweets: ", [&] {
    return twitter_client.get_client().get_tweets(get_tweets_request.to_lookup_tweets_params());
  });
}

json::object get_users(const TwitterClient& twitter_client, const GetUsersRequest& request) {
  return guarded("Twitter API error for get users: ", [&] {
    json::object user_param;
    const auto put = [&](const char* name, const auto& value) {
      // An unset field leaves no member at all, so it is not sent.
      if (!value) return;
      if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) {
        user_param.emplace(name, *value);
      } else {
        // Lists stay JSON arrays here; the API client joins them with commas.
        json::array list;
        for (const auto& item : *value) list.emplace_back(item);
        user_param.emplace(name, std::move(list));
      }
    };
    put("id", request.id);
    put("ids", request.ids);
    put("username", request.username);
    put("usernames", request.usernames);
    put("user_fields", request.user_fields);
    put("expansions", request.expansions);
    put("tweet_fields", request.tweet_fields);
    // An empty id or username alone would reach the several-users lookup without a selector:
    // the one-user lookup refuses it instead.
    if (request.id || request.username) return twitter_client.get_client().get_user(user_param);
    // The client chooses between ids and usernames by which member is present.
    return twitter_client.get_client().get_users(user_param);
  });
}

}  // namespace kivo::twitter
