#pragma once
// X's own answers as the tweet and user routes pass them on, after X's published API
// description: the members every answer has are required, the others optional; nested objects
// the routes do not look into stay objects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/types.h"
#include "platform/record/record.h"

namespace kivo::twitter::responses {

struct Problem {
  std::string title;
  std::string type;
  std::optional<std::string> detail;
  std::optional<std::int64_t> status;
  std::optional<std::string> value;
  std::optional<std::string> parameter;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_id;
  static void describe(kivo::record::Binder<Problem>& b);
};

struct ReferencedTweet {
  std::string type;
  std::string id;
  static void describe(kivo::record::Binder<ReferencedTweet>& b);
};

struct Tweet {
  std::string id;
  std::string text;
  std::vector<std::string> edit_history_tweet_ids;
  std::optional<std::string> author_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> created_at;
  std::optional<std::string> in_reply_to_user_id;
  std::optional<std::string> lang;
  std::optional<bool> possibly_sensitive;
  std::optional<std::string> reply_settings;
  std::optional<std::vector<ReferencedTweet>> referenced_tweets;
  std::optional<boost::json::object> public_metrics;
  std::optional<boost::json::object> entities;
  std::optional<boost::json::object> attachments;
  static void describe(kivo::record::Binder<Tweet>& b);
};

struct User {
  std::string id;
  std::string name;
  std::string username;
  std::optional<std::string> created_at;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::optional<std::string> pinned_tweet_id;
  std::optional<std::string> profile_image_url;
  std::optional<bool> protected_;
  std::optional<std::string> url;
  std::optional<bool> verified;
  std::optional<boost::json::object> public_metrics;
  static void describe(kivo::record::Binder<User>& b);
};

struct Expansions {
  std::optional<std::vector<Tweet>> tweets;
  std::optional<std::vector<User>> users;
  std::optional<std::vector<boost::json::object>> media;
  std::optional<std::vector<boost::json::object>> places;
  std::optional<std::vector<boost::json::object>> polls;
  static void describe(kivo::record::Binder<Expansions>& b);
};

struct SearchMeta {
  std::optional<std::string> newest_id;
  std::optional<std::string> oldest_id;
  std::optional<std::int64_t> result_count;
  std::optional<std::string> next_token;
  static void describe(kivo::record::Binder<SearchMeta>& b);
};

// A search, a lookup of tweets, or a thread.
struct Tweets {
  std::optional<std::vector<Tweet>> data;
  std::optional<Expansions> includes;
  std::optional<SearchMeta> meta;
  std::optional<std::vector<Problem>> errors;
  static void describe(kivo::record::Binder<Tweets>& b);
};

struct OneUser {
  std::optional<User> data;
  std::optional<Expansions> includes;
  std::optional<std::vector<Problem>> errors;
  static void describe(kivo::record::Binder<OneUser>& b);
};

struct Users {
  std::optional<std::vector<User>> data;
  std::optional<Expansions> includes;
  std::optional<std::vector<Problem>> errors;
  static void describe(kivo::record::Binder<Users>& b);
};

// get_users: one user by id or username, several by ids or usernames.
kivo::handler::TypeRef users_result();

}  // namespace kivo::twitter::responses
