#pragma once
// Route handlers: a shared object carrying a handler's name, documentation text, declared
// parameters, declared result type and markers, and a type-erased call.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/types.h"

namespace kivo::web {
struct Request;
}

namespace kivo::handler {

class BaseRequestModel;
class ExposedDefaultHeaders;

// Tasks a handler schedules to run after its answer has been made; both serving handlers run
// them. Copies share one list, so a handler takes the collection by value and adds to it.
class BackgroundTasks {
 public:
  void add_task(std::function<void()> task) { tasks_->push_back(std::move(task)); }
  const std::vector<std::function<void()>>& tasks() const noexcept { return *tasks_; }
  // Runs the tasks in order; one task's failure does not stop the others (it is logged).
  void run_all();

 private:
  // One call's list, filled on the handler's thread before the serving handler runs it.
  std::shared_ptr<std::vector<std::function<void()>>> tasks_ =
      std::make_shared<std::vector<std::function<void()>>>();
};

// The request context of an MCP tool call, passed opaquely; handlers receive an empty one.
struct McpContext {
  const void* context = nullptr;
};

// How a serving handler fills a parameter.
enum class ParamKind {
  RequestModel,     // validated from the JSON body (or the multipart form)
  Headers,          // ExposedDefaultHeaders of the request
  PathValue,        // a path segment named like the parameter, or another plain value
  RawRequest,       // the web server's request itself
  McpContext,       // the MCP call context
  BackgroundTasks,  // a collection of tasks run after the answer
};

const char* to_string(ParamKind kind);

// One argument value, type-erased. A request model also offers its BaseRequestModel view.
class Arg {
 public:
  Arg() = default;

  // Holds `value` (moved into shared storage).
  template <class T>
  static Arg of(T value) {
    using V = std::decay_t<T>;
    Arg a;
    auto p = std::make_shared<const V>(std::move(value));
    a.set<V>(p.get());
    a.ptr_ = std::move(p);
    return a;
  }
  // Shares an object owned elsewhere.
  template <class T>
  static Arg shared(std::shared_ptr<const T> p) {
    Arg a;
    a.set<T>(p.get());
    a.ptr_ = std::move(p);
    return a;
  }
  // Refers to an object the caller keeps alive for the call.
  template <class T>
  static Arg ref(const T& value) {
    Arg a;
    a.set<T>(&value);
    a.ptr_ = std::shared_ptr<const void>(std::shared_ptr<const void>{}, &value);
    return a;
  }

  bool empty() const noexcept { return ptr_ == nullptr; }
  std::type_index type() const noexcept { return type_; }
  template <class T>
  bool holds() const noexcept {
    return ptr_ && type_ == std::type_index(typeid(T));
  }
  // The value as T; std::invalid_argument when it holds something else.
  template <class T>
  const T& as() const {
    if (!holds<T>())
      throw std::invalid_argument(std::string("argument is not a ") + typeid(T).name());
    return *static_cast<const T*>(ptr_.get());
  }
  // The request model view when the value derives from BaseRequestModel, else nullptr.
  const BaseRequestModel* request_model() const noexcept { return model_; }

 private:
  template <class T>
  void set(const T* p) {
    type_ = std::type_index(typeid(T));
    if constexpr (std::is_base_of_v<BaseRequestModel, T>) model_ = p;
  }

  std::shared_ptr<const void> ptr_;
  std::type_index type_ = std::type_index(typeid(void));
  const BaseRequestModel* model_ = nullptr;
};

// Positional and named arguments of one call, in passing order.
struct CallArgs {
  // Room for the few arguments of a route inline: binding them takes no heap block.
  boost::container::small_vector<Arg, 4> positional;
  boost::container::small_vector<std::pair<std::string, Arg>, 4> named;

  CallArgs& add(Arg a) {
    positional.push_back(std::move(a));
    return *this;
  }
  CallArgs& add(std::string name, Arg a) {
    named.emplace_back(std::move(name), std::move(a));
    return *this;
  }
  // The named argument `name`, or nullptr.
  const Arg* find(std::string_view name) const;
};

// A declared parameter of a handler.
struct ParamInfo {
  std::string name;
  ParamKind kind = ParamKind::PathValue;
  TypeRef type;  // declared type
  bool has_default = false;
  // Request models and plain values: makes the argument from JSON (validation of the model,
  // or conversion of a path or form value). `ctx` carries the validation options and the
  // uploaded files of a form. Throws the record facility's ValidationError or
  // std::invalid_argument.
  std::function<Arg(const boost::json::value&, kivo::record::Context&)> from_json;
  // The default's JSON form, when the declaration gave one (optional parameters have none:
  // they receive nothing).
  std::optional<boost::json::value> default_value;
};

// A parameter as the handler declares it: its name and, optionally, a default in JSON form.
struct Param {
  Param(const char* n) : name(n) {}  // NOLINT: names are written as plain texts
  Param(std::string n) : name(std::move(n)) {}
  Param(std::string n, boost::json::value d) : name(std::move(n)), default_value(std::move(d)) {}
  std::string name;
  std::optional<boost::json::value> default_value;
};

inline constexpr std::string_view MARKER_PUBLIC = "__public__";
inline constexpr std::string_view MARKER_EXCLUDE_FROM_MCP = "__exclude_from_mcp__";
// The route may answer 501: a plugin may not support what it asks (or be disabled).
inline constexpr std::string_view MARKER_MAY_BE_UNSUPPORTED = "__may_be_unsupported__";

class RouteHandlerObject {
 public:
  using Invoke = std::function<HandlerResult(std::span<const Arg>)>;

  RouteHandlerObject(std::string name, std::string doc, std::vector<ParamInfo> params,
                     TypeRef result_type, Invoke invoke);

  const std::string& name() const noexcept { return name_; }
  const std::string& doc() const noexcept { return doc_; }
  const std::vector<ParamInfo>& params() const noexcept { return params_; }
  // Declared result type; nullptr when the handler declares none.
  const TypeRef& result_type() const noexcept { return result_type_; }
  const ParamInfo* param(std::string_view name) const;

  // Markers are set while the plugin is constructed and only read afterwards.
  void set_marker(std::string_view name);
  bool marker(std::string_view name) const;
  bool is_public() const { return marker(MARKER_PUBLIC); }
  bool is_excluded_from_mcp() const { return marker(MARKER_EXCLUDE_FROM_MCP); }
  bool may_be_unsupported() const { return marker(MARKER_MAY_BE_UNSUPPORTED); }

  // Binds the arguments to the declared parameters (position first, then name; a missing
  // parameter takes its default or nothing when optional) and runs the handler. A missing
  // required argument or one of the wrong type throws std::invalid_argument.
  HandlerResult call(const CallArgs& args) const;

  // Declares the parameter `name` with another type of the same JSON form, one that says more
  // than the C++ type (while the plugin is constructed); its conversion stays. Throws
  // std::invalid_argument when the handler has no such parameter.
  void retype_param(std::string_view name, TypeRef type);

  // Declares the result type of a handler whose C++ result is type-erased.
  void set_result_type(TypeRef t) { result_type_ = std::move(t); }
  void set_doc(std::string doc) { doc_ = std::move(doc); }

 private:
  std::string name_;
  std::string doc_;
  std::vector<ParamInfo> params_;
  TypeRef result_type_;
  Invoke invoke_;
  std::vector<std::string> markers_;  // immutable once serving starts
};

using RouteHandler = std::shared_ptr<RouteHandlerObject>;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class T>
constexpr ParamKind param_kind() {
  if constexpr (std::is_same_v<T, ExposedDefaultHeaders>)
    return ParamKind::Headers;
  else if constexpr (std::is_same_v<T, kivo::web::Request>)
    return ParamKind::RawRequest;
  else if constexpr (std::is_same_v<T, McpContext>)
    return ParamKind::McpContext;
  else if constexpr (std::is_same_v<T, BackgroundTasks>)
    return ParamKind::BackgroundTasks;
  else if constexpr (detail::ClassRecord<T>)
    return ParamKind::RequestModel;
  else
    return ParamKind::PathValue;
}

// JSON to argument: records through the typed-record facility, other values by conversion.
template <class T>
Arg arg_from_json(const boost::json::value& v, kivo::record::Context& ctx) {
  if constexpr (detail::ClassRecord<T>) {
    return Arg::of(kivo::record::validate<T>(v, ctx));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return Arg::of(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw std::invalid_argument("expected a text value");
    return Arg::of(std::string(v.as_string()));
  } else {
    return Arg::of(boost::json::value_to<T>(v));
  }
}

template <class T>
ParamInfo make_param(const Param& p) {
  using D = std::remove_cv_t<std::remove_reference_t<T>>;
  ParamInfo info;
  info.name = p.name;
  info.default_value = p.default_value;
  if constexpr (is_optional<D>::value) {
    using I = typename is_optional<D>::inner;
    info.kind = param_kind<I>();
    info.type = type_of<D>();
    info.has_default = true;
    if constexpr (param_kind<I>() == ParamKind::RequestModel ||
                  param_kind<I>() == ParamKind::PathValue)
      info.from_json = [](const boost::json::value& v, kivo::record::Context& c) {
        return arg_from_json<I>(v, c);
      };
  } else {
    info.kind = param_kind<D>();
    if constexpr (param_kind<D>() == ParamKind::RawRequest)
      info.type = opaque_type("Request");
    else if constexpr (param_kind<D>() == ParamKind::McpContext)
      info.type = opaque_type("Context");
    else if constexpr (param_kind<D>() == ParamKind::BackgroundTasks)
      info.type = opaque_type("BackgroundTasks");
    else
      info.type = type_of<D>();
    info.has_default = p.default_value.has_value();
    if constexpr (param_kind<D>() == ParamKind::RequestModel ||
                  param_kind<D>() == ParamKind::PathValue)
      info.from_json = [](const boost::json::value& v, kivo::record::Context& c) {
        return arg_from_json<D>(v, c);
      };
  }
  return info;
}

template <class T>
decltype(auto) extract(const Arg& a, const ParamInfo& info) {
  using D = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (is_optional<D>::value) {
    using I = typename is_optional<D>::inner;
    if (a.empty()) return D{};
    if (a.holds<D>()) return D(a.as<D>());
    if (a.holds<I>()) return D{a.as<I>()};
    throw std::invalid_argument("argument '" + info.name + "' has the wrong type");
  } else if constexpr (std::is_same_v<D, McpContext>) {
    static const McpContext empty{};
    return a.holds<McpContext>() ? a.as<McpContext>() : empty;
  } else {
    if (!a.holds<D>()) {
      if (a.empty()) throw std::invalid_argument("missing argument '" + info.name + "'");
      throw std::invalid_argument("argument '" + info.name + "' has the wrong type");
    }
    return a.as<D>();
  }
}

template <class R>
TypeRef declared_result() {
  if constexpr (std::is_same_v<R, HandlerResult>)
    return nullptr;
  else
    return type_of<R>();
}

template <class R, class... A, class F, std::size_t... I>
RouteHandler build(std::string name, std::string doc, const std::vector<Param>& params, F fn,
                   std::index_sequence<I...>) {
  if (params.size() != sizeof...(A))
    throw std::invalid_argument("handler " + name + ": " + std::to_string(sizeof...(A)) +
                                " parameters declared, " + std::to_string(params.size()) +
                                " named");
  std::vector<ParamInfo> infos{make_param<A>(params[I])...};
  auto shared_infos = std::make_shared<const std::vector<ParamInfo>>(infos);
  RouteHandlerObject::Invoke invoke = [fn = std::move(fn),
                                       shared_infos]([[maybe_unused]] std::span<const Arg> args) {
    return HandlerResult(fn(extract<A>(args[I], (*shared_infos)[I])...));
  };
  return std::make_shared<RouteHandlerObject>(std::move(name), std::move(doc), std::move(infos),
                                              declared_result<R>(), std::move(invoke));
}

template <class F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};

template <class R, class F, class Tuple>
struct builder;
template <class R, class F, class... A>
struct builder<R, F, std::tuple<A...>> {
  static RouteHandler make(std::string name, std::string doc, const std::vector<Param>& params,
                           F fn) {
    return build<R, A...>(std::move(name), std::move(doc), params, std::move(fn),
                          std::index_sequence_for<A...>{});
  }
};

}  // namespace detail

// A handler from a callable (lambda or function). `params` names each parameter, in order;
// their C++ types give kind and declared type; the result type R is the declared result
// (HandlerResult declares none).
template <class F>
RouteHandler make_route_handler(std::string name, F fn, std::vector<Param> params = {},
                                std::string doc = {}) {
  using T = detail::callable_traits<std::decay_t<F>>;
  return detail::builder<typename T::result, std::decay_t<F>, typename T::args>::make(
      std::move(name), std::move(doc), params, std::move(fn));
}

// A handler from a member function bound to `self` (which must outlive the handler).
template <class C, class R, class... A>
RouteHandler make_route_handler(std::string name, C* self, R (C::*method)(A...),
                                std::vector<Param> params = {}, std::string doc = {}) {
  auto fn = [self, method](A... a) -> R { return (self->*method)(std::forward<A>(a)...); };
  return detail::build<R, A...>(std::move(name), std::move(doc), params, std::move(fn),
                                std::index_sequence_for<A...>{});
}
template <class C, class R, class... A>
RouteHandler make_route_handler(std::string name, const C* self, R (C::*method)(A...) const,
                                std::vector<Param> params = {}, std::string doc = {}) {
  auto fn = [self, method](A... a) -> R { return (self->*method)(std::forward<A>(a)...); };
  return detail::build<R, A...>(std::move(name), std::move(doc), params, std::move(fn),
                                std::index_sequence_for<A...>{});
}
// A handler from a member function of a shared object; the handler keeps `self` alive.
template <class C, class R, class... A>
RouteHandler make_route_handler(std::string name, std::shared_ptr<C> self, R (C::*method)(A...),
                                std::vector<Param> params = {}, std::string doc = {}) {
  auto fn = [self = std::move(self), method](A... a) -> R {
    return ((*self).*method)(std::forward<A>(a)...);
  };
  return detail::build<R, A...>(std::move(name), std::move(doc), params, std::move(fn),
                                std::index_sequence_for<A...>{});
}
template <class C, class R, class... A>
RouteHandler make_route_handler(std::string name, std::shared_ptr<C> self,
                                R (C::*method)(A...) const, std::vector<Param> params = {},
                                std::string doc = {}) {
  auto fn = [self = std::move(self), method](A... a) -> R {
    return ((*self).*method)(std::forward<A>(a)...);
  };
  return detail::build<R, A...>(std::move(name), std::move(doc), params, std::move(fn),
                                std::index_sequence_for<A...>{});
}

}  // namespace kivo::handler
