// What GitHub sends back: a `Link` header (first line) and a GraphQL answer (the rest), read as
// the client reads them: page map, error mapping and an issue record.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/gql/exception.h"
#include "kivo_server_plugins/github/gql/fragments/issue.h"
#include "kivo_server_plugins/github/helper/connect.h"

namespace json = boost::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  const std::string_view link = text.substr(0, newline);
  (void)kivo::github::_parse_link_header_meta(link);
  if (newline == std::string_view::npos) return 0;

  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  const json::value answer = json::parse(text.substr(newline + 1), ec, {}, options);
  if (ec) return 0;
  if (const auto* object = answer.if_object()) {
    try {
      kivo::github::handle_graphql_error(*object);
    } catch (const kivo::github::GraphQLError&) {
    }
  }
  try {
    (void)kivo::github::from_dict<kivo::github::GQLIssue>(answer);
  } catch (const kivo::github::GithubPayloadError&) {
  }
  return 0;
}
