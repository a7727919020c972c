/*
 * Each record pairs plain C++ members with a describe() that registers them with a binder, which
 * is what validation, dumping and schema export work from.
 */
#pragma once
// Request and result records shared by the handler tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/model.h"
#include "platform/record/record.h"

namespace handler_test {

namespace rec = kivo::record;

struct ListRequest : kivo::handler::BaseRequestModel {
  std::string repo;
  std::int64_t limit = 10;
  static void describe(rec::Binder<ListRequest>& b) {
    // Inheriting first puts the base's response fields ahead of repo and limit in the exported
    // schema.
    b.inherit<kivo::handler::BaseRequestModel>().name("ListRequest").description("List things.");
    // The default lets a body without repo validate; it then holds an empty string.
    b.field("repo", &ListRequest::repo).description("The repository.").default_value("");
    b.field("limit", &ListRequest::limit).default_value(10);
  }
};

struct User : rec::Model {
  std::string login;
  static void describe(rec::Binder<User>& b) {
    b.name("User");
    b.field("login", &User::login);
  }
};

struct Issue : rec::Model {
  std::int64_t id = 0;
  std::string title;
  User user;
  std::vector<User> assignees;
  static void describe(rec::Binder<Issue>& b) {
    b.name("Issue");
    b.field("id", &Issue::id);
    b.field("title", &Issue::title);
    b.field("user", &Issue::user);
    // The factory builds a new empty array when assignees is absent. The three fields above
    // declare no default.
    b.field("assignees", &Issue::assignees).default_factory([] {
      return boost::json::value(boost::json::array());
    });
  }
};

}  // namespace handler_test
