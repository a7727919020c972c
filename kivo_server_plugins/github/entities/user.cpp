/*
 * Declares the member lists of GitHub's people records and builds them from JSON objects. Each
 * fields() list drives build_plain, which keeps the declared members. A collaborator reuses the
 * account list and is built in two steps: account first, then role and permissions added and the
 * whole built again.
 */
#include "kivo_server_plugins/github/entities/user.h"

namespace kivo::github {

namespace json = boost::json;

const std::vector<PlainField>& GitUser::fields() {
  // The flag marks date as required; name and email have neither the flag nor a default.
  static const std::vector<PlainField> list = {{"date", true}, {"name"}, {"email"}};
  return list;
}

const std::vector<PlainField>& SimpleUser::fields() {
  static const std::vector<PlainField> list = [] {
    std::vector<PlainField> out = {{"name"},
                                   {"email"},
                                   {"login", false, ""},
                                   {"id", false, 0},
                                   {"node_id", false, ""},
                                   {"avatar_url", false, ""},
                                   {"gravatar_id"}};
    // These members share one shape, an empty text as default, so they are added in a loop. Their
    // place in the list is the order of the record's members.
    for (const char* url : {"url", "html_url", "followers_url", "following_url", "gists_url",
                            "starred_url", "subscriptions_url", "organizations_url", "repos_url",
                            "events_url", "received_events_url", "type"})
      out.push_back({url, false, ""});
    out.push_back({"site_admin", false, false});
    out.push_back({"starred_at"});
    out.push_back({"user_view_type"});
    return out;
  }();
  return list;
}

SimpleUser SimpleUser::from_dict(const json::object& data) { return build_plain<SimpleUser>(data); }

const std::vector<PlainField>& Permissions::fields() {
  static const std::vector<PlainField> list = {
      {"pull", true}, {"push", true}, {"admin", true}, {"triage"}, {"maintain"}};
  return list;
}

Permissions Permissions::from_dict(const json::object& data) {
  return build_plain<Permissions>(data);
}

const std::vector<PlainField>& Collaborator::fields() {
  static const std::vector<PlainField> list = [] {
    // Starts from a copy, so a member added to the account list appears here too.
    std::vector<PlainField> out = SimpleUser::fields();
    out.push_back({"role_name", false, ""});
    out.push_back({"permissions"});
    return out;
  }();
  return list;
}

Collaborator Collaborator::from_dict(const json::object& data) {
  // The account step drops undeclared members, role_name and permissions among them, which is why
  // both are put back from data below.
  json::object named = SimpleUser::from_dict(data).to_dict();
  const json::value* permissions = data.if_contains("permissions");
  // Absent and null are treated alike: the member is left out and build_plain sees no value for
  // it.
  if (permissions && !permissions->is_null()) {
    if (!permissions->is_object())
      throw GithubPayloadError("Collaborator member 'permissions' is not an object");
    named["permissions"] = Permissions::from_dict(permissions->get_object()).to_dict();
  }
  if (const json::value* role = data.if_contains("role_name")) named["role_name"] = *role;
  return build_plain<Collaborator>(named);
}

}  // namespace kivo::github
