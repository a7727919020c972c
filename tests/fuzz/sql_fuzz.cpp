// The SQL plugin's database URL reading (as the engine opens a URL, and as credentials are
// re-encoded and hashed) and its ":name" placeholder scanner. Input: the URL on the first
// line, the statement after it.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "kivo_server_plugins/sql/engine.h"
#include "kivo_server_plugins/sql/params.h"
#include "kivo_server_plugins/sql/service/url.h"

namespace sql = kivo::sql;
using sql::service::SqlUrlService;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t nl = text.find('\n');
  const std::string url(text.substr(0, nl));
  const std::string_view statement =
      nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

  for (bool read_port : {true, false}) {
    try {
      (void)sql::service::read_url(url, read_port);
    } catch (const std::invalid_argument&) {
    }
  }
  const std::string safe = SqlUrlService::build_safe_url(url);  // never throws
  (void)SqlUrlService::parse_url_for_hash(safe);
  (void)SqlUrlService::build_configuration_hash(sql::service::SqlConnectionFields{.url = url});
  try {
    (void)sql::Engine::open(safe);  // reads the URL, connects to nothing
  } catch (const sql::ConfigurationError&) {
  }

  for (auto dialect : {sql::SqlDialect::postgresql, sql::SqlDialect::mysql}) {
    sql::RewrittenStatement rewritten = sql::rewrite_named_parameters(statement, dialect);
    boost::json::object params;
    for (const std::string& name : rewritten.parameter_names) {
      if (name.empty()) std::abort();
      params[name] = 1;
    }
    if (sql::bind_values(rewritten, params).size() != rewritten.parameter_names.size())
      std::abort();
    if (dialect == sql::SqlDialect::postgresql) {
      // One marker per distinct name.
      std::set<std::string> distinct(rewritten.parameter_names.begin(),
                                     rewritten.parameter_names.end());
      if (distinct.size() != rewritten.parameter_names.size()) std::abort();
    }
  }
  return 0;
}
