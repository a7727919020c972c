#pragma once
// The thread of a conversation as its author wrote it: the first tweet, then the author's
// chain of replies to themself, oldest first.
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/twitter/auth/auth.h"
#include "kivo_server_plugins/twitter/requests/tweets.h"

namespace kivo::twitter {

// At most four API calls: the tweet, the conversation's first tweet (when it is another one),
// its author, and one search page. A step that finds nothing answers that step's API answer.
boost::json::object build_tweet_thread(const TwitterClient& twitter_client,
                                       const GetThreadRequest& request);

// {"data": [root_tweet, replies...]}: `tweets` sorted by (created_at, id) as text, each reply
// to the chain's current end appended. A tweet without text "created_at" or "id", or a
// "replied_to" reference without "id", ends in TwitterException naming the member.
boost::json::object chain_thread(const boost::json::value& root_tweet,
                                 const std::string& conversation_id, boost::json::array tweets);

}  // namespace kivo::twitter
