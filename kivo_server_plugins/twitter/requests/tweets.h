#pragma once
// Bodies of the tweet routes: search, lookup by ids, thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::twitter {

using TextList = std::optional<std::vector<std::string>>;

struct TweetsRequest : kivo::handler::BaseRequestModel {
  std::string query;
  std::optional<std::string> end_time;
  std::optional<std::string> start_time;
  std::optional<std::string> sort_order;
  std::optional<std::string> lang;
  std::optional<std::int64_t> max_results = 10;
  TextList tweet_fields;
  TextList expansions;
  TextList media_fields;
  std::optional<std::string> since_id;
  std::optional<std::string> until_id;
  std::optional<std::string> next_token;
  TextList place_fields;
  TextList poll_fields;
  TextList user_fields;

  // The search's named parameters: every field but response_fields, response_filters and
  // lang, in field order, unset ones as null.
  boost::json::object to_search_recent_params() const;

  static void describe(kivo::record::Binder<TweetsRequest>& b);
};

struct GetTweetsRequest : kivo::handler::BaseRequestModel {
  std::vector<std::string> ids;
  TextList expansions;
  TextList media_fields;
  TextList place_fields;
  TextList poll_fields;
  TextList tweet_fields;
  TextList user_fields;

  // The lookup's named parameters: every field but response_fields and response_filters.
  boost::json::object to_lookup_tweets_params() const;

  static void describe(kivo::record::Binder<GetTweetsRequest>& b);
};

struct GetThreadRequest : kivo::handler::BaseRequestModel {
  std::string id;

  static void describe(kivo::record::Binder<GetThreadRequest>& b);
};

}  // namespace kivo::twitter
