#pragma once
// A loopback receiver of callback posts: records the path and body of every POST, in arrival
// order.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/common/callback.h"
#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::github::testing {

class Receiver {
 public:
  Receiver() : app_(std::make_shared<web::App>()) {
    app_->before([this](web::Request& request) -> std::optional<web::Response> {
      std::lock_guard lock(mutex_);
      posts_.push_back(request.path + " " + request.body);
      web::Response response;
      response.status = 200;
      return response;
    });
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  ~Receiver() { server_->stop(); }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // The posts once this process's background deliveries are done.
  std::vector<std::string> posts() const {
    kivo::common::callback::finish_background_deliveries();
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;
  std::vector<std::string> posts_;
};

}  // namespace kivo::github::testing
