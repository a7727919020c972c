#pragma once
// What a route handler returns (HandlerResult) and what the response wrapper answers
// (WrappedResponse).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "kivo_server_plugins/handler/http_response.h"
#include "kivo_server_plugins/handler/types.h"

namespace kivo::handler {

// Plain-data form of a value a handler returns. Specialise for types of your own; records of
// the typed-record facility are covered in model.h.
template <class T, class = void>
struct ToPlain {
  static boost::json::value convert(const T& v) { return boost::json::value_from(v); }
};

template <class T>
boost::json::value to_plain(const T& v) {
  return ToPlain<std::remove_cv_t<std::remove_reference_t<T>>>::convert(v);
}

template <class T>
struct ToPlain<T, std::enable_if_t<detail::ClassRecord<T>>> {
  static boost::json::value convert(const T& v) { return kivo::record::dump(v); }
};
template <>
struct ToPlain<boost::json::value> {
  static boost::json::value convert(const boost::json::value& v) { return v; }
};
template <>
struct ToPlain<std::nullptr_t> {
  static boost::json::value convert(std::nullptr_t) { return nullptr; }
};
template <class T>
struct ToPlain<std::optional<T>> {
  static boost::json::value convert(const std::optional<T>& v) {
    return v ? to_plain(*v) : boost::json::value(nullptr);
  }
};
template <class T>
struct ToPlain<std::vector<T>> {
  static boost::json::value convert(const std::vector<T>& v) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_plain(e));
    return a;
  }
};
template <class V>
struct ToPlain<std::map<std::string, V>> {
  static boost::json::value convert(const std::map<std::string, V>& m) {
    boost::json::object o;
    for (const auto& [k, v] : m) o[k] = to_plain(v);
    return o;
  }
};
template <class... Ts>
struct ToPlain<std::tuple<Ts...>> {
  static boost::json::value convert(const std::tuple<Ts...>& t) {
    boost::json::array a;
    std::apply([&](const auto&... e) { (a.push_back(to_plain(e)), ...); }, t);
    return a;
  }
};

// Response objects are named classes to the schema extractor.
template <class R>
struct TypeTraits<std::shared_ptr<R>, std::enable_if_t<std::is_base_of_v<Response, R>>> {
  static TypeRef get() {
    if constexpr (std::is_same_v<R, JsonResponse>)
      return opaque_type("JSONResponse");
    else if constexpr (std::is_same_v<R, RedirectResponse>)
      return opaque_type("RedirectResponse");
    else if constexpr (std::is_same_v<R, StreamingResponse>)
      return opaque_type("StreamingResponse");
    else
      return opaque_type("Response");
  }
};

// ApiResponse with typed members (response/response.h) converts to this shape.
struct EnvelopeParts {
  boost::json::value data;
  boost::json::value meta;
};

namespace result_detail {
template <class X>
struct is_response_ptr : std::false_type {};
template <class R>
struct is_response_ptr<std::shared_ptr<R>> : std::is_base_of<Response, R> {};
template <class X>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class A, class B>
struct is_pair<std::tuple<A, B>> : std::true_type {};
}  // namespace result_detail

// The result of a route handler, in one of the shapes the response wrapper tells apart.
class HandlerResult {
 public:
  enum class Shape {
    Value,         // anything else: the whole result is the data
    Pair,          // data and metadata
    Envelope,      // a ready ApiResponse
    Response,      // a response object returned alone
    ResponsePair,  // a response object and metadata
  };

  HandlerResult() = default;                                          // null data
  HandlerResult(boost::json::value data) : data_(std::move(data)) {}  // NOLINT
  HandlerResult(EnvelopeParts e)                                      // NOLINT
      : shape_(Shape::Envelope), data_(std::move(e.data)), meta_(std::move(e.meta)) {}
  template <class R, std::enable_if_t<std::is_base_of_v<Response, R>, int> = 0>
  HandlerResult(std::shared_ptr<R> response)  // NOLINT
      : shape_(Shape::Response), response_(std::move(response)) {}
  // A pair: data first, metadata second.
  template <class A, class B>
  HandlerResult(std::pair<A, B> p) {  // NOLINT
    if constexpr (result_detail::is_response_ptr<A>::value) {
      shape_ = Shape::ResponsePair;
      response_ = std::move(p.first);
    } else {
      shape_ = Shape::Pair;
      data_ = to_plain(p.first);
    }
    meta_ = to_plain(p.second);
  }
  // A group of exactly two values is a pair too.
  template <class A, class B>
  HandlerResult(std::tuple<A, B> t)  // NOLINT
      : HandlerResult(std::pair<A, B>(std::move(std::get<0>(t)), std::move(std::get<1>(t)))) {}
  // Any other value: converted to plain data now.
  template <class T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, HandlerResult> &&
                                          !std::is_convertible_v<T, boost::json::value> &&
                                          !std::is_convertible_v<T, EnvelopeParts> &&
                                          !result_detail::is_response_ptr<std::decay_t<T>>::value &&
                                          !result_detail::is_pair<std::decay_t<T>>::value,
                                      int> = 0>
  HandlerResult(const T& value) : data_(to_plain(value)) {}  // NOLINT

  static HandlerResult pair(boost::json::value data, boost::json::value meta) {
    HandlerResult r;
    r.shape_ = Shape::Pair;
    r.data_ = std::move(data);
    r.meta_ = std::move(meta);
    return r;
  }
  static HandlerResult response_pair(std::shared_ptr<Response> response, boost::json::value meta) {
    HandlerResult r;
    r.shape_ = Shape::ResponsePair;
    r.response_ = std::move(response);
    r.meta_ = std::move(meta);
    return r;
  }

  Shape shape() const noexcept { return shape_; }
  const boost::json::value& data() const noexcept { return data_; }
  boost::json::value& data() noexcept { return data_; }
  const boost::json::value& meta() const noexcept { return meta_; }
  boost::json::value& meta() noexcept { return meta_; }
  const std::shared_ptr<Response>& response() const noexcept { return response_; }
  // Data whose keys reach the caller as they stand, without the snake_case conversion: a
  // document such as a JSON Schema, whose keywords ("anyOf", "maxLength") are not data keys.
  static HandlerResult verbatim_keys(boost::json::value data) {
    HandlerResult r(std::move(data));
    r.verbatim_keys_ = true;
    return r;
  }
  bool keeps_keys() const noexcept { return verbatim_keys_; }
  // A status answer such as {"is_processing": true}: the caller's response_fields and
  // response_filters are meant for the finished data, so they do not apply and the marker
  // reaches the caller whole.
  static HandlerResult status_marker(boost::json::value data, boost::json::value meta = nullptr) {
    HandlerResult r = pair(std::move(data), std::move(meta));
    r.status_marker_ = true;
    return r;
  }
  // `value` as a status marker when it is an object whose "is_processing" is true, else as data.
  static HandlerResult marker_or_data(boost::json::value value) {
    const auto* object = value.if_object();
    const auto* processing = object ? object->if_contains("is_processing") : nullptr;
    if (processing && processing->is_bool() && processing->get_bool())
      return status_marker(std::move(value));
    return HandlerResult(std::move(value));
  }
  bool is_status_marker() const noexcept { return status_marker_; }

 private:
  Shape shape_ = Shape::Value;
  bool verbatim_keys_ = false;
  bool status_marker_ = false;
  boost::json::value data_;
  boost::json::value meta_;
  std::shared_ptr<Response> response_;
};

// What the response wrapper answers: the envelope as structured JSON with its status, or the
// handler's own redirect or streamed response, unchanged.
struct WrappedResponse {
  enum class Kind { Envelope, Redirect, Streamed };
  Kind kind = Kind::Envelope;
  int status_code = 200;
  // Envelope: {"data": data, "meta": meta}, written out as text without building it.
  boost::json::value data;
  boost::json::value meta;
  std::shared_ptr<Response> response;  // Redirect and Streamed
  // Parts of the handler's result that the answer no longer needs (filtered out, or replaced
  // by the field selection). Dropping them frees much memory for a large result, so the
  // serving handlers release them after the answer has been sent.
  std::vector<boost::json::value> retained;

  // The envelope as a tree in the data's storage: a copy, or (of an rvalue) data and meta moved.
  boost::json::value envelope() const&;
  boost::json::value envelope() &&;
};

}  // namespace kivo::handler
