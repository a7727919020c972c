#include "kivo_server_plugins/sql/engine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "kivo_server_plugins/sql/backend.h"
#include "kivo_server_plugins/sql/service/url.h"
#include "kivo_server_plugins/sql/statement_watch.h"
#include "platform/fiber/fiber.h"

namespace kivo::sql {
namespace {

using detail::BackendKind;

struct DialectEntry {
  std::string_view scheme;
  BackendKind kind;
};

// Dialect names as callers write them, with or without a driver suffix.
constexpr std::array DIALECTS{
    DialectEntry{"postgresql", BackendKind::postgresql},
    DialectEntry{"postgresql+psycopg2", BackendKind::postgresql},
    DialectEntry{"postgresql+psycopg", BackendKind::postgresql},
    DialectEntry{"postgresql+psycopg2cffi", BackendKind::postgresql},
    DialectEntry{"postgresql+pg8000", BackendKind::postgresql},
    DialectEntry{"mysql", BackendKind::mysql},
    DialectEntry{"mysql+pymysql", BackendKind::mysql},
    DialectEntry{"mysql+mysqldb", BackendKind::mysql},
    DialectEntry{"mysql+mysqlconnector", BackendKind::mysql},
    DialectEntry{"mysql+mariadbconnector", BackendKind::mysql},
    DialectEntry{"mysql+cymysql", BackendKind::mysql},
    DialectEntry{"mariadb", BackendKind::mysql},
    DialectEntry{"mariadb+pymysql", BackendKind::mysql},
    DialectEntry{"mariadb+mysqldb", BackendKind::mysql},
    DialectEntry{"mariadb+mysqlconnector", BackendKind::mysql},
    DialectEntry{"mariadb+mariadbconnector", BackendKind::mysql},
};

std::vector<std::pair<std::string, std::string>> read_options(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> options;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    options.emplace_back(service::percent_decode(pair.substr(0, eq), true),
                         eq == std::string_view::npos
                             ? std::string{}
                             : service::percent_decode(pair.substr(eq + 1), true));
  }
  return options;
}

detail::ConnectionTarget read_target(const std::string& url) {
  service::UrlParts parts;
  try {
    parts = service::read_url(url);
  } catch (const std::invalid_argument& e) {
    throw ConfigurationError(std::string("the database URL cannot be read: ") + e.what());
  }
  if (parts.scheme.empty()) throw ConfigurationError("the database URL names no dialect");
  if (parts.scheme == "sqlite" || parts.scheme.starts_with("sqlite+")) {
    throw ConfigurationError(
        "SQLite databases are local files; only databases reachable over the network are "
        "supported");
  }
  const auto* entry = std::find_if(DIALECTS.begin(), DIALECTS.end(),
                                   [&](const DialectEntry& e) { return e.scheme == parts.scheme; });
  if (entry == DIALECTS.end()) {
    throw ConfigurationError("unsupported database dialect '" + parts.scheme + "'");
  }
  // Without a host the client libraries fall back to a local socket.
  if (!parts.host) {
    throw ConfigurationError(
        "the database URL names no host; only databases reachable over the network are "
        "supported");
  }

  detail::ConnectionTarget target;
  target.kind = entry->kind;
  target.dialect = parts.scheme;
  target.host = *parts.host;
  if (parts.port && *parts.port != 0) target.port = parts.port;
  if (parts.username) target.username = service::percent_decode(*parts.username);
  if (parts.password) target.password = service::percent_decode(*parts.password);
  const auto first = parts.path.find_first_not_of('/');
  if (first != std::string::npos) {
    target.database = service::percent_decode(std::string_view(parts.path).substr(first));
  }
  target.options = read_options(parts.query);
  if (target.kind == BackendKind::postgresql) {
    detail::check_postgresql_target(target);
  } else {
    detail::check_mysql_target(target);
  }
  return target;
}

// Sign, significant digits and decimal exponent, so "1.50" and "15e-1" compare equal.
std::optional<std::string> canonical_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  long point = 0;
  bool seen_point = false, any_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      digits += c;
      if (!seen_point) ++point;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    long exponent = 0;
    const char* begin = text.data() + i + 1;
    if (begin < text.data() + text.size() && *begin == '+') ++begin;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), exponent);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    point += exponent;
  }
  const auto lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return std::string("0");
  point -= static_cast<long>(lead);
  digits.erase(0, lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  return (negative ? "-" : "") + digits + "e" + std::to_string(point);
}

}  // namespace

ConfigurationError::ConfigurationError(const std::string& reason)
    : DatabaseError("Invalid database configuration: " + reason) {}

ResultTooLargeError::ResultTooLargeError(Cap cap, std::size_t limit)
    : RefusedError(cap == Cap::rows
                       ? "the result has more than " + std::to_string(limit) + " rows"
                       : "the result is larger than " + std::to_string(limit) + " bytes"),
      cap_(cap),
      limit_(limit) {}

struct Engine::Impl {
  detail::ConnectionTarget target;
  EngineOptions options;
  std::unique_ptr<detail::Connection> connection;

  std::unique_ptr<detail::Connection> connect() const {
    return target.kind == BackendKind::postgresql ? detail::connect_postgresql(target, options)
                                                  : detail::connect_mysql(target, options);
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::unique_ptr<Engine> Engine::open(const std::string& url, const EngineOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->target = read_target(url);
  impl->options = options;
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

// The drivers block: in a fiber their calls run on a thread for blocking calls, which sees the
// request's cancel flag.
void Engine::test_connection() {
  kivo::fiber::run_blocking([this] { impl_->connect().reset(); });
}

boost::json::value Engine::execute(std::string_view sql, const boost::json::object& params) {
  if (!impl_->connection)
    kivo::fiber::run_blocking([this] { impl_->connection = impl_->connect(); });
  // Watched from this fiber, while the statement runs on a thread for blocking calls.
  detail::StatementWatch watch(*impl_->connection, impl_->options.query_timeout);
  return kivo::fiber::run_blocking([&] {
    try {
      boost::json::value result = impl_->connection->execute(sql, params);
      if (watch.stop()) impl_->connection.reset();
      return result;
    } catch (const ResultTooLargeError&) {
      // The rest of the result is still on its way: closing ends the statement.
      watch.stop();
      impl_->connection.reset();
      throw;
    } catch (...) {
      if (watch.stop()) impl_->connection.reset();
      throw;
    }
  });
}

void Engine::dispose() {
  kivo::fiber::run_blocking([this] { impl_->connection.reset(); });
}

const std::string& Engine::dialect() const { return impl_->target.dialect; }

namespace detail {

std::string double_text(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc{} ? end : buffer);
}

boost::json::value float_value(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value)) return value;
  return boost::json::string(text);
}

boost::json::value decimal_value(std::string_view text) {
  std::int64_t integer = 0;
  if (const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), integer);
      ec == std::errc{} && end == text.data() + text.size()) {
    return integer;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value)) {
    const auto exact = canonical_decimal(text);
    if (exact && exact == canonical_decimal(double_text(value))) return value;
  }
  return boost::json::string(text);
}

std::size_t json_string_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      size += 1;
    else if (u < 0x20)
      size += 5;
  }
  return size;
}

std::string clean_message(std::string message, const ConnectionTarget& target) {
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  // A password that is also the user, host or database name is no secret in
  // the text, and masking it would garble those names.
  const std::string& secret = target.password;
  const auto shown = [&](const std::string& name) {
    return name.find(secret) != std::string::npos;
  };
  if (secret.size() >= 4 && !shown(target.username) && !shown(target.host) &&
      !shown(target.database)) {
    for (const std::string& form : {secret, service::SqlUrlService::encode_credentials(secret)}) {
      for (auto at = message.find(form); at != std::string::npos; at = message.find(form, at + 3)) {
        message.replace(at, form.size(), "***");
      }
    }
  }
  return message;
}

std::optional<long> positive_number(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace detail
}  // namespace kivo::sql
