/*
 * Describes the user lookup body and enforces the two rules that plain field types cannot express.
 * Before the fields are read, validate_fields counts the selectors in the raw input and refuses
 * any count but one. After that, allowed_names tidies each list of requested fields or expansions
 * and checks it against a fixed table. Each rule has a schema twin, one_selector_schema and
 * names_schema, built from the same constants as the check, so what is documented and what is
 * enforced change together.
 */
#include "kivo_server_plugins/twitter/requests/users.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include <boost/json/array.hpp>

#include "platform/kivo_core/path_segment.h"
#include "platform/record/schema.h"

namespace kivo::twitter {

namespace json = boost::json;

namespace {

// The size is part of the type and must match the entries: a name too many does not compile, while
// a name too few leaves an empty text at the end, which would then count as an allowed name. The
// same holds for the two tables below.
constexpr std::array<std::string_view, 26> ALLOWED_USER_FIELDS = {"affiliation",
                                                                  "confirmed_email",
                                                                  "connection_status",
                                                                  "created_at",
                                                                  "description",
                                                                  "entities",
                                                                  "id",
                                                                  "is_identity_verified",
                                                                  "location",
                                                                  "most_recent_tweet_id",
                                                                  "name",
                                                                  "parody",
                                                                  "pinned_tweet_id",
                                                                  "profile_banner_url",
                                                                  "profile_image_url",
                                                                  "protected",
                                                                  "public_metrics",
                                                                  "receives_your_dm",
                                                                  "subscription",
                                                                  "subscription_type",
                                                                  "url",
                                                                  "username",
                                                                  "verified",
                                                                  "verified_followers_count",
                                                                  "verified_type",
                                                                  "withheld"};

// These are matched whole, dot included: "affiliation.user_id" is accepted, "affiliation" is not,
// although the latter is a valid user field.
constexpr std::array<std::string_view, 3> ALLOWED_EXPANSIONS = {
    "affiliation.user_id", "most_recent_tweet_id", "pinned_tweet_id"};

// Separate from the user table even where names coincide, since "created_at" or "entities" here
// asks for a property of the tweet, not of the user.
constexpr std::array<std::string_view, 29> ALLOWED_TWEET_FIELDS = {"article",
                                                                   "attachments",
                                                                   "author_id",
                                                                   "card_uri",
                                                                   "community_id",
                                                                   "context_annotations",
                                                                   "conversation_id",
                                                                   "created_at",
                                                                   "display_text_range",
                                                                   "edit_controls",
                                                                   "edit_history_tweet_ids",
                                                                   "entities",
                                                                   "geo",
                                                                   "id",
                                                                   "in_reply_to_user_id",
                                                                   "lang",
                                                                   "media_metadata",
                                                                   "non_public_metrics",
                                                                   "note_tweet",
                                                                   "organic_metrics",
                                                                   "possibly_sensitive",
                                                                   "promoted_metrics",
                                                                   "public_metrics",
                                                                   "referenced_tweets",
                                                                   "reply_settings",
                                                                   "scopes",
                                                                   "source",
                                                                   "text",
                                                                   "withheld"};

// The text says four, so it has to follow any change in the number of selectors.
constexpr const char* ONE_SELECTOR_MESSAGE =
    "Only one of the four id(s) / username(s) fields must be provided.";

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  // The separator goes in front of every name but the first, so nothing trails: the expansions
  // give "affiliation.user_id, most_recent_tweet_id, pinned_tweet_id".
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// An empty list becomes null; otherwise duplicates go (first one kept) and every name must be
// one of `allowed`.
template <std::size_t N>
kivo::record::ValueValidator allowed_names(const std::array<std::string_view, N>& allowed,
                                           std::string message) {
  // The table is captured by reference while the message is moved in. The validator outlives this
  // call, so the table must have static storage, as the constants above do; a local array would
  // dangle.
  return [&allowed, message = std::move(message)](json::value& value) {
    // A field left out or sent as null stays null. This must come before as_array, which throws on
    // anything but a list.
    if (value.is_null()) return;
    json::array distinct;
    for (const auto& item : value.as_array()) {
      // Searching what was already kept preserves the order of first appearance: ["id", "name",
      // "id"] becomes ["id", "name"].
      if (std::find(distinct.begin(), distinct.end(), item) == distinct.end())
        distinct.push_back(item);
    }
    // Turning [] into null lets later code treat an empty list exactly like a field that was not
    // given, with one case to test instead of two.
    if (distinct.empty()) {
      value = nullptr;
      return;
    }
    // The comparison is exact and case-sensitive, and one unknown name refuses the whole list. The
    // error names the accepted values rather than the offending one: expansions ["foo"] gives
    // "expansions must contain valid expansions: affiliation.user_id, most_recent_tweet_id,
    // pinned_tweet_id".
    for (const auto& item : distinct) {
      if (std::find(allowed.begin(), allowed.end(), std::string_view(item.as_string())) ==
          allowed.end())
        throw std::invalid_argument(message + joined(allowed));
    }
    // The input is replaced only once every name has passed, so a refused list is left as it came.
    value = std::move(distinct);
  };
}

// The schema of the names allowed_names accepts.
template <std::size_t N>
kivo::record::Constraints names_schema(const std::array<std::string_view, N>& allowed) {
  json::array values;
  for (const auto& name : allowed) values.emplace_back(name);
  kivo::record::Constraints c;
  // The enum describes a single name, which is why callers attach the result to the list's items
  // and not to the list itself.
  c.annotations["enum"] = std::move(values);
  return c;
}

// These must equal the names bound in describe, because both the raw count and the schema branches
// look members up by this text.
constexpr std::array<const char*, 4> SELECTORS = {"id", "ids", "username", "usernames"};

// On the raw input: exactly one of the four selectors given (an empty text or list counts).
void validate_fields(json::value& input) {
  const auto* object = input.if_object();
  if (object == nullptr) return;  // the record check names the wrong type
  int given = 0;
  for (const char* name : SELECTORS) {
    // A null counts as not given. So {"id": null, "username": "x"} counts 1 and passes, {"id":
    // "1", "ids": []} counts 2 and fails, and {} counts 0 and fails.
    const auto* v = object->if_contains(name);
    if (v != nullptr && !v->is_null()) ++given;
  }
  if (given != 1) throw std::invalid_argument(ONE_SELECTOR_MESSAGE);
}

// validate_fields as a schema: one branch per selector, each requiring it given (not null).
void one_selector_schema(json::object& schema) {
  // oneOf demands that exactly one branch matches, which mirrors the count of one. With two
  // selectors given, two branches match and the schema refuses the body, just as the check does.
  json::array branches;
  for (const char* name : SELECTORS)
    branches.push_back(json::object{
        {"required", json::array{json::string(name)}},
        {"properties", json::object{{name, kivo::record::given_member_schema(schema, name)}}}});
  // Set after the loop, so that each branch is derived from the schema as it was before oneOf
  // joined it.
  schema["oneOf"] = std::move(branches);
}

}  // namespace

// The four selectors are all optional as fields; that one of them is needed comes solely from the
// whole-body check, so making any of them required here would rule out the other three.
void GetUsersRequest::describe(kivo::record::Binder<GetUsersRequest>& b) {
  using R = GetUsersRequest;
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GetUsersRequest")
      .description(
          "Request model for searching user by ID(s) / username(s).\n"
          "\n"
          "This model allows the user to specify either user ID(s) or username(s) to retrieve user "
          "information(s).\n"
          "It enforces that at least one of the two fields must be provided to successfully make a "
          "request.\n"
          "\n"
          "Note:\n"
          "    - Only one of the four fields must be provided to successfully make a request.\n"
          "    - If multiple fields are provided, the request will throw an error.");
  // This runs on the input before the fields are bound, so a wrong number of selectors is reported
  // ahead of any fault in a single field.
  b.before(validate_fields);
  b.schema_hook(one_selector_schema);
  // The path segment check answers "" and dot segments itself (400).
  kivo_core::path_segment_documented(b.field("id", &R::id))
      .description("User ID to retrieve; must be provided if username is absent.");
  b.field("ids", &R::ids)
      .description("User IDs to retrieve; must be provided if usernames are absent.");
  kivo_core::path_segment_documented(b.field("username", &R::username))
      .description("Username to retrieve; must be provided if id is absent.");
  b.field("usernames", &R::usernames)
      .description("Usernames to retrieve; must be provided if IDs are absent.");
  // The items schema covers one name at a time, while the after step sees the whole list, which it
  // needs for removing duplicates. The message ends in ": " because the accepted names are
  // appended directly to it.
  b.field("user_fields", &R::user_fields)
      .description("A comma separated list of User fields to display.")
      .items(names_schema(ALLOWED_USER_FIELDS))
      .after(allowed_names(ALLOWED_USER_FIELDS, "user_fields must contain valid fields: "));
  b.field("expansions", &R::expansions)
      .description("A comma separated list of fields to expand.")
      .items(names_schema(ALLOWED_EXPANSIONS))
      .after(allowed_names(ALLOWED_EXPANSIONS, "expansions must contain valid expansions: "));
  // Here the tweet table applies. Passing the same table to items and after keeps the documented
  // names equal to the accepted ones.
  b.field("tweet_fields", &R::tweet_fields)
      .description("A comma separated list of Tweet fields to display.")
      .items(names_schema(ALLOWED_TWEET_FIELDS))
      .after(allowed_names(ALLOWED_TWEET_FIELDS, "tweet_fields must contain valid fields: "));
}

}  // namespace kivo::twitter
