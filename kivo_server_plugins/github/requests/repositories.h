// Request records naming one repository, and the contributor requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::github::requests {

// "The number of results per page (max 100)." for the page-size fields.
std::string per_page_description();

struct BasicRepositoryRequest : kivo::handler::BaseRequestModel {
  std::string owner;
  std::string repo;

  static void describe(kivo::record::Binder<BasicRepositoryRequest>& b);
};

struct GetContributorsRequest : BasicRepositoryRequest {
  std::optional<bool> anon;
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;

  static void describe(kivo::record::Binder<GetContributorsRequest>& b);
};

struct SearchContributorsRequest : kivo::handler::BaseRequestModel {
  std::string name;
  std::optional<std::vector<std::string>> repositories;
  std::string since;  // not checked as a date
  std::string until;

  static void describe(kivo::record::Binder<SearchContributorsRequest>& b);
};

}  // namespace kivo::github::requests
