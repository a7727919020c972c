// Prints every GraphQL document this layer sends, as JSON [{"name", "document"}], for the
// graphql validation of tests/node/github. Fragments that the next layer's documents use are
// wrapped in a small operation of their own.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/fragments/label.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request_project_details.h"
#include "kivo_server_plugins/github/gql/issue.h"
#include "kivo_server_plugins/github/gql/project.h"
#include "kivo_server_plugins/github/helper/organization.h"

namespace gh = kivo::github;

int main() {
  std::vector<std::pair<std::string, std::string>> pages = {
      {"first/after",
       gh::construct_page_query(false, 30, std::string("Y3Vyc29yOnYyOpHOAAAB\"\\end"))},
      {"last/before", gh::construct_page_query(true, 10, std::string("abc"))},
      {"none", gh::construct_page_query(false, 100, std::nullopt)},
  };
  boost::json::array out;
  const auto add = [&](std::string name, std::string document) {
    out.push_back(
        boost::json::object{{"name", std::move(name)}, {"document", std::move(document)}});
  };
  add("GQL_GET_ISSUE_QUERY", gh::GQL_GET_ISSUE_QUERY());
  for (const auto& [name, page] : pages) {
    add("GQL_GET_LIST_ISSUE_QUERY " + name,
        gh::with_page_query(gh::GQL_GET_LIST_ISSUE_QUERY(), page));
    add("GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY " + name,
        gh::with_page_query(gh::GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY(), page));
  }
  add("organization node id", gh::organization_node_id_query("acme\"\\\n-org"));

  const std::string repository =
      "query Check($owner: String!, $repo: String!) {\n  repository(owner: $owner, name: $repo) "
      "{\n";
  add("PULL_REQUEST_FRAGMENT",
      std::string(gh::LABEL_FRAGMENT) + "\n\n" + std::string(gh::ISSUE_SIMPLE_FRAGMENT) + "\n\n" +
          std::string(gh::CONTENTLESS_PROJECT_ITEM_FRAGMENT) + "\n\n" +
          std::string(gh::PROJECT_FRAGMENT) + "\n\n" + std::string(gh::REPOSITORY_FRAGMENT) +
          "\n\n" + std::string(gh::PULL_REQUEST_FRAGMENT) + "\n\n" + repository +
          "    pullRequest(number: 1) {\n      ...PullRequestFragment\n    }\n  }\n}\n");
  add("PULL_REQUEST_PROJECT_DETAILS_FRAGMENT",
      std::string(gh::CONTENTLESS_PROJECT_ITEM_FRAGMENT) + "\n\n" +
          std::string(gh::PROJECT_FRAGMENT) + "\n\n" +
          std::string(gh::PULL_REQUEST_PROJECT_DETAILS_FRAGMENT) + "\n\n" + repository +
          "    pullRequests(first: 1) {\n      nodes {\n        ...PullRequestProjectDetails\n     "
          " }\n    }\n  }\n}\n");
  add("PROJECT_ITEM_FRAGMENT",
      std::string(gh::PROJECT_ITEM_FRAGMENT) +
          "\n\nquery Check($id: ID!) {\n  node(id: $id) {\n    ...ProjectItemFragment\n  }\n}\n");
  std::cout << boost::json::serialize(out);
  return 0;
}
