#pragma once
// The Twitter API v2 client bound to one OAuth 2.0 access token, and its holder TwitterClient.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace kivo::twitter {

inline constexpr const char* DEFAULT_TWITTER_API_URL = "https://api.x.com";

// The failure the API client reports for an answer outside 2xx: its status and the service's
// title and detail in the text, never the token. A transport failure or an answer that is no
// JSON object is the service failing: a KivoException of 502, or 504 for a time-out.
class TwitterApiError : public std::runtime_error {
 public:
  explicit TwitterApiError(const std::string& message, long status = 0)
      : std::runtime_error(message), status_(status) {}
  long status() const noexcept { return status_; }  // 0: no answer

 private:
  long status_;
};

// The text of a failed answer: "status N", then the problem's title and detail when the body
// carries them (RFC 7807 form, or the first entry of "errors").
std::string describe_error_answer(long status, std::string_view body);

// Speaks the parts of the Twitter API v2 this plugin uses. Parameters pass by their request
// field names (`tweet_fields` goes out as "tweet.fields"); null ones are not sent, lists are
// joined with ",". Each operation answers the 2xx body as a JSON object, members in order.
class TwitterApi {
 public:
  static constexpr std::chrono::seconds TIMEOUT{30};

  TwitterApi(std::string bearer_token, std::string api_url,
             std::chrono::milliseconds timeout = TIMEOUT);

  // GET /2/tweets/search/recent
  boost::json::object search_recent_tweets(const boost::json::object& params) const;
  // GET /2/tweets?ids=
  boost::json::object get_tweets(const boost::json::object& params) const;
  // GET /2/users/{id} or /2/users/by/username/{username}
  boost::json::object get_user(const boost::json::object& params) const;
  // GET /2/users?ids= or /2/users/by?usernames=
  boost::json::object get_users(const boost::json::object& params) const;
  // GET /2/users/me
  boost::json::object get_me(const boost::json::object& params) const;

  const std::string& api_url() const { return api_url_; }

 private:
  boost::json::object get(const std::string& path, const boost::json::object& params) const;

  std::string bearer_token_;
  std::string api_url_;
  std::chrono::milliseconds timeout_;
};

// Holds one API client for one access token; built anew for every request.
class TwitterClient {
 public:
  explicit TwitterClient(std::string token, std::string api_url = DEFAULT_TWITTER_API_URL);

  const TwitterApi& get_client() const { return _client; }

 private:
  const TwitterApi _client;
};

// `segment` percent-encoded as one URL path segment; "" (nothing to name), "." and ".." are
// refused with TwitterException, since they would change which endpoint is called.
std::string path_segment(std::string_view what, std::string_view segment);

}  // namespace kivo::twitter
