#pragma once
// A stand-in for GitHub's Copilot billing endpoints on 127.0.0.1 for tests. It records every
// request and answers like GitHub: a request without "Accept: application/vnd.github+json",
// "X-GitHub-Api-Version: 2022-11-28" or a bearer token of the organization is refused.
// Point GITHUB_API_URL at base_url().
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace kivo::testing {

struct CopilotRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent, query included
  std::string raw_query;
  web::Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // How many headers of this name were sent.
  std::size_t header_count(std::string_view name) const;
};

class FakeCopilot {
 public:
  FakeCopilot();
  ~FakeCopilot();
  FakeCopilot(const FakeCopilot&) = delete;
  FakeCopilot& operator=(const FakeCopilot&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // An organization whose billing `token` may manage; it starts with the seats of `users`.
  void add_organization(std::string organization, std::string token,
                        std::vector<std::string> users = {});
  std::set<std::string> seats(const std::string& organization) const;
  // The next request to `path` gets this answer instead of GitHub's (status, raw body).
  void answer_next(std::string path, int status, std::string body);

  std::vector<CopilotRequest> requests() const;

 private:
  web::Response handle(const web::Request& request);

  struct Org {
    std::string token;
    std::set<std::string> seats;
  };
  struct Canned {
    int status;
    std::string body;
  };

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Org> orgs_;
  std::map<std::string, Canned> canned_;
  std::vector<CopilotRequest> requests_;
};

}  // namespace kivo::testing
