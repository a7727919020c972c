// A user's contributions over a period, by kind and repository, cached a day per kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}
namespace kivo::record {
template <class T>
struct Describe;
template <class E>
class EnumBinder;
}  // namespace kivo::record

namespace kivo::github {

inline constexpr int DEFAULT_CONTRIBUTIONS_PER_PAGE = 100;
inline constexpr int CONTRIBUTIONS_CACHE_TTL = 86400;

// Fragment types for GitHub GraphQL API.
enum class FragmentTypes { COMMIT, ISSUE, PULL_REQUEST, PULL_REQUEST_REVIEW };
std::string_view to_string(FragmentTypes value);

// The documents with their placeholders ({{fragments}}, {{fragment}}) and the selection pieces.
std::string_view contributions_query();
std::string_view contributions_pagination_query();
std::string_view fragments_map(FragmentTypes kind);             // first-page piece
std::string_view pagination_fragments_map(FragmentTypes kind);  // later-page piece

// Kind -> [{"repository": "owner/name", "total_count", "additional_data": [node records]}],
// kinds in order of first request.
using UserContributions = std::vector<std::pair<FragmentTypes, boost::json::array>>;

// `since` and `until` in the forms to_datetime_string reads. Kinds found in the cache for this
// caller, login, period and organisation are not asked for; the others come in one query, then
// one query per further page of each repository, and are cached for a day.
UserContributions get_user_contributions(const kivo::auth::AuthenticationScheme& auth_scheme,
                                         kivo_core::CacheService& cache_service,
                                         const std::string& login, const std::string& since,
                                         const std::string& until,
                                         const std::vector<FragmentTypes>& requested_fragments,
                                         const std::optional<std::string>& organization_id = {});

}  // namespace kivo::github

template <>
struct kivo::record::Describe<kivo::github::FragmentTypes> {
  static void describe(kivo::record::EnumBinder<kivo::github::FragmentTypes>& b);
};
