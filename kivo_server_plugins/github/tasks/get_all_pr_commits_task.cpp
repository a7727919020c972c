/*
 * Collects the commits of a repository's pull requests into a cached list and later joins several
 * such lists into the answer of one search. The first task turns the filters into a search query,
 * walks the pull requests found and adds commit records to a CommitSearchContext, whose sha set
 * keeps a commit shared by two pull requests from being listed twice. Errors inside one pull
 * request are logged and the walk goes on, while errors around the walk delete the cache entry and
 * ask for a retry. The chord task works from the cached lists, so it has to run after the first
 * and with the same filters and digest.
 */
#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <spdlog/logger.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/entities/commit_search.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "kivo_server_plugins/github/utils/commit.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/log/logger.h"
#include "platform/record/bind.h"
#include "platform/taskq/task.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// The order has to follow CommitFields, because a member's number is the index here and an index
// is cast back to a member: AUTHOR_EMAIL is 3 and entry 3 is "author_email". A new member needs
// its text at the same place.
constexpr std::array<std::string_view, 9> COMMIT_FIELD_TEXTS = {
    "sha",      "message",    "author_name", "author_email", "author_date",
    "html_url", "repository", "pr_number",   "pr_state"};

// The member `key` of an object; absent reads as `fallback`. A value that is not an object
// (null included) has no members: reading one is an error.
const json::value* member_of(const json::value& parent, std::string_view key) {
  if (!parent.is_object())
    throw std::invalid_argument(std::string("'") + json::to_string(parent.kind()).data() +
                                "' object has no attribute 'get'");
  // A null pointer stands for an absent key, which lets nested tell it from a key that is present
  // with a JSON null.
  return parent.get_object().if_contains(key);
}

// Walks the path from raw one key at a time. An absent step reads as an empty object, so the walk
// ends in null, but a step that is present without being an object throws from member_of. For the
// path commit, author, name, a payload without "commit" gives null, while {"commit": null} throws
// at "author".
json::value nested(const json::value& raw, std::initializer_list<std::string_view> path) {
  static const json::value empty = json::object();
  const json::value* at = &raw;
  std::size_t i = 0;
  for (const std::string_view key : path) {
    const json::value* next = member_of(*at, key);
    ++i;
    if (!next) {
      // The index was already raised for this key, so equality means the last key of the path,
      // whose absence is the null result.
      if (i == path.size()) return nullptr;
      at = &empty;  // an absent object reads as an empty one
    } else {
      at = next;
    }
  }
  return *at;
}

// Gives the calendar day in the date's own zone, with a missing offset taken as zero. The offset
// is added before flooring because it can move the day: 2024-01-31 23:30 UTC with an offset of 120
// minutes gives 2024-02-01.
std::string search_day(const kivo::datetime::DateTime& date) {
  const auto wall = date.instant + std::chrono::minutes(date.offset_minutes.value_or(0));
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(wall)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

// A null pointer or a non-text value counts as no match, so callers can pass the result of a
// lookup straight in.
bool text_equals(const json::value* v, const std::string& text) {
  return v && v->is_string() && v->get_string() == text;
}

std::shared_ptr<spdlog::logger> commits_logger() {
  return kivo::log::named("kivo_server_plugins.github.tasks.get_all_pr_commits_task");
}

// A filters map holds only the four SearchFilters members.
void check_filter_members(const json::object& filters) {
  // Absent keys pass here; get_all_pr_commits_task tests for three of them later, inside its try
  // block.
  for (const auto& member : filters) {
    const std::string_view key = member.key();
    if (key != "author" && key != "since_date" && key != "until_date" && key != "fields")
      throw std::invalid_argument("SearchFilters has no member '" + std::string(key) + "'");
  }
}

// GitHub sends a null author for a commit tied to no account, so anything but an object with a
// text login gives no login instead of an error.
std::optional<std::string> linked_login(const json::object& commit) {
  const json::value* author = commit.if_contains("author");
  if (!author || !author->is_object()) return std::nullopt;
  const json::value* login = author->get_object().if_contains("login");
  if (!login || !login->is_string()) return std::nullopt;
  return std::string(login->get_string());
}

// Adds the matching commits of one pull request to the context and returns the raised count. The
// callback raises the local count as it stores, so after an exception midway the commits already
// stored remain both listed and counted.
int extract_pr_commits(const GithubRestClient& client, std::int64_t pr_number,
                       const std::string& pr_state, CommitSearchContext& context,
                       int commit_count) {
  try {
    const std::string author = context.filters.author.value_or("");
    client.list_pull_commits(context.repository, pr_number, [&](const json::object& raw) {
      if (!author.empty() && !_is_author_match(linked_login(raw), raw, author)) return;
      const json::value* sha = raw.if_contains("sha");
      // A commit without a text sha is tracked under the empty text, so at most one such record
      // enters the list.
      const std::string sha_text = sha && sha->is_string() ? std::string(sha->get_string()) : "";
      if (context.commit_sha_set.contains(sha_text)) return;
      json::object record = _extract_commit_data(raw, context.repository, context.filters.fields);
      // These three are set after the extraction, whatever fields were asked for, so a record
      // names its pull request and repository even when the caller chose "sha" alone.
      record["pr_number"] = pr_number;
      record["pr_state"] = pr_state;
      record["repository"] = context.repository;
      context.processed_commits.push_back(std::move(record));
      context.commit_sha_set.insert(sha_text);
      ++commit_count;
    });
  } catch (const std::exception& e) {
    commits_logger()->error("Error getting commits from PR #{}: {}", pr_number, e.what());
  }
  return commit_count;
}

// An exception here, such as an entry without a number, is logged and gives back the count passed
// in, so the search can go on with the next pull request.
int process_single_pr(const GithubRestClient& client, const json::object& pr_issue,
                      const std::string& pr_state, CommitSearchContext& context, int commit_count) {
  try {
    const std::int64_t number = pr_issue.at("number").to_number<std::int64_t>();
    commits_logger()->debug("Processing {} PR #{} in {}", pr_state, number, context.repository);
    client.get_pull(context.repository, number);
    return extract_pr_commits(client, number, pr_state, context, commit_count);
  } catch (const std::exception& e) {
    commits_logger()->error("Error processing PR: {}", e.what());
    return commit_count;
  }
}

}  // namespace

// The value must be a declared member, as the index is not checked. The view points to static text
// and stays valid.
std::string_view to_string(CommitFields value) {
  return COMMIT_FIELD_TEXTS[static_cast<std::size_t>(value)];
}

// The match is exact and case-sensitive: "sha" is found, "SHA" is not. Neither is "url", although
// _extract_commit_data accepts that name.
std::optional<CommitFields> commit_field_from(std::string_view text) {
  for (std::size_t i = 0; i < COMMIT_FIELD_TEXTS.size(); ++i)
    if (COMMIT_FIELD_TEXTS[i] == text) return static_cast<CommitFields>(i);
  return std::nullopt;
}

const std::vector<std::string>& FIELDS() {
  static const std::vector<std::string> all(COMMIT_FIELD_TEXTS.begin(), COMMIT_FIELD_TEXTS.end());
  return all;
}

// An absent or empty field list means all of FIELDS. Each name has its own try block, so one bad
// part of the payload costs only the fields that read it: with {"sha": "a1", "commit": null} and
// the names sha and message, the result holds the sha and a warning is logged for message. The
// names pr_number and pr_state have no branch and are skipped, since extract_pr_commits fills them
// in.
json::object _extract_commit_data(const json::value& commit_raw, const std::string& repository,
                                  const std::optional<std::vector<std::string>>& fields) {
  const std::vector<std::string>& names = fields && !fields->empty() ? *fields : FIELDS();
  json::object result;
  for (const std::string& name : names) {
    try {
      json::value value;
      if (name == "sha")
        value = nested(commit_raw, {"sha"});
      else if (name == "message")
        value = nested(commit_raw, {"commit", "message"});
      else if (name == "author_name")
        value = nested(commit_raw, {"commit", "author", "name"});
      else if (name == "author_email")
        value = nested(commit_raw, {"commit", "author", "email"});
      else if (name == "author_date")
        value = nested(commit_raw, {"commit", "author", "date"});
      else if (name == "html_url" || name == "url")
        value = nested(commit_raw, {"html_url"});
      else if (name == "repository")
        value = repository;
      else
        continue;
      if (!value.is_null()) result[name] = std::move(value);
    } catch (const std::exception& e) {
      kivo::log::named("kivo_server_plugins.github.tasks.get_all_pr_commits_task")
          ->warn("Could not extract field {}: {}", name, e.what());
    }
  }
  return result;
}

// The dates limit when the pull request was created, not the commit, and both ends are inclusive.
// Author "ann" with days 2024-01-05 and 2024-02-01 on o/r gives "repo:o/r is:pr author:ann
// created:2024-01-05..2024-02-01". The author narrows pull requests here, and extract_pr_commits
// applies it again to their commits.
std::string _build_pr_search_query(const std::string& repository,
                                   const std::optional<std::string>& author,
                                   const std::optional<kivo::datetime::DateTime>& since_date,
                                   const std::optional<kivo::datetime::DateTime>& until_date) {
  std::string query = "repo:" + repository + " is:pr";
  if (author && !author->empty()) query += " author:" + *author;
  if (since_date && until_date)
    query += " created:" + search_day(*since_date) + ".." + search_day(*until_date);
  else if (since_date)
    query += " created:>=" + search_day(*since_date);
  else if (until_date)
    query += " created:<=" + search_day(*until_date);
  return query;
}

// Unlike nested, this treats a null or misshapen level as no match and does not throw. The git
// author's name is what can still match a commit that has no linked account.
bool _is_author_match(const std::optional<std::string>& linked_login, const json::value& commit_raw,
                      const std::string& author) {
  if (linked_login && *linked_login == author) return true;
  if (!commit_raw.is_object()) return false;
  const json::object& raw = commit_raw.get_object();
  if (const json::value* a = raw.if_contains("author"); a && a->is_object())
    if (text_equals(a->get_object().if_contains("login"), author)) return true;
  if (const json::value* c = raw.if_contains("commit"); c && c->is_object())
    if (const json::value* a = c->get_object().if_contains("author"); a && a->is_object())
      if (text_equals(a->get_object().if_contains("name"), author)) return true;
  return false;
}

// Everything before the try block, from the argument count to the filter mapping, fails without a
// retry and leaves the cache entry alone.
json::value get_all_pr_commits_task(kivo::taskq::TaskContext& task, const json::array& args) {
  if (args.size() != 4) throw std::invalid_argument("get_all_pr_commits_task takes 4 arguments");
  const auto log = commits_logger();
  const std::string context_id(args.at(0).as_string());
  const std::string repository(args.at(1).as_string());
  const json::object& filters_map = args.at(2).as_object();
  const std::string digest(args.at(3).as_string());
  check_filter_members(filters_map);
  CommitSearchContext context;
  context.repository = repository;
  context.filters = SearchFilters::from_mapping(filters_map);
  kivo_core::CacheService& cache = task.cache_service();
  // Only the second part, the list, ends the task; a processing marker in the first part does not
  // stop it.
  if (get_cached_data(cache, repository, context.filters, digest).second) {
    log->info("Cache hit in task for {} - skipping processing", repository);
    return nullptr;
  }
  const std::string key = context.cache_key(digest);
  try {
    const std::optional<std::string> parked = cache.get(auth_cache_key(context_id));
    if (!parked || parked->empty())
      throw std::runtime_error("The parked GitHub credentials of this search have expired");
    const std::shared_ptr<const kivo::auth::AuthenticationScheme> credentials =
        kivo::auth::AuthenticationScheme::from_json(task.encryption_manager().decrypt(*parked));
    const GithubRestClient client(credentials);
    client.get_repo(repository);
    // Only presence is tested, so a null value passes and means that the filter is not set.
    for (const char* member : {"author", "since_date", "until_date"})
      if (!filters_map.contains(member))
        throw std::invalid_argument(std::string("The search filters lack '") + member + "'");
    const std::string query = _build_pr_search_query(
        repository, context.filters.author, context.filters.since_date, context.filters.until_date);
    log->info("Searching for all PRs in {} with query: {}", repository, query);
    int pr_count = 0;
    int commit_count = 0;
    client.search_issues(query, [&](const json::object& pr_issue) {
      log->debug("[{}|{}] Processing PR #{}", pr_count, commit_count,
                 json::serialize(pr_issue.contains("number") ? pr_issue.at("number")
                                                             : json::value(nullptr)));
      ++pr_count;
      const json::value* state = pr_issue.if_contains("state");
      commit_count = process_single_pr(
          client, pr_issue, state && state->is_string() ? std::string(state->get_string()) : "",
          context, commit_count);
    });
    log->info("Processed {} PRs with {} commits in {}", pr_count, commit_count, repository);
    json::array list(context.processed_commits.begin(), context.processed_commits.end());
    cache.set(key, kivo::common::serialize_cache_data(json::value(std::move(list))),
              GITHUB_PR_COMMITS_CACHE_TTL);
  } catch (const std::exception& e) {
    // The entry is deleted before the retry is requested, so the next run does not start from it.
    // The current exception can only be captured while this handler is running.
    cache.delete_(key);
    log->error("Error processing PR commits from {}: {}", repository, e.what());
    task.retry(std::current_exception());
  }
  return nullptr;
}

// The commit joining sits in a callable so that with_callbacks can wrap it. It captures locals by
// reference, which holds because the wrapper is called before this function returns.
json::value handle_chord_result(kivo::taskq::TaskContext& task, const json::array& args) {
  if (args.size() != 6) throw std::invalid_argument("handle_chord_result takes 6 arguments");
  std::vector<std::string> repositories;
  for (const json::value& r : args.at(1).as_array()) repositories.emplace_back(r.as_string());
  const json::object& filters_map = args.at(2).as_object();
  const bool summarize = args.at(3).as_bool();
  const std::string digest(args.at(5).as_string());
  commits_logger()->info("Chord completed successfully for {} repositories", repositories.size());
  kivo_core::CacheService& cache = task.cache_service();
  check_filter_members(filters_map);
  const SearchFilters filters = SearchFilters::from_mapping(filters_map);

  using kivo::common::callback::CallbackResult;
  const std::function<CallbackResult()> body = [&]() -> CallbackResult {
    auto [processing, commits] = get_all_cached_data(cache, repositories, filters, digest);
    if (processing) throw std::runtime_error("Processing in progress");
    if (!commits) {
      std::string missing;
      for (const std::string& repository : repositories) {
        // Looks again at each repository only to name the first one with neither marker nor list.
        // The general wording remains for the case where this second look finds something for all
        // of them.
        const auto [marker, list] = get_cached_data(cache, repository, filters, digest);
        if (!marker && !list) {
          missing = repository;
          break;
        }
      }
      throw std::runtime_error("The commit list of " +
                               (missing.empty() ? std::string("a searched repository") : missing) +
                               " is no longer cached; run the search again");
    }
    const std::string key = generate_search_commit_key(digest, repositories, filters);
    // The URLs are taken only after the lists have been joined, so the two throws above leave them
    // untouched.
    const std::vector<std::string> urls = kivo::common::callback::take_callback_urls(cache, key);
    auto [result, errors] = get_wrapped_result(repositories, *commits, {}, summarize);
    return CallbackResult{json::array{std::move(result), json::array(errors.begin(), errors.end())},
                          json::array(urls.begin(), urls.end())};
  };
  return kivo::common::callback::with_callbacks(body)();
}

}  // namespace kivo::github

void kivo::record::Describe<kivo::github::CommitFields>::describe(
    kivo::record::EnumBinder<kivo::github::CommitFields>& b) {
  using kivo::github::CommitFields;
  b.name("CommitFields");
  // The bound has to equal the number of CommitFields members, which run from 0 without gaps.
  // Member 2 has the text "author_name" and is bound as AUTHOR_NAME.
  for (std::size_t i = 0; i < 9; ++i) {
    const auto member = static_cast<CommitFields>(i);
    std::string upper(kivo::github::to_string(member));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    b.value(member, upper, boost::json::string(kivo::github::to_string(member)));
  }
}
