#include "kivo_server_plugins/twitter/routes/tweets.h"

#include "kivo_server_plugins/twitter/helpers/connect.h"
#include "kivo_server_plugins/twitter/helpers/tweets.h"
#include "kivo_server_plugins/twitter/responses.h"

namespace kivo::twitter {

// What MCP clients see as the tools' descriptions.
constexpr const char* SEARCH_DOC =
    "Search for recent tweets.\n"
    "\n"
    "Args:\n"
    "    request (TweetsRequest): The request object containing search parameters.\n"
    "    http_headers (ExposedDefaultHeaders): The HTTP headers.\n"
    "\n"
    "Returns:\n"
    "    dict: The response from the Twitter API containing the search results.";

constexpr const char* GET_TWEETS_DOC =
    "Retrieve multiple tweets by their IDs.\n"
    "\n"
    "Args:\n"
    "    request (GetTweetsRequest): The request object containing a list of tweet IDs and "
    "optional fields.\n"
    "    http_headers (ExposedDefaultHeaders): The HTTP headers.\n"
    "\n"
    "Returns:\n"
    "    dict: The response from the Twitter API containing the requested tweets.";

constexpr const char* GET_THREAD_DOC =
    "Retrieve a thread of tweets based on the provided tweet ID.\n"
    "\n"
    "Args:\n"
    "    request (GetThreadRequest): The request object containing the tweet ID for the "
    "thread.\n"
    "    http_headers (ExposedDefaultHeaders): The HTTP headers.\n"
    "\n"
    "Returns:\n"
    "    dict: The response from the Twitter API containing the tweets in the thread.";

void TweetRoutes::declare_routes(kivo::handler::RouteTable<TweetRoutes>& routes) {
  const auto tweets = kivo::handler::type_of<responses::Tweets>();
  routes
      .post("/tweet_search", "search", SEARCH_DOC, &TweetRoutes::search,
            {"request", "http_headers"})
      .result_type(tweets);
  routes
      .post("/get_tweets", "get_tweets", GET_TWEETS_DOC, &TweetRoutes::get_tweets,
            {"request", "http_headers"})
      .result_type(tweets);
  routes
      .post("/get_thread", "get_thread", GET_THREAD_DOC, &TweetRoutes::get_thread,
            {"request", "http_headers"})
      .result_type(tweets);
}

boost::json::value TweetRoutes::search(const TweetsRequest& request,
                                       const ExposedDefaultHeaders& http_headers) const {
  return search_recent_tweets(get_auth_scheme(http_headers), request);
}

boost::json::value TweetRoutes::get_tweets(const GetTweetsRequest& request,
                                           const ExposedDefaultHeaders& http_headers) const {
  return get_multiple_tweet(get_auth_scheme(http_headers), request);
}

boost::json::value TweetRoutes::get_thread(const GetThreadRequest& request,
                                           const ExposedDefaultHeaders& http_headers) const {
  return build_tweet_thread(get_auth_scheme(http_headers), request);
}

}  // namespace kivo::twitter
