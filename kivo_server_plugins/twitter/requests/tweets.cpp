/*
 * Describes the bodies of the tweet search, lookup and thread requests, and turns the first two
 * into named parameters for the API call. Each describe function binds members to wire names and
 * limits; the two params functions dump a filled request through the record layer and drop the
 * names that are not meant as parameters. A field newly bound in describe therefore reaches the
 * parameters by itself unless its name is added to the excluded set.
 */
#include "kivo_server_plugins/twitter/requests/tweets.h"

#include <set>
#include <string_view>

namespace kivo::twitter {

namespace json = boost::json;

namespace {

// The model's fields in field order, less `excluded`, as written by the record layer.
template <class T>
json::object fields_except(const T& request, const std::set<std::string_view>& excluded) {
  // The dump is held in a named value because the loop below walks a reference into it; looping
  // straight over a temporary's as_object() could leave that reference dangling.
  const json::value written = kivo::record::dump(request);
  json::object out;
  for (const auto& [name, value] : written.as_object()) {
    // Names are compared exactly and an excluded name that matches nothing is ignored, so renaming
    // a field without changing the set lets it through.
    if (!excluded.contains(name)) out.emplace(name, value);
  }
  return out;
}

}  // namespace

// lang is accepted in the body but held back here, so it never becomes a search parameter.
json::object TweetsRequest::to_search_recent_params() const {
  return fields_except(*this, {"response_fields", "response_filters", "lang"});
}

json::object GetTweetsRequest::to_lookup_tweets_params() const {
  return fields_except(*this, {"response_fields", "response_filters"});
}

void TweetsRequest::describe(kivo::record::Binder<TweetsRequest>& b) {
  using R = TweetsRequest;
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("TweetsRequest")
      .description("Request model for searching.");
  b.field("query", &R::query).max_length(512).description("Search query string.");
  b.field("end_time", &R::end_time).description("End time in ISO 8601 format.");
  b.field("start_time", &R::start_time).description("Start time in ISO 8601 format.");
  b.field("sort_order", &R::sort_order).description("Sort order for the results.");
  b.field("lang", &R::lang).description("Language code for the results.");
  // The default repeats the member initializer in the struct, so both must change together. The
  // bounds are inclusive: 10 and 100 pass, 9 and 101 do not.
  b.field("max_results", &R::max_results)
      .default_value(10)
      .ge(10)
      .le(100)
      .description("Number of results to return (10-100).");
  b.field("tweet_fields", &R::tweet_fields).description("List of tweet fields.");
  b.field("expansions", &R::expansions).description("List of expansions.");
  b.field("media_fields", &R::media_fields).description("List of media fields.");
  b.field("since_id", &R::since_id)
      .description("Get results with a Tweet ID greater than the specified ID.");
  b.field("until_id", &R::until_id)
      .description("Get results with a Tweet ID less than the specified ID.");
  b.field("next_token", &R::next_token)
      .description("Used to get the next page of results from the API.");
  b.field("place_fields", &R::place_fields)
      .description("Select specific place fields to include in the returned Tweet.");
  b.field("poll_fields", &R::poll_fields)
      .description("Select specific poll fields to include in the returned Tweet.");
  b.field("user_fields", &R::user_fields)
      .description("Select specific user fields to include in the returned Space or Tweet.");
}

void GetTweetsRequest::describe(kivo::record::Binder<GetTweetsRequest>& b) {
  using R = GetTweetsRequest;
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GetTweetsRequest")
      .description("Request model for retrieving multiple tweets by their IDs.");
  // On a list the limit counts entries, so one lookup takes up to 100 ids.
  b.field("ids", &R::ids).max_length(100).description("A list of tweet IDs to retrieve.");
  b.field("expansions", &R::expansions)
      .description("Optional list of expansions to include in the response.");
  b.field("media_fields", &R::media_fields).description("Optional list of media fields to return.");
  b.field("place_fields", &R::place_fields).description("Optional list of place fields to return.");
  b.field("poll_fields", &R::poll_fields).description("Optional list of poll fields to return.");
  b.field("tweet_fields", &R::tweet_fields).description("Optional list of tweet fields to return.");
  b.field("user_fields", &R::user_fields).description("Optional list of user fields to return.");
}

void GetThreadRequest::describe(kivo::record::Binder<GetThreadRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GetThreadRequest")
      .description("Request model for retrieving the thread of one tweet conversation.");
  b.field("id", &GetThreadRequest::id).description("The ID of the tweet conversation.");
}

}  // namespace kivo::twitter
