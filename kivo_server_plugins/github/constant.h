// Constants shared by all GitHub code, and the GitHub endpoints read from the settings.
#pragma once
#include <chrono>

#include <string>

#include "kivo_server_plugins/common/settings.h"

namespace kivo::github {

inline constexpr const char* DEFAULT_OWNER = "NORVIK-ADMIN";

inline constexpr const char* GITHUB_PR_COMMITS_CACHE_KEY = "github::pr_commits";
inline constexpr const char* AUTH_CACHE_KEY_FORMAT = "auth:{}";
inline constexpr int GITHUB_PR_COMMITS_CACHE_TTL = 3600;
inline constexpr int AUTH_CACHE_TTL = 300;
inline constexpr const char* GITHUB_PR_COMMITS_PROCESSING_VALUE = "processing";
inline constexpr const char* GITHUB_PROJECTS_CACHE_KEY = "github::projects";
inline constexpr int GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS = 900;
inline constexpr const char* GITHUB_ISSUES_CACHE_KEY = "github::issues";
inline constexpr int GITHUB_ISSUES_DEFAULT_TTL = 3600;
inline constexpr const char* GITHUB_PULL_REQUESTS_CACHE_KEY = "github::pull_requests";
inline constexpr int GITHUB_PULL_REQUESTS_DEFAULT_TTL = 3600;
inline constexpr const char* GITHUB_DATE_FORMAT = "%Y-%m-%d";

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};  // seconds, grant revocation
inline constexpr const char* CURRENT_API_VERSION = "2022-11-28";
inline constexpr int STATUS_CODE_NOT_FOUND = 404;

inline constexpr int DEFAULT_PAGE = 1;
inline constexpr int DEFAULT_ITEM_PER_PAGE = 30;
inline constexpr int MINIMUM_ITEM_PER_PAGE = 1;
inline constexpr int MAXIMUM_ITEM_PER_PAGE = 100;

// "auth:" followed by the context id.
std::string auth_cache_key(const std::string& context_id);

inline constexpr const char* DEFAULT_GITHUB_API_URL = "https://api.github.com";
inline constexpr kivo::common::Setting API_URL{"GITHUB_API_URL", DEFAULT_GITHUB_API_URL,
                                               "GitHub REST root of every GitHub call",
                                               kivo::common::setting_form::http_url};
inline constexpr kivo::common::Setting GRAPHQL_URL{
    "GITHUB_GRAPHQL_URL", nullptr, "GitHub GraphQL endpoint (unset: GITHUB_API_URL + /graphql)",
    kivo::common::setting_form::http_url};
inline constexpr const char* GITHUB_API_URL_SETTING = API_URL.name;
inline constexpr const char* GITHUB_GRAPHQL_URL_SETTING = GRAPHQL_URL.name;

// Sets both endpoints directly (tests, tools), in place of the settings.
void set_github_urls(std::string api_url, std::string graphql_url);

// The GitHub REST root (BASE_API_GITHUB_URL, the transport's DEFAULT_GITHUB_BASE_URL) and
// GraphQL endpoint: GITHUB_API_URL and GITHUB_GRAPHQL_URL (default: the REST root followed by
// "/graphql") of the process's settings, read once, at the first call.
std::string BASE_API_GITHUB_URL();
std::string GITHUB_GRAPHQL_URL();

}  // namespace kivo::github
