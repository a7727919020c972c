// A page of an issue's comments served from the cached list, beside parsing that list's text.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github/helper/issues.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "platform/kivo_core/cache.h"

namespace {

namespace json = boost::json;

constexpr int COMMENTS = 10'000;

// Comments shaped like GitHub's issue-comment objects (full media form).
std::string cached_text() {
  json::array comments;
  for (int i = 0; i < COMMENTS; ++i) {
    // A timestamp takes 20 characters plus the terminator, so 32 bytes are enough.
    char created[32], updated[32];
    // Days stop at 28, which keeps the date valid in any month. For i = 100 this gives
    // 2024-05-17T04:40:00Z.
    std::snprintf(created, sizeof created, "2024-%02d-%02dT%02d:%02d:00Z", 1 + i % 12, 1 + i % 28,
                  i % 24, i % 60);
    // The multipliers scatter the update times, so the list is not already in the order the
    // listing sorts by. i = 1 gives 2024-08-04T05:11:30Z, while i = 100 gives
    // 2024-05-21T20:20:30Z.
    std::snprintf(updated, sizeof updated, "2024-%02d-%02dT%02d:%02d:30Z", 1 + (i * 7) % 12,
                  1 + (i * 3) % 28, (i * 5) % 24, (i * 11) % 60);
    const std::string id = std::to_string(1000000 + i);
    comments.push_back(json::object{
        {"id", 1000000 + i},
        {"node_id", "IC_kwDOABCD" + id},
        {"url", "https://api.github.com/repos/octocat/Hello-World/issues/comments/" + id},
        {"html_url", "https://github.com/octocat/Hello-World/issues/1347#issuecomment-" + id},
        {"body", "Me too, comment number " + id},
        {"body_text", "Me too, comment number " + id},
        {"body_html", "<p>Me too, comment number " + id + "</p>"},
        {"user",
         {{"login", "octocat"},
          {"id", 1},
          {"node_id", "MDQ6VXNlcjE="},
          {"avatar_url", "https://github.com/images/error/octocat_happy.gif"},
          {"url", "https://api.github.com/users/octocat"},
          {"html_url", "https://github.com/octocat"},
          {"type", "User"},
          {"site_admin", false}}},
        {"created_at", created},
        {"updated_at", updated},
        {"issue_url", "https://api.github.com/repos/octocat/Hello-World/issues/1347"},
        {"author_association", "COLLABORATOR"}});
  }
  return json::serialize(comments);
}

const std::string& text() {
  // Built on first use and then kept, so both benchmarks work on the same bytes.
  static const std::string t = cached_text();
  return t;
}

void BM_ParseCachedText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text()));
}

void BM_CachedCommentListing(benchmark::State& state) {
  const kivo::auth::BearerTokenAuthentication auth("gh-token");
  const auto cache = kivo_core::make_memory_cache_service();
  // The key has to match the one get_issue_comments looks up: cache prefix, owner/repo/number, and
  // the digest of the same token. With a different part the listing would not find this text.
  cache->set(kivo_core::CacheService::build_key({kivo::github::GITHUB_ISSUE_COMMENT_CACHE_KEY,
                                                 "octocat/Hello-World/1347",
                                                 kivo::github::token_digest(auth)}),
             text(), 300);
  // The window drops the comments created in January and December, i % 12 of 0 or 11: 1,667 of the
  // 10,000. The other 8,333 still have to be sorted by update time to find one page of 30.
  const kivo::github::GetIssueCommentsOptions options{
      .created_at_from = "2024-02-01T00:00:00Z",
      .created_at_to = "2024-11-30T23:59:59Z",
      .per_page = 30,
      .page = 3,
      .order_by = kivo::github::IssueCommentOrderField::UPDATED_AT,
      .direction = kivo::github::Direction::DESC};
  // Authentication, cache and options are prepared outside the loop, so the time is that of the
  // listing call.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kivo::github::get_issue_comments("octocat", "Hello-World", 1347, auth, *cache, options));
}

BENCHMARK(BM_ParseCachedText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedCommentListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
