/*
 * Routes requests to handlers by method and path pattern, and passes paths below a prefix to a
 * mounted app that routes in turn. Patterns are compiled to tokens at registration, and entries
 * are tried in registration order. Routes, mounts, checks and error handlers sit in a table that
 * is copied, changed and swapped under a mutex; a request works on one snapshot of it per app, so
 * an edit made meanwhile does not reach it. check_head can answer from the head alone, while
 * dispatch runs middleware, lookup and handler; exceptions caught in either become answers in
 * answer_error.
 */
#include "platform/web/app.h"

#include <algorithm>
#include <cctype>

#include "platform/request/context.h"
#include "platform/web/logger.h"
#include "platform/web/thread_snapshot.h"

namespace kivo::web {

namespace {

// A compiled piece of a pattern. SEGMENT takes at least one byte and no '/', PATH takes any run of
// bytes, slashes and the empty one included.
struct Token {
  enum Kind { LITERAL, SEGMENT, PATH } kind;
  std::string text;  // literal text or parameter name
};

// Routes and mounts share one list, so the earlier registration wins between them too: a mount
// hides later routes below its prefix.
struct Entry {
  // A route when `app` is null, else a mount at `prefix`.
  std::string method;
  std::string pattern;
  std::vector<Token> tokens;
  // Shared by the entries of one route() call and by successive copies of the table, so an edit
  // copies pointers and not the callables.
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<const HeadCheck> head_check;
  std::string prefix = {};
  std::shared_ptr<App> app = nullptr;
};

bool is_name(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char above 127 can
  // have.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Splits a pattern into tokens: "/a/{id}/{rest:path}" becomes literal "/a/", segment id, literal
// "/", path rest. A parameter without a convertor is "str". Throws std::invalid_argument on a
// malformed pattern, before the callers touch the table.
std::vector<Token> compile(std::string_view pattern) {
  std::vector<Token> tokens;
  std::vector<std::string> names;
  std::string literal;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // Closing braces of parameters are jumped over below, so one met here has no opening brace.
    if (c == '}')
      throw std::invalid_argument("Unmatched '}' in route pattern: " + std::string(pattern));
    if (c != '{') {
      literal.push_back(c);
      continue;
    }
    std::size_t close = pattern.find('}', i);
    if (close == std::string_view::npos)
      throw std::invalid_argument("Unmatched '{' in route pattern: " + std::string(pattern));
    std::string_view inner = pattern.substr(i + 1, close - i - 1);
    std::string_view name = inner.substr(0, inner.find(':'));
    std::string_view convertor =
        inner.find(':') == std::string_view::npos ? "str" : inner.substr(inner.find(':') + 1);
    // Repeated names are refused because dispatch stores the values in a map by name, where the
    // second would overwrite the first.
    if (!is_name(name) || (convertor != "str" && convertor != "path") ||
        std::find(names.begin(), names.end(), name) != names.end())
      throw std::invalid_argument("Invalid parameter in route pattern: " + std::string(pattern));
    names.emplace_back(name);
    if (!literal.empty()) tokens.push_back({Token::LITERAL, std::move(literal)});
    literal.clear();
    tokens.push_back({convertor == "path" ? Token::PATH : Token::SEGMENT, std::string(name)});
    // The loop's increment then steps past the brace.
    i = close;
  }
  if (!literal.empty()) tokens.push_back({Token::LITERAL, std::move(literal)});
  return tokens;
}

// Parameters are greedy, as in the usual `[^/]+` and `.*` expressions.
bool match_from(const std::vector<Token>& tokens, std::size_t i, std::string_view rest,
                std::vector<std::string_view>& values) {
  // Tokens used up: the match holds only if the whole path was consumed too.
  if (i == tokens.size()) return rest.empty();
  const Token& t = tokens[i];
  if (t.kind == Token::LITERAL) {
    if (!rest.starts_with(t.text)) return false;
    return match_from(tokens, i + 1, rest.substr(t.text.size()), values);
  }
  // Without a '/' find gives npos, and min cuts that down to the rest's length.
  std::size_t max = t.kind == Token::PATH ? rest.size() : std::min(rest.find('/'), rest.size());
  std::size_t min = t.kind == Token::PATH ? 0 : 1;
  // Tries the longest value first and backs off a byte at a time. For "/files/{p:path}/raw" and
  // "/files/a/raw/raw", p starts as "a/raw/raw" and shrinks to "a/raw", where the literal "/raw"
  // fits the remainder. The test before the decrement lets n reach 0 without the unsigned counter
  // wrapping into the body.
  for (std::size_t n = max + 1; n-- > min;) {
    // The values are views into the caller's path, valid only while that string is unchanged.
    values.push_back(rest.substr(0, n));
    if (match_from(tokens, i + 1, rest.substr(n), values)) return true;
    values.pop_back();
  }
  return false;
}

}  // namespace

// Carries no method: the check runs for a request of any method whose path matches.
struct PatternCheck {
  std::vector<Token> tokens;
  HeadCheck check;
};

struct App::Table {
  std::vector<Entry> entries;
  std::vector<PatternCheck> head_checks;
  std::vector<Middleware> before;
  ErrorHandler on_error;
  HeadCheck not_found;

  const Entry* find_entry(Request& request, std::vector<std::string_view>& values,
                          std::vector<std::string>& allowed) const;
  Response unrouted(const Request& request, std::vector<std::string> allowed) const;
  Response answer_error(std::exception_ptr error, const Request& request) const;
};

App::App()
    : table_(std::make_shared<const Table>()), serial_([] {
        // Gives each App constructed in the process a number of its own, starting at 1.
        static std::atomic<std::uint64_t> apps{0};
        return ++apps;
      }()) {}

// The returned pointer keeps the table, and entries found in it, alive even if an edit replaces it
// while a handler runs.
std::shared_ptr<const App::Table> App::snapshot() const {
  return thread_snapshot(serial_, version_, mutex_, table_);
}

template <class Edit>
void App::edit(Edit&& edit) {
  std::lock_guard lock(mutex_);
  // Changes go to a copy, so readers of the old table are undisturbed, and an exception from the
  // edit leaves the current one in place.
  auto next = std::make_shared<Table>(*table_);
  edit(*next);
  table_ = std::move(next);
  // Raised only after the new table is stored, so a new version number never announces the old
  // table.
  version_.fetch_add(1, std::memory_order_release);
}

void App::check_before_body(std::string_view pattern, HeadCheck check) {
  if (!check) throw std::invalid_argument("Head check is empty");
  std::vector<Token> tokens = compile(pattern);
  edit([&](Table& table) { table.head_checks.push_back({std::move(tokens), std::move(check)}); });
}

void App::route(std::initializer_list<std::string_view> methods, std::string_view pattern,
                Handler handler, HeadCheck check) {
  if (!handler) throw std::invalid_argument("Route handler is empty");
  auto shared_check = check ? std::make_shared<const HeadCheck>(std::move(check)) : nullptr;
  std::vector<Token> tokens = compile(pattern);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  edit([&](Table& table) {
    for (std::string_view method : methods) {
      // Registering the same method and pattern text again replaces the handler and check but
      // keeps the entry's place in the order. Text decides: "/a/{x}" and "/a/{y}" are two entries,
      // and the earlier one takes the requests.
      auto same = std::find_if(table.entries.begin(), table.entries.end(), [&](const Entry& e) {
        return !e.app && e.method == method && e.pattern == pattern;
      });
      if (same != table.entries.end()) {
        same->handler = shared;
        same->head_check = shared_check;
        continue;
      }
      table.entries.push_back(
          {std::string(method), std::string(pattern), tokens, shared, shared_check});
    }
  });
}

void App::mount(std::string_view prefix, std::shared_ptr<App> app) {
  if (!app) throw std::invalid_argument("Mounted app is null");
  if (app.get() == this) throw std::invalid_argument("An app cannot mount itself");
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  edit([&](Table& table) {
    Entry e;
    e.prefix = std::string(prefix);
    // The app is held by pointer and takes its own snapshot per request, so routes added to it
    // after mounting are served too.
    e.app = std::move(app);
    table.entries.push_back(std::move(e));
  });
}

void App::before(Middleware middleware) {
  edit([&](Table& table) { table.before.push_back(std::move(middleware)); });
}

void App::set_error_handler(ErrorHandler handler) {
  edit([&](Table& table) { table.on_error = std::move(handler); });
}

void App::set_not_found_handler(HeadCheck handler) {
  edit([&](Table& table) { table.not_found = std::move(handler); });
}

// The mount (its prefix then moved to root_path) or route of the method that takes `request`
// first, or null; `allowed` gets the methods of the routes that match the path only.
const Entry* App::Table::find_entry(Request& request, std::vector<std::string_view>& values,
                                    std::vector<std::string>& allowed) const {
  for (const Entry& e : entries) {
    if (e.app) {
      std::string_view rest = request.path;
      if (!rest.starts_with(e.prefix)) continue;
      rest.remove_prefix(e.prefix.size());
      // A prefix ends at a segment boundary: "/api" takes "/api" and "/api/x" but not "/apix".
      if (!rest.empty() && rest.front() != '/') continue;
      // From here the request is changed for the mounted app: with prefix "/api", path "/api/x"
      // becomes "/x" and "/api" becomes "/".
      request.root_path += e.prefix;
      request.path.erase(0, e.prefix.size());
      if (request.path.empty()) request.path.assign("/");
      return &e;
    }
    // A route that matched the path but not the method leaves its values behind.
    values.clear();
    if (!match_from(e.tokens, 0, request.path, values)) continue;
    // A GET route also serves HEAD, so it wins over a HEAD route registered after it.
    if (e.method == request.method || (request.method == "HEAD" && e.method == "GET")) return &e;
    if (std::find(allowed.begin(), allowed.end(), e.method) == allowed.end())
      allowed.push_back(e.method);
  }
  return nullptr;
}

// No route takes `request`: the not-found answer when none has its path, else 405 with the
// methods the path has.
Response App::Table::unrouted(const Request& request, std::vector<std::string> allowed) const {
  if (allowed.empty()) {
    if (not_found)
      if (std::optional<Response> answer = not_found(request)) return std::move(*answer);
    return error_response(404, "Not Found");
  }
  bool has_get = std::find(allowed.begin(), allowed.end(), "GET") != allowed.end();
  bool has_head = std::find(allowed.begin(), allowed.end(), "HEAD") != allowed.end();
  // HEAD is added because find_entry lets GET routes serve it: GET and POST routes give "GET,
  // POST, HEAD".
  if (has_get && !has_head) allowed.push_back("HEAD");
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  Response r = error_response(405, "Method Not Allowed");
  r.headers.emplace_back("allow", std::move(allow));
  return r;
}

namespace {

// Makes the request's context (a new one when it has none) the calling fiber's while the result
// lives; it takes the cancel of the fiber's work when it has none of its own.
request::Scope enter_state(Request& request) {
  // A mounted app enters with the same request and so keeps the context made by the outer one.
  if (!request.state) request.state = std::make_shared<request::Context>();
  if (request.state->cancel == nullptr) request.state->cancel = request::current_cancel_flag();
  return request::Scope(request.state.get());
}

}  // namespace

Response App::dispatch(Request& request) const {
  const request::Scope state = enter_state(request);
  std::shared_ptr<const Table> table = snapshot();
  try {
    // Middleware runs before the lookup, so it may change the path or method that is routed; the
    // first answer ends the request.
    for (const Middleware& middleware : table->before) {
      if (std::optional<Response> answer = middleware(request)) return std::move(*answer);
    }
    std::vector<std::string_view> values;
    std::vector<std::string> allowed;
    const Entry* e = table->find_entry(request, values, allowed);
    if (e == nullptr) return table->unrouted(request, std::move(allowed));
    // The mounted app runs its own middleware and uses its own error handlers.
    if (e->app) return e->app->dispatch(request);
    std::map<std::string, std::string> params;
    std::size_t v = 0;
    for (const Token& t : e->tokens) {
      // Values line up with the non-literal tokens in order. Decoding after matching keeps an
      // encoded slash inside its segment.
      if (t.kind != Token::LITERAL) params[t.text] = percent_decode(values[v++], false);
    }
    request.path_params = std::move(params);
    return (*e->handler)(request);
  } catch (...) {
    return table->answer_error(std::current_exception(), request);
  }
}

Response App::Table::answer_error(std::exception_ptr error, const Request& request) const {
  try {
    // Rethrown to sort it by type. BadRequest comes first, so its text reaches the client and the
    // error handler is not asked.
    std::rethrow_exception(error);
  } catch (const BadRequest& e) {
    return error_response(400, e.what());
  } catch (...) {
    // The caller went away and its work gave up: no fault of the server, and nobody reads the
    // answer.
    if (request::cancelled()) {
      web_logger()->debug("{} {} ended early: its caller went away", request.method, request.path);
      return error_response(499, "Client Closed Request");
    }
    if (on_error) {
      try {
        return on_error(error, request);
      } catch (const std::exception& e) {
        web_logger()->error("Error handler failed for {} {}: {}", request.method, request.path,
                            e.what());
      } catch (...) {
        web_logger()->error("Error handler failed for {} {}", request.method, request.path);
      }
    }
    try {
      // Reached when there is no error handler or it threw as well. The original error is logged,
      // and the client gets only the fixed text.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      web_logger()->error("Unhandled error in handler for {} {}: {}", request.method, request.path,
                          e.what());
    } catch (...) {
      web_logger()->error("Unhandled non-standard error in handler for {} {}", request.method,
                          request.path);
    }
    return error_response(500, "Internal Server Error");
  }
}

// Answers a request before its body is read, or returns nullopt to let it go on. The head is taken
// by value because find_entry rewrites the path for a mount. Pattern checks run first, in order,
// until one answers; then the mounted app or the route's own check decides.
std::optional<Response> App::check_head(Request head) const {
  const request::Scope state = enter_state(head);
  std::shared_ptr<const Table> table = snapshot();
  try {
    std::vector<std::string_view> values;
    for (const PatternCheck& c : table->head_checks) {
      values.clear();
      if (match_from(c.tokens, 0, head.path, values)) {
        if (std::optional<Response> answer = c.check(head)) return answer;
      }
    }
    std::vector<std::string> allowed;
    if (const Entry* e = table->find_entry(head, values, allowed)) {
      if (e->app) return e->app->check_head(std::move(head));
      return e->head_check ? (*e->head_check)(head) : std::nullopt;
    }
    // No route takes it: the answer needs no body, unless middleware might rewrite the request.
    if (!table->before.empty()) return std::nullopt;
    return table->unrouted(head, std::move(allowed));
  } catch (...) {
    return table->answer_error(std::current_exception(), head);
  }
}

}  // namespace kivo::web
