#pragma once
// The query functions: one request record, one Twitter API call, its answer unchanged. A
// failure the API client reports becomes TwitterException (400) with the client's text.
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/twitter/auth/auth.h"
#include "kivo_server_plugins/twitter/requests/tweets.h"
#include "kivo_server_plugins/twitter/requests/users.h"

namespace kivo::twitter {

boost::json::object search_recent_tweets(const TwitterClient& twitter_client,
                                         const TweetsRequest& tweets_request);
boost::json::object get_multiple_tweet(const TwitterClient& twitter_client,
                                       const GetTweetsRequest& get_tweets_request);
// The one-user lookup for `id` or `username`, the several-users lookup for `ids` or
// `usernames`. An empty, "." or ".." id or username is refused with TwitterException.
boost::json::object get_users(const TwitterClient& twitter_client, const GetUsersRequest& request);

// The trimmed query, then " lang:" + lang when lang is set and not empty.
std::string _build_complete_query(const TweetsRequest& request);

}  // namespace kivo::twitter
