// Github Repository Helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/entities/commit.h"
#include "kivo_server_plugins/github/entities/release.h"
#include "kivo_server_plugins/github/entities/user.h"

namespace kivo::auth {
// A forward declaration is enough, since the functions below take the scheme only by reference.
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}
namespace kivo::record {
// Declared here so that the specialisations at the end can be named without including the record
// header; the .cpp includes it for the definitions.
template <class E>
class EnumBinder;
template <class T>
struct Describe;
}  // namespace kivo::record

namespace kivo::github {

// In seconds: 24 * 3600 = 86400, one day. get_organization_members has no way to bypass the cache,
// so someone who joins or leaves can be reported wrongly for up to that long.
inline constexpr int MEMBERS_CACHE_TTL = 86400;

enum class GithubCollaboratorAffiliation { OUTSIDE, DIRECT, ALL };
enum class GithubCollaboratorPermission { PULL, TRIAGE, PUSH, MAINTAIN, ADMIN };
// The lower-case text sent as a query value, for example DIRECT as "direct".
std::string_view to_string(GithubCollaboratorAffiliation value);
std::string_view to_string(GithubCollaboratorPermission value);

struct CommitListOptions {
  // Each filter is sent as given when set and left out when none; an empty text counts as set.
  std::optional<std::string> sha{}, path{}, author{}, since{}, until{};
  // Sanitised before use, so the request may carry other numbers than those given here.
  std::optional<long long> per_page{}, page{};
};

// Sends one request for one page; the second part of the pair is the page metadata a caller needs
// to ask for further pages.
std::pair<std::vector<Commit>, boost::json::object> get_repository_commits(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const CommitListOptions& options = {});

struct CollaboratorListOptions {
  // None sends no affiliation, which leaves the choice to GitHub; ALL sends "all" explicitly.
  std::optional<GithubCollaboratorAffiliation> affiliation{};
  std::optional<GithubCollaboratorPermission> permission{};
  std::optional<long long> per_page{}, page{};
};

std::pair<std::vector<Collaborator>, boost::json::object> get_repository_collaborators(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const CollaboratorListOptions& options = {});

// Takes its paging directly instead of through an options struct, as there are no filters; both
// numbers are sanitised like those of the other lists.
std::pair<std::vector<Release>, boost::json::object> get_repository_releases(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme,
    std::optional<long long> per_page = std::nullopt, std::optional<long long> page = std::nullopt);

// GitHub's language byte counts, unchanged.
boost::json::value get_repository_languages(const std::string& owner, const std::string& repo,
                                            const kivo::auth::AuthenticationScheme& auth_scheme);

// Every member login of the organisation, cached a day per organisation and caller.
std::vector<std::string> get_organization_members(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const std::string& organization);

}  // namespace kivo::github

// Has to be visible before anything uses Describe for this enum, so it stands in the header beside
// the enum rather than in the .cpp.
template <>
struct kivo::record::Describe<kivo::github::GithubCollaboratorAffiliation> {
  static void describe(kivo::record::EnumBinder<kivo::github::GithubCollaboratorAffiliation>& b);
};
template <>
struct kivo::record::Describe<kivo::github::GithubCollaboratorPermission> {
  static void describe(kivo::record::EnumBinder<kivo::github::GithubCollaboratorPermission>& b);
};
