#pragma once
// Route table of a web application: ordered, first match wins, mounts of sub-applications.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kivo::web {

using Handler = std::function<Response(Request&)>;
// Runs before routing; may rewrite the request, or answer it by returning a response.
using Middleware = std::function<std::optional<Response>(Request&)>;
// Looks at a request's head (method, path, headers; the body is not read yet). An answer
// refuses the request: the server sends it and closes without reading the body.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;
// Turns an exception escaping a handler or middleware into the answer.
using ErrorHandler = std::function<Response(std::exception_ptr, const Request&)>;

// Thread-safe: routes may be added while requests are dispatched (remote plugins register
// theirs after start). Dispatch works on a snapshot and holds no lock while handlers run.
class App {
 public:
  App();

  // Pattern: literal text with `{name}` (one non-empty segment) and `{name:path}` (the rest,
  // slashes included, maybe empty) parameters. Registering a method and pattern again
  // replaces the handler in place. Throws std::invalid_argument for a malformed pattern.
  // `check`, when given, is run by the server on the head before it reads a body. The handler
  // still runs every check itself: requests whose body came with the head skip this one.
  void route(std::string_view method, std::string_view pattern, Handler handler,
             HeadCheck check = nullptr) {
    route({method}, pattern, std::move(handler), std::move(check));
  }
  void route(std::initializer_list<std::string_view> methods, std::string_view pattern,
             Handler handler, HeadCheck check = nullptr);
  // A head check for every method at `pattern` (e.g. an endpoint inside a mounted app),
  // tried before the routes.
  void check_before_body(std::string_view pattern, HeadCheck check);
  // Requests for `prefix` and below go to `app`, with the prefix moved from path to root_path.
  void mount(std::string_view prefix, std::shared_ptr<App> app);
  void before(Middleware middleware);
  // Default: BadRequest → 400 {"detail": text}; anything else → 500
  // {"detail": "Internal Server Error"}, logged without the request body.
  void set_error_handler(ErrorHandler handler);
  // Answers a path that no route takes with any method (default: 404 "Not Found"). It gets the
  // head only, as it may run before the body is read, and must not throw.
  void set_not_found_handler(HeadCheck handler);

  // In-process dispatch: middleware, routing, handler, error mapping. Never throws.
  Response dispatch(Request& request) const;
  // Runs the head check of the route `head` would reach, with the same error mapping as
  // dispatch; none when there is no check or it passes. A path no route takes is answered
  // 404/405 here, unless the app has middleware. Never throws.
  std::optional<Response> check_head(Request head) const;

  struct Table;

 private:
  std::shared_ptr<const Table> snapshot() const;
  template <class Edit>
  void edit(Edit&& edit);

  mutable std::mutex mutex_;  // guards the pointer only; tables are immutable
  std::shared_ptr<const Table> table_;
  std::atomic<std::uint64_t> version_{0};  // of table_, changed with it
  const std::uint64_t serial_;             // names this app in the threads' kept tables
};

// Builds a Request for in-process dispatch: splits the target into path and query. The path
// is decoded except for "%2F" and "%25", which stay as sent so that an encoded slash never
// separates segments; path parameters are fully decoded.
Request make_request(std::string method, std::string target, Headers headers = {},
                     std::string body = {});

}  // namespace kivo::web
