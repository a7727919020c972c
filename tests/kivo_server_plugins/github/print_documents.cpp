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
#include "kivo_server_plugins/github/gql/contributions.h"
#include "kivo_server_plugins/github/gql/fragments/label.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request.h"
#include "kivo_server_plugins/github/gql/fragments/pull_request_project_details.h"
#include "kivo_server_plugins/github/gql/issue.h"
#include "kivo_server_plugins/github/gql/project.h"
#include "kivo_server_plugins/github/gql/pull_request.h"
#include "kivo_server_plugins/github/helper/organization.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"

namespace gh = kivo::github;

// Collects name and document pairs in one array and writes it at the end. Documents with a page
// slot are printed once for each paging form, those with a placeholder are filled first, and bare
// fragments get an operation that spreads them, so that what is printed can be validated entry by
// entry.
int main() {
  // Forward with a cursor, backward with a cursor, and no cursor. The first cursor holds a quote
  // and a backslash, which would end the GraphQL string early if the builder did not escape them.
  std::vector<std::pair<std::string, std::string>> pages = {
      {"first/after",
       gh::construct_page_query(false, 30, std::string("Y3Vyc29yOnYyOpHOAAAB\"\\end"))},
      {"last/before", gh::construct_page_query(true, 10, std::string("abc"))},
      {"none", gh::construct_page_query(false, 100, std::nullopt)},
  };
  boost::json::array out;
  // The name should be unique and telling, since it is what identifies a document in the output.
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
  // The organization name is written into the document text, so a quote, a backslash and a line
  // break are put in to exercise its escaping.
  add("organization node id", gh::organization_node_id_query("acme\"\\\n-org"));

  add("GQL_GET_PULL_REQUEST_QUERY", gh::GQL_GET_PULL_REQUEST_QUERY());
  // A separate builder, because this text opens the argument list: it starts with "first: 30",
  // where the page text above starts with a comma.
  const std::vector<std::pair<std::string, std::string>> pull_pages = {
      {"first/after", gh::pull_request_page_query(false, 30, std::string("Y3Vy\"\\end"))},
      {"last/before", gh::pull_request_page_query(true, 10, std::string("abc"))},
      {"none", gh::pull_request_page_query(false, 100, std::nullopt)},
  };
  for (const auto& [name, page] : pull_pages)
    add("GQL_LIST_PULL_REQUESTS_QUERY " + name,
        gh::with_page_query(gh::GQL_LIST_PULL_REQUESTS_QUERY(), page));
  for (const auto& [name, page] : pages)
    add("GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY " + name,
        gh::with_page_query(gh::GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY(), page));

  // Contributions: each first-page piece alone and all four together, each later-page piece.
  const auto filled = [](std::string_view document, std::string_view placeholder,
                         const std::string& text) {
    // Replaces the first occurrence. The placeholder must be present: a failed find gives npos,
    // and replace then throws std::out_of_range, which ends the program before anything is
    // printed.
    std::string out(document);
    out.replace(out.find(placeholder), placeholder.size(), text);
    return out;
  };
  // Gathers the first-page pieces, separated by line breaks, for the document that asks for the
  // four kinds at once.
  std::string all;
  for (const auto kind :
       {gh::FragmentTypes::COMMIT, gh::FragmentTypes::ISSUE, gh::FragmentTypes::PULL_REQUEST,
        gh::FragmentTypes::PULL_REQUEST_REVIEW}) {
    const std::string name(gh::to_string(kind));
    add("contributions " + name,
        filled(gh::contributions_query(), "{{fragments}}", std::string(gh::fragments_map(kind))));
    // The later-page document takes one piece, and its placeholder is the singular {{fragment}}.
    add("contributions pagination " + name,
        filled(gh::contributions_pagination_query(), "{{fragment}}",
               std::string(gh::pagination_fragments_map(kind))));
    all += (all.empty() ? "" : "\n") + std::string(gh::fragments_map(kind));
  }
  add("contributions all kinds", filled(gh::contributions_query(), "{{fragments}}", all));
  add("PROJECT_ITEMS_QUERY", gh::PROJECT_ITEMS_QUERY());

  // Leaves two braces open, the operation's and the repository's. Whoever appends to it must close
  // both, as the two documents below do.
  const std::string repository =
      "query Check($owner: String!, $repo: String!) {\n  repository(owner: $owner, name: $repo) "
      "{\n";
  // GraphQL validation rejects a spread of an undefined fragment and also a fragment that is
  // defined but unused, so the list has to match exactly what PullRequestFragment reaches.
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
  // This one is reached through node(id), so it needs neither the repository wrapper nor its
  // variables.
  add("PROJECT_ITEM_FRAGMENT",
      std::string(gh::PROJECT_ITEM_FRAGMENT) +
          "\n\nquery Check($id: ID!) {\n  node(id: $id) {\n    ...ProjectItemFragment\n  }\n}\n");
  // Written in one piece after the last document is built, so a failure on the way leaves no
  // half-finished JSON on the output.
  std::cout << boost::json::serialize(out);
  return 0;
}
