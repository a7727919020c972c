#pragma once
// POST "/tweet_search", "/get_tweets" and "/get_thread".
#include <functional>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "kivo_server_plugins/twitter/auth/auth.h"
#include "kivo_server_plugins/twitter/requests/tweets.h"

namespace kivo::twitter {

using kivo::handler::ExposedDefaultHeaders;
// The router's client getter: caller identification, integration lookup, token refresh.
using GetTwitterClient = std::function<TwitterClient(const ExposedDefaultHeaders&)>;

class TweetRoutes {
 public:
  explicit TweetRoutes(GetTwitterClient get_auth_scheme)
      : get_auth_scheme(std::move(get_auth_scheme)) {}
  static void declare_routes(kivo::handler::RouteTable<TweetRoutes>& routes);

  boost::json::value search(const TweetsRequest& request,
                            const ExposedDefaultHeaders& http_headers) const;
  boost::json::value get_tweets(const GetTweetsRequest& request,
                                const ExposedDefaultHeaders& http_headers) const;
  boost::json::value get_thread(const GetThreadRequest& request,
                                const ExposedDefaultHeaders& http_headers) const;

  const GetTwitterClient get_auth_scheme;
};

}  // namespace kivo::twitter
