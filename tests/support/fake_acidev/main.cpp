// Starts the ACI.dev stand-in with the two sample apps on a loopback port, prints one JSON line
// with its URLs, and runs until stdin closes. Lines on stdin steer it:
//   fail <function name> <error text>   later executions of the function report that failure
//   forget <owner id> <app name>        the platform loses the owner's linked account
//   state                               prints {"accounts": [...], "executions": [...]}
#include <iostream>
#include <sstream>
#include <string>

#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/fake_acidev/fake_acidev.h"

namespace json = boost::json;

int main() {
  spdlog::set_level(spdlog::level::warn);  // stdout carries the answers
  kivo::testing::FakeAcidev fake;
  for (auto& app : kivo::testing::sample_acidev_apps()) fake.add_app(std::move(app));
  std::cout << json::serialize(json::object{{"base_url", fake.base_url()},
                                            {"root_url", fake.root_url()},
                                            {"api_key", kivo::testing::FakeAcidev::API_KEY}})
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, first;
    in >> command >> first;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (command == "fail") {
      fake.fail_executions(first, json::value(rest));
    } else if (command == "forget") {
      fake.forget_linked_accounts(first, rest);
    } else if (command == "state") {
      json::array accounts, executions;
      for (const auto& a : fake.linked_accounts())
        accounts.push_back(
            json::object{{"id", a.id}, {"owner", a.owner}, {"app_name", a.app_name}});
      for (const auto& e : fake.executions())
        executions.push_back(json::object{{"function_name", e.function_name},
                                          {"function_input", e.function_input},
                                          {"owner", e.owner}});
      std::cout << json::serialize(json::object{{"accounts", accounts}, {"executions", executions}})
                << std::endl;
    }
  }
  return 0;
}
