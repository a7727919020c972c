#include "kivo_server_plugins/handler/route_handler.h"

#include <exception>

#include <spdlog/spdlog.h>

namespace kivo::handler {

void BackgroundTasks::run_all() {
  for (const auto& task : *tasks_) {
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("Background task failed: {}", e.what());
    }
  }
}

const char* to_string(ParamKind kind) {
  switch (kind) {
    case ParamKind::RequestModel:
      return "request_model";
    case ParamKind::Headers:
      return "headers";
    case ParamKind::PathValue:
      return "path_value";
    case ParamKind::RawRequest:
      return "raw_request";
    case ParamKind::McpContext:
      return "mcp_context";
    case ParamKind::BackgroundTasks:
      return "background_tasks";
  }
  return "path_value";
}

const Arg* CallArgs::find(std::string_view name) const {
  for (const auto& [n, a] : named)
    if (n == name) return &a;
  return nullptr;
}

RouteHandlerObject::RouteHandlerObject(std::string name, std::string doc,
                                       std::vector<ParamInfo> params, TypeRef result_type,
                                       Invoke invoke)
    : name_(std::move(name)),
      doc_(std::move(doc)),
      params_(std::move(params)),
      result_type_(std::move(result_type)),
      invoke_(std::move(invoke)) {}

void RouteHandlerObject::retype_param(std::string_view name, TypeRef type) {
  for (ParamInfo& p : params_) {
    if (p.name != name) continue;
    p.type = std::move(type);
    return;
  }
  throw std::invalid_argument("handler " + name_ + " has no parameter " + std::string(name));
}

const ParamInfo* RouteHandlerObject::param(std::string_view name) const {
  for (const auto& p : params_)
    if (p.name == name) return &p;
  return nullptr;
}

void RouteHandlerObject::set_marker(std::string_view name) {
  if (!marker(name)) markers_.emplace_back(name);
}

bool RouteHandlerObject::marker(std::string_view name) const {
  for (const auto& m : markers_)
    if (m == name) return true;
  return false;
}

HandlerResult RouteHandlerObject::call(const CallArgs& args) const {
  if (args.positional.size() > params_.size())
    throw std::invalid_argument(name_ + "() takes " + std::to_string(params_.size()) +
                                " arguments but " + std::to_string(args.positional.size()) +
                                " were given");
  for (const auto& [n, a] : args.named) {
    if (!param(n)) throw std::invalid_argument(name_ + "() got an unexpected argument '" + n + "'");
  }
  boost::container::small_vector<Arg, 4> bound(params_.size());
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const ParamInfo& p = params_[i];
    const Arg* named = args.find(p.name);
    if (i < args.positional.size()) {
      if (named)
        throw std::invalid_argument(name_ + "() got multiple values for argument '" + p.name + "'");
      bound[i] = args.positional[i];
    } else if (named) {
      bound[i] = *named;
    } else if (p.default_value && p.from_json) {
      kivo::record::Context ctx;
      bound[i] = p.from_json(*p.default_value, ctx);
    } else if (!p.has_default && p.kind != ParamKind::McpContext) {
      throw std::invalid_argument(name_ + "() missing required argument: '" + p.name + "'");
    }
  }
  return invoke_(std::span<const Arg>(bound.data(), bound.size()));
}

}  // namespace kivo::handler
