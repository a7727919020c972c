/*
 * Describes the shapes in which X answers tweet and user requests, so that the record layer can
 * read them and publish their schemas. The small records (problem, tweet, user, expansions, page
 * data) are the parts from which the three answer envelopes at the end are made. Required marks
 * what X sends without being asked; everything else defaults to null, because it appears only on
 * request or when it applies. Marking such a field required would make ordinary answers fail.
 */
#include "kivo_server_plugins/twitter/responses.h"

namespace kivo::twitter::responses {

namespace json = boost::json;

namespace {

// Added to the schema of both created_at fields. It is built during static initialization, so the
// describe functions that use it must not run from another source file's static initializers,
// where it may not exist yet.
const json::object DATE_TIME{{"format", "date-time"}};

}  // namespace

// The record name differs from the C++ name, as for several types below: the namespace that sets
// Problem apart in code is not part of the name given here.
void Problem::describe(kivo::record::Binder<Problem>& b) {
  b.name("TwitterProblem").description("A problem X reports beside or instead of the data.");
  b.field("title", &Problem::title).required().description("The problem's title");
  b.field("type", &Problem::type).required().description("The problem's type, a URI");
  // From here on the fields depend on the kind of problem, so a problem with just a title and a
  // type is still read in full.
  b.field("detail", &Problem::detail).default_value(nullptr).description("What went wrong");
  b.field("status", &Problem::status).default_value(nullptr).description("An HTTP status");
  b.field("value", &Problem::value).default_value(nullptr).description("The value concerned");
  b.field("parameter", &Problem::parameter)
      .default_value(nullptr)
      .description("The parameter concerned");
  b.field("resource_type", &Problem::resource_type)
      .default_value(nullptr)
      .description("user, tweet, media, list or space");
  b.field("resource_id", &Problem::resource_id)
      .default_value(nullptr)
      .description("The resource concerned");
}

// Holds just the kind of relation and an ID, not the other tweet's text. A reader who wants the
// content has to look that ID up, for instance among the expanded tweets.
void ReferencedTweet::describe(kivo::record::Binder<ReferencedTweet>& b) {
  b.name("TwitterReferencedTweet").description("A tweet this one refers to.");
  b.field("type", &ReferencedTweet::type).required().description("retweeted, quoted or replied_to");
  b.field("id", &ReferencedTweet::id).required().description("The tweet's ID");
}

// The three required fields are the ones X returns for a tweet by default. The rest arrive when
// named in tweet_fields, so null usually means not asked for rather than empty.
void Tweet::describe(kivo::record::Binder<Tweet>& b) {
  b.name("Tweet").description("A tweet (post) of X.");
  b.field("id", &Tweet::id).required().description("The tweet's ID");
  b.field("text", &Tweet::text).required().description("The tweet's text");
  b.field("edit_history_tweet_ids", &Tweet::edit_history_tweet_ids)
      .required()
      .description("The IDs of the tweet's versions");
  b.field("author_id", &Tweet::author_id).default_value(nullptr).description("Its author's ID");
  b.field("conversation_id", &Tweet::conversation_id)
      .default_value(nullptr)
      .description("The first tweet of its conversation");
  // The format only annotates the schema.
  b.field("created_at", &Tweet::created_at)
      .default_value(nullptr)
      .schema_extra(DATE_TIME)
      .description("When it was created");
  b.field("in_reply_to_user_id", &Tweet::in_reply_to_user_id)
      .default_value(nullptr)
      .description("The user it replies to");
  b.field("lang", &Tweet::lang).default_value(nullptr).description("Its language, BCP47");
  b.field("possibly_sensitive", &Tweet::possibly_sensitive)
      .default_value(nullptr)
      .description("Whether it may be sensitive");
  b.field("reply_settings", &Tweet::reply_settings)
      .default_value(nullptr)
      .description("Who may reply");
  // Null for a tweet that refers to no other, as well as when the field was not requested.
  b.field("referenced_tweets", &Tweet::referenced_tweets)
      .default_value(nullptr)
      .description("The tweets it refers to");
  b.field("public_metrics", &Tweet::public_metrics)
      .default_value(nullptr)
      .description("Its counts: retweets, replies, likes, quotes");
  b.field("entities", &Tweet::entities)
      .default_value(nullptr)
      .description("Hashtags, mentions, URLs in its text");
  b.field("attachments", &Tweet::attachments)
      .default_value(nullptr)
      .description("Its media and polls");
}

// As with Tweet, the required fields are X's defaults: id, name and username. The others need
// user_fields.
void User::describe(kivo::record::Binder<User>& b) {
  b.name("TwitterUser").description("A user of X.");
  b.field("id", &User::id).required().description("The user's ID");
  b.field("name", &User::name).required().description("The display name");
  b.field("username", &User::username).required().description("The handle, without @");
  b.field("created_at", &User::created_at)
      .default_value(nullptr)
      .schema_extra(DATE_TIME)
      .description("When the account was created");
  b.field("description", &User::description).default_value(nullptr).description("The profile");
  b.field("location", &User::location).default_value(nullptr).description("Where, as given");
  b.field("pinned_tweet_id", &User::pinned_tweet_id)
      .default_value(nullptr)
      .description("The pinned tweet");
  b.field("profile_image_url", &User::profile_image_url)
      .default_value(nullptr)
      .description("The profile image");
  // The member carries an underscore because protected is a C++ keyword; the bound name must stay
  // "protected" to match X's answer.
  b.field("protected", &User::protected_)
      .default_value(nullptr)
      .description("Whether its tweets are private");
  b.field("url", &User::url).default_value(nullptr).description("The profile's URL");
  b.field("verified", &User::verified).default_value(nullptr).description("Whether verified");
  b.field("public_metrics", &User::public_metrics)
      .default_value(nullptr)
      .description("Its counts: followers, following, tweets, listed");
}

// Each kind of object has its own list, and a kind that was not expanded stays null. Asking for
// the pinned tweet alone, for example, can fill tweets and leave users, media, places and polls
// null.
void Expansions::describe(kivo::record::Binder<Expansions>& b) {
  b.name("TwitterExpansions").description("Objects the data refers to, when asked for.");
  b.field("tweets", &Expansions::tweets).default_value(nullptr).description("Tweets");
  b.field("users", &Expansions::users).default_value(nullptr).description("Users");
  b.field("media", &Expansions::media).default_value(nullptr).description("Media");
  b.field("places", &Expansions::places).default_value(nullptr).description("Places");
  b.field("polls", &Expansions::polls).default_value(nullptr).description("Polls");
}

// Paging works through next_token: its value goes into the next search request's field of the same
// name, and null means there is no further page.
void SearchMeta::describe(kivo::record::Binder<SearchMeta>& b) {
  b.name("TwitterSearchMeta").description("About a page of results.");
  b.field("newest_id", &SearchMeta::newest_id).default_value(nullptr).description("Newest ID");
  b.field("oldest_id", &SearchMeta::oldest_id).default_value(nullptr).description("Oldest ID");
  b.field("result_count", &SearchMeta::result_count)
      .default_value(nullptr)
      .description("Results on the page");
  b.field("next_token", &SearchMeta::next_token)
      .default_value(nullptr)
      .description("The next page's token");
}

// Every member may be missing. A search without matches comes back with a result_count of 0 and no
// data, so callers must test data for null before walking it. Data and errors can also arrive
// together, when some of the requested tweets were found and others were not.
void Tweets::describe(kivo::record::Binder<Tweets>& b) {
  b.name("Tweets").description("Tweets as X answers them.");
  b.field("data", &Tweets::data).default_value(nullptr).description("The tweets");
  b.field("includes", &Tweets::includes).default_value(nullptr).description("Expansions");
  b.field("meta", &Tweets::meta).default_value(nullptr).description("About the page");
  b.field("errors", &Tweets::errors).default_value(nullptr).description("Problems");
}

// Here data is a single user, not a list, and there is no page data. For a user that cannot be
// found, X answers with errors and data stays null.
void OneUser::describe(kivo::record::Binder<OneUser>& b) {
  b.name("TwitterOneUser").description("One user as X answers it.");
  b.field("data", &OneUser::data).default_value(nullptr).description("The user");
  b.field("includes", &OneUser::includes).default_value(nullptr).description("Expansions");
  b.field("errors", &OneUser::errors).default_value(nullptr).description("Problems");
}

// The list counterpart of OneUser, with the same members around it. Some users may be in data
// while others are reported in errors, so the list can be shorter than the list of ids asked for.
void Users::describe(kivo::record::Binder<Users>& b) {
  b.name("TwitterUsers").description("Users as X answers them.");
  b.field("data", &Users::data).default_value(nullptr).description("The users");
  b.field("includes", &Users::includes).default_value(nullptr).description("Expansions");
  b.field("errors", &Users::errors).default_value(nullptr).description("Problems");
}

// The lookup takes one id or username, or a list of them, and the answer's data is an object or a
// list accordingly, hence the union. An answer holding only errors fits both shapes, so data alone
// tells them apart.
kivo::handler::TypeRef users_result() {
  return kivo::handler::union_of(
      {kivo::handler::type_of<OneUser>(), kivo::handler::type_of<Users>()});
}

}  // namespace kivo::twitter::responses
