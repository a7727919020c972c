/*
 * Builds contributor statistics from GitHub's payload, converting the account and each week into
 * plain form inside the Contributor.
 */
#include "kivo_server_plugins/github/entities/contributor.h"

namespace kivo::github {

namespace json = boost::json;

const std::vector<PlainField>& ContributorWeek::fields() {
  static const std::vector<PlainField> list = plain::required({"w", "a", "d", "c"});
  return list;
}

ContributorWeek ContributorWeek::from_dict(const json::value& data) {
  if (!data.is_object()) throw GithubPayloadError("ContributorWeek needs an object");
  // The exact flag rejects members beyond the declared four, so a new member in GitHub's weeks
  // would fail here instead of being dropped.
  return build_plain<ContributorWeek>(data.get_object(), /*exact=*/true);
}

const std::vector<PlainField>& Contributor::fields() {
  static const std::vector<PlainField> list = plain::required({"author", "total", "weeks"});
  return list;
}

// Copies just the three declared members into a new object, so further members of the payload are
// ignored, in contrast to the strict weeks. An author that is not set becomes null, whereas total
// and weeks must be present.
Contributor Contributor::from_dict(const json::value& data) {
  if (!data.is_object()) throw GithubPayloadError("Contributor needs an object");
  const json::object& payload = data.get_object();
  json::value author = nullptr;
  if (plain::is_set(payload, "author")) {
    const json::value& a = payload.at("author");
    if (!a.is_object()) throw GithubPayloadError("Contributor member 'author' is not an object");
    author = SimpleUser::from_dict(a.get_object()).to_dict();
  }
  const json::value& weeks_value = plain::required_member(payload, "weeks", NAME);
  if (!weeks_value.is_array()) throw GithubPayloadError("Contributor member 'weeks' is not a list");
  json::array weeks;
  // Weeks keep their order, and one faulty week fails the whole contributor. An empty list is
  // accepted.
  for (const json::value& week : weeks_value.get_array())
    weeks.push_back(ContributorWeek::from_dict(week).to_dict());
  json::object named{{"author", std::move(author)},
                     {"total", plain::required_member(payload, "total", NAME)},
                     {"weeks", std::move(weeks)}};
  return build_plain<Contributor>(named);
}

}  // namespace kivo::github
