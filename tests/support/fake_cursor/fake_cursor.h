#pragma once
// A stand-in for the Cursor API's team endpoints on 127.0.0.1. It records every request,
// refuses any whose Authorization is not Basic for a known key with an empty password
// (401), and answers POST /teams/daily-usage-data and POST /teams/spend with camelCase
// payloads that echo the body it received.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::testing {

class FakeCursor {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::string api_key;      // the user name of the Basic credentials, empty when none
    boost::json::value body;  // null when the body was not JSON
  };

  FakeCursor();
  ~FakeCursor();
  FakeCursor(const FakeCursor&) = delete;
  FakeCursor& operator=(const FakeCursor&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  void add_api_key(std::string key);
  // Replaces the answer of `path` (for every key) until cleared with std::nullopt.
  void set_answer(const std::string& path, std::optional<web::Response> answer);
  std::vector<Received> requests() const;

 private:
  web::Response handle(const web::Request& request, const std::string& path);

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  std::set<std::string> keys_;
  std::map<std::string, web::Response> answers_;
  std::vector<Received> requests_;
};

}  // namespace kivo::testing
