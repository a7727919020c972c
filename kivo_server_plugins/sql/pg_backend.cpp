// PostgreSQL through libpq: parameterised execution, text results read row by
// row (single-row mode) by their type OIDs.
#include <libpq-fe.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <set>
#include <stdexcept>

#include "kivo_server_plugins/sql/backend.h"
#include "kivo_server_plugins/sql/params.h"
#include "platform/codec/codec.h"

namespace kivo::sql::detail {
namespace {

namespace json = boost::json;

// Type OIDs of the built-in types read here.
constexpr Oid BOOL = 16, BYTEA = 17, INT8 = 20, INT2 = 21, INT4 = 23, OID = 26, JSON = 114,
              FLOAT4 = 700, FLOAT8 = 701, TIME = 1083, TIMESTAMP = 1114, TIMESTAMP_TZ = 1184,
              TIME_TZ = 1266, NUMERIC = 1700, JSONB = 3802;
// UNKNOWN leaves the type of a parameter to the server's inference; TEXT replaces it when that
// inference fails.
constexpr Oid UNKNOWN = 0, TEXT = 25;
// Bytes received beyond the JSON text they become: the protocol's framing, TLS records.
constexpr std::uint64_t RECEIVE_SLACK = 1 << 20;

// Parse errors for parameters whose type the server cannot infer.
constexpr std::array<std::string_view, 2> UNTYPED_PARAMETER_STATES{"42P18", "42P08"};

// libpq takes an empty password as none given and then falls back to
// PGPASSWORD and password files of this server; a URL without a password
// sends this instead, which only a server that asks for a password sees.
constexpr const char* NO_PASSWORD = "-";

// Options that name files on this server.
constexpr std::array<std::string_view, 7> LOCAL_FILE_OPTIONS{
    "sslcert", "sslkey", "sslrootcert", "sslcrl", "sslcrldir", "passfile", "service"};

// Merged with ours rather than passed on.
constexpr std::array<std::string_view, 3> MERGED_OPTIONS{"connect_timeout", "options",
                                                         "client_encoding"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// libpq allocates a PGresult itself, so it has to be released with PQclear and not with delete.
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Takes the place of libpq's default notice processor, which writes server notices to stderr.
void ignore_notice(void*, const char*) {}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// libpq's ISO text ("2024-01-02 03:04:05.5+02") as ISO 8601
// ("2024-01-02T03:04:05.500000+02:00").
std::string iso_8601(std::string text) {
  auto time_at = std::string::size_type{0};
  const auto blank = text.find(' ');
  // Only a blank followed by a digit separates date and time. A bare time has none, so time_at
  // stays 0; "infinity" has none either and leaves at the colon test below, unchanged.
  if (blank != std::string::npos && blank + 1 < text.size() && is_digit(text[blank + 1]) &&
      text.find(':') > blank) {
    text[blank] = 'T';
    time_at = blank + 1;
  }
  // For "2024-01-02 03:04:05.5+02" the time starts at 11 and i becomes 19, the dot. One digit is
  // found, five zeros are inserted and i moves to 26, the plus sign. hours_end is then 29, the end
  // of the text, so ":00" is appended.
  auto i = time_at + 8;  // past HH:MM:SS
  if (i > text.size() || text.compare(time_at + 2, 1, ":") != 0) return text;
  if (i < text.size() && text[i] == '.') {
    auto digits = std::string::size_type{0};
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
      ++digits;
    }
    if (digits < 6) {
      text.insert(i, 6 - digits, '0');
      i += 6 - digits;
    }
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const auto hours_end = i + 3;
    // An offset that already has minutes, such as "+05:30", has a colon at hours_end and is kept.
    if (hours_end <= text.size() && (hours_end == text.size() || text[hours_end] != ':')) {
      text.insert(hours_end, ":00");
    }
  }
  return text;
}

json::value cell_value(Oid type, const char* data, int length) {
  const std::string_view text(data, static_cast<std::size_t>(length));
  switch (type) {
    case BOOL:
      return text == "t";
    case INT2:
    case INT4:
    case INT8:
    case OID: {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The number is taken only if the whole text was read and fits 64 bits; otherwise the text
      // itself is answered as a string. An OID is unsigned 32-bit, so it fits as well.
      if (ec == std::errc{} && end == text.data() + text.size()) return value;
      return json::string(text);
    }
    case FLOAT4:
    case FLOAT8:
      return float_value(text);
    case NUMERIC:
      return decimal_value(text);
    case JSON:
    case JSONB: {
      boost::system::error_code ec;
      json::value parsed = json::parse(text, ec);
      // Text that the parser rejects is still answered, as a plain string, instead of failing the
      // whole query.
      if (!ec) return parsed;
      return json::string(text);
    }
    case BYTEA: {
      std::size_t size = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &size);
      if (!bytes) throw InterfaceError("out of memory while reading a bytea value");
      std::string encoded =
          kivo::codec::base64_encode(std::string_view(reinterpret_cast<char*>(bytes), size));
      // The buffer comes from libpq's allocator, so PQfreemem has to release it; encoded already
      // holds its own copy by then.
      PQfreemem(bytes);
      return json::string(encoded);
    }
    case TIME:
    case TIME_TZ:
    case TIMESTAMP:
    case TIMESTAMP_TZ:
      return json::string(iso_8601(std::string(text)));
    default:  // date is ISO already; interval is ISO 8601 by the session setting
      return json::string(text);
  }
}

// What a value's JSON text takes beyond its length as sent: null, quotes and escapes.
std::size_t json_extra(Oid type, bool null, const char* data, int length) {
  // A null arrives with length 0 and is written as the four letters of "null", so the full 4 is
  // extra.
  if (null) return 4;
  switch (type) {
    case BOOL:
      // A boolean arrives as one byte. With 4 more the budget counts 5, the length of "false" and
      // one more than "true" needs.
      return 4;
    case INT2:
    case INT4:
    case INT8:
    case OID:
    case FLOAT4:
    case FLOAT8:
    case NUMERIC:
    case JSON:
    case JSONB:
    case BYTEA:  // base64 is shorter than the hexadecimal text sent
      return 0;
    default: {
      const std::string_view text(data, static_cast<std::size_t>(length));
      return json_string_size(text) - text.size();
    }
  }
}

// Owns the PGconn and its cancel handle and releases both in the destructor. target_ is a
// reference, kept for cleaning error messages, so the ConnectionTarget must outlive the
// connection; the options are copied. One statement runs at a time: its results must be read to
// the end before the next can be sent.
class PgConnection final : public Connection {
 public:
  PgConnection(PGconn* conn, const ConnectionTarget& target, const EngineOptions& options)
      : conn_(conn), cancel_(PQgetCancel(conn)), target_(target), options_(options) {}
  ~PgConnection() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  void cancel() override {
    char reason[256] = "";
    if (cancel_ == nullptr) throw InterfaceError("the connection offers no cancel request");
    // Success means only that the request was sent. The running execute() learns of the
    // cancellation through SQLSTATE 57014, which raise_error() turns into an OperationalError.
    if (PQcancel(cancel_, reason, sizeof reason) == 0)
      throw OperationalError(clean_message(reason, target_));
  }

  json::value execute(std::string_view sql, const json::object& params) override {
    // libpq takes C strings: a NUL would end the text there.
    if (sql.find('\0') != std::string_view::npos) {
      throw std::invalid_argument(
          "the statement holds a NUL character, which PostgreSQL cannot take");
    }
    const RewrittenStatement statement = rewrite_named_parameters(sql, SqlDialect::postgresql);
    const std::vector<const json::value*> values = bind_values(statement, params);

    std::vector<std::string> texts(values.size());
    // The null pointers are what libpq sends as SQL NULL, so a JSON null just skips the rest of
    // the loop and keeps the type UNKNOWN. texts has its final size before any c_str() is taken;
    // growing it later would leave these pointers dangling.
    std::vector<const char*> pointers(values.size(), nullptr);
    std::vector<Oid> types(values.size(), UNKNOWN);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const json::value& v = *values[i];
      switch (v.kind()) {
        case json::kind::null:
          continue;
        case json::kind::bool_:
          texts[i] = v.get_bool() ? "true" : "false";
          types[i] = BOOL;
          break;
        case json::kind::int64:
          texts[i] = std::to_string(v.get_int64());
          // Follows the server's typing of integer literals: 5 goes as INT4 and 3000000000 as
          // INT8.
          types[i] = (v.get_int64() >= INT_MIN && v.get_int64() <= INT_MAX) ? INT4 : INT8;
          break;
        case json::kind::uint64:
          texts[i] = std::to_string(v.get_uint64());
          // A uint64 can pass 9223372036854775807, the largest INT8, so it goes as a numeric.
          types[i] = NUMERIC;
          break;
        case json::kind::double_:
          // As a numeric, the type a decimal literal has.
          texts[i] = double_text(v.get_double());
          types[i] = NUMERIC;
          break;
        case json::kind::string:
          if (v.get_string().find('\0') != json::string::npos) {
            throw std::invalid_argument("the value for bind parameter '" +
                                        statement.parameter_names[i] +
                                        "' holds a NUL character, which PostgreSQL text cannot "
                                        "store");
          }
          // The type stays UNKNOWN, so the server reads the string as it would a quoted literal:
          // '2024-01-02' compared with a date column becomes a date.
          texts[i] = std::string(v.get_string());
          break;
        default:
          // Arrays and objects go as their JSON text, again untyped, so that a json or jsonb
          // target can take them.
          texts[i] = json::serialize(v);
          break;
      }
      pointers[i] = texts[i].c_str();
    }

    const std::string text(statement.sql);
    Result result = run(text, types, pointers);
    if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR &&
        listed(UNTYPED_PARAMETER_STATES, sqlstate_of(result.get()))) {
      // "SELECT :x" gives the server no type to infer: send untyped values as text.
      drain();
      // Parameters that already have a type keep it. The texts and pointers are reused as they
      // are, since only the declared types change.
      std::replace(types.begin(), types.end(), UNKNOWN, TEXT);
      result = run(text, types, pointers);
    }
    return answer(std::move(result));
  }

 private:
  // Sends the statement and answers its first result; rows come one per result.
  Result run(const std::string& sql, const std::vector<Oid>& types,
             const std::vector<const char*>& values) {
    // This call accepts a single SQL command, so a text with two statements is answered with a
    // server error. The closing 0 asks for results in text format, which cell_value() relies on.
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                           types.empty() ? nullptr : types.data(),
                           values.empty() ? nullptr : values.data(), nullptr, nullptr, 0)) {
      fail_on_connection();
    }
    // libpq accepts this switch only directly after the send, before any result is fetched.
    PQsetSingleRowMode(conn_);
    return next_result(options_.max_result_bytes);
  }

  // The next result, once libpq holds all of it. `allowed`: the bytes of JSON text the result
  // may still add. libpq keeps a whole row before it shows any of it, so the bytes arriving
  // meanwhile are counted instead: the row is refused once they pass what the budget allows.
  Result next_result(std::size_t allowed) {
    const std::uint64_t start = received_bytes();
    // With 16 MiB allowed the limit is 18 MiB: the slack adds 1 MiB and the sixteenth another 1
    // MiB. It is deliberately looser than the budget, which counts the exact row once it has been
    // read.
    const std::uint64_t most = allowed + RECEIVE_SLACK + allowed / 16;
    while (PQisBusy(conn_)) {
      pollfd waiting{PQsocket(conn_), POLLIN, 0};
      // poll() has no time limit of its own; a long statement ends through the server's
      // statement_timeout, where one is set, or through cancel(). After an interrupted wait the
      // loop simply goes on, as PQconsumeInput copes with having nothing to read.
      if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) fail_on_connection();
      if (!PQconsumeInput(conn_)) fail_on_connection();
      if (received_bytes() - start > most) {
        throw ResultTooLargeError(ResultTooLargeError::Cap::bytes, options_.max_result_bytes);
      }
    }
    Result result(PQgetResult(conn_));
    // A null result means that the statement has no more results. Callers ask only where one must
    // still come: after a send, or after a single-row result, which a closing result follows.
    if (!result) fail_on_connection();
    return result;
  }

  // Bytes the connection has received so far (zero where the system does not say).
  std::uint64_t received_bytes() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    // An older kernel fills in a shorter tcp_info, so the returned size is checked before the
    // field is trusted. While this answers 0, the difference in next_result() stays 0 and its
    // early size check does not trigger.
    if (::getsockopt(PQsocket(conn_), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
      return 0;
    return info.tcpi_bytes_received;
  }

  // Reads the results left of the statement; the connection is idle after it.
  void drain() {
    while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
  }

  static std::string sqlstate_of(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state ? state : "";
  }

  // A broken connection is reported as an OperationalError; a libpq failure on a connection that
  // still stands is an InterfaceError.
  [[noreturn]] void fail_on_connection() {
    const std::string message = clean_message(PQerrorMessage(conn_), target_);
    if (PQstatus(conn_) == CONNECTION_BAD) throw OperationalError(message);
    throw InterfaceError(message);
  }

  json::value answer(Result result) {
    switch (PQresultStatus(result.get())) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
        return rows(std::move(result));
      case PGRES_COMMAND_OK: {
        drain();
        std::int64_t count = 0;
        const std::string_view text = PQcmdTuples(result.get());
        // "3" gives 3. Commands without a row count, such as CREATE TABLE, give an empty text,
        // from_chars reads nothing and count stays 0.
        std::from_chars(text.data(), text.data() + text.size(), count);
        return json::object{{"affected_rows", count}};
      }
      case PGRES_EMPTY_QUERY:
        drain();
        throw DatabaseError("can't execute an empty query");
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        end_copy();
        throw DatabaseError("COPY to or from the client is not supported");
      default:
        // Draining first leaves the connection idle when the exception goes out. The error result
        // is owned here, so its fields can still be read afterwards.
        drain();
        raise_error(result.get());
    }
  }

  [[noreturn]] void raise_error(const PGresult* result) {
    const std::string state = sqlstate_of(result);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    std::string message = primary ? primary : PQresultErrorMessage(result);
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
      message += std::string("\nDETAIL:  ") + detail;
    }
    if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) {
      message += std::string("\nHINT:  ") + hint;
    }
    if (message.empty()) message = PQerrorMessage(conn_);
    // Runs on the assembled text, so the detail and hint lines pass through clean_message() as
    // well.
    message = clean_message(message, target_);
    // Lost connections and cancelled (timed-out) statements.
    if (PQstatus(conn_) == CONNECTION_BAD || state.starts_with("08") || state == "57014") {
      throw OperationalError(message, state);
    }
    throw DatabaseError(message, state);
  }

  // A copy has to be ended before drain(): while one is open, PQgetResult keeps answering the same
  // COPY status and the loop would not finish. The message given to PQputCopyEnd makes the server
  // abort a copy from the client; the loop discards the data of a copy to the client.
  void end_copy() {
    PQputCopyEnd(conn_, "COPY is not supported");
    char* buffer = nullptr;
    while (PQgetCopyData(conn_, &buffer, 0) > 0) PQfreemem(buffer);
    drain();
  }

  // Reads the rows result by result, each checked against the caps before it is kept.
  json::value rows(Result result) {
    const int columns = PQnfields(result.get());
    std::vector<std::string> labels;
    std::vector<Oid> types;
    for (int c = 0; c < columns; ++c) {
      labels.emplace_back(PQfname(result.get(), c));
      types.push_back(PQftype(result.get(), c));
    }
    // The views point into labels, which is therefore filled completely first: another
    // emplace_back could move the strings.
    ResultBudget budget(options_, std::vector<std::string_view>(labels.begin(), labels.end()));
    json::array out;
    while (true) {
      const ExecStatusType status = PQresultStatus(result.get());
      // An error can come after rows were already delivered. The rows collected so far are then
      // dropped and the error is raised, so a partial answer is not returned.
      if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
        drain();
        raise_error(result.get());
      }
      const PGresult* r = result.get();
      for (int row_at = 0, count = PQntuples(r); row_at < count; ++row_at) {
        std::size_t bytes = 0;
        for (int c = 0; c < columns; ++c)
          bytes += static_cast<std::size_t>(PQgetlength(r, row_at, c));
        // The lengths as sent are charged before any JSON value is built, and json_extra() then
        // adds what the JSON text takes beyond them.
        budget.add_row(bytes);
        for (int c = 0; c < columns; ++c) {
          budget.add(json_extra(types[c], PQgetisnull(r, row_at, c) != 0, PQgetvalue(r, row_at, c),
                                PQgetlength(r, row_at, c)));
        }
        json::object row;
        for (int c = 0; c < columns; ++c) {
          if (PQgetisnull(r, row_at, c)) {
            // Columns that share a label overwrite one another and the last one stays: "SELECT 1
            // AS a, 2 AS a" gives {"a": 2}.
            row.insert_or_assign(labels[c], nullptr);
          } else {
            row.insert_or_assign(labels[c], cell_value(types[c], PQgetvalue(r, row_at, c),
                                                       PQgetlength(r, row_at, c)));
          }
        }
        out.push_back(std::move(row));
      }
      // The last result holds no row (single-row mode) or all of them.
      if (status == PGRES_TUPLES_OK) break;
      // The assignment frees the previous row. Passing the remaining budget tightens the limit on
      // received bytes as the answer grows.
      result = next_result(budget.remaining());
    }
    drain();
    return out;
  }

  PGconn* conn_;
  PGcancel* cancel_;  // PQcancel may use it from another thread while conn_ is busy
  const ConnectionTarget& target_;
  const EngineOptions options_;
};

// libpq takes a comma-separated host list, so each entry is checked by itself. An empty entry
// would mean the default host, often a local socket, so "db1,,db2" and "db1," are refused; "/"
// begins a socket directory and "@" an abstract socket.
void check_network_host(std::string_view hosts) {
  std::string_view rest = hosts;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view host = rest.substr(0, comma);
    if (host.empty() || host.starts_with('/') || host.starts_with('@')) {
      throw ConfigurationError(
          "the database host must be a network host name or address, not a local socket");
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
}

}  // namespace

void check_postgresql_target(const ConnectionTarget& target) {
  check_network_host(target.host);
  std::set<std::string> known;
  // PQconndefaults supplies the keywords this libpq knows. It gives null when memory runs out;
  // known then stays empty and the test for unknown options is skipped.
  if (PQconninfoOption* defaults = PQconndefaults()) {
    for (const PQconninfoOption* o = defaults; o->keyword; ++o) known.insert(o->keyword);
    PQconninfoFree(defaults);
  }
  for (const auto& [key, value] : target.options) {
    if (listed(LOCAL_FILE_OPTIONS, key)) {
      throw ConfigurationError("the option '" + key +
                               "' names a local file, which is not accepted");
    }
    // These options reach libpq after target.host, and a later setting replaces an earlier one, so
    // they must meet the same rule.
    if (key == "host" || key == "hostaddr") check_network_host(value);
    if (!known.empty() && !known.contains(key)) {
      throw ConfigurationError("unknown connection option '" + key + "' for " + target.dialect);
    }
  }
}

std::unique_ptr<Connection> connect_postgresql(const ConnectionTarget& target,
                                               const EngineOptions& options) {
  std::vector<std::pair<std::string, std::string>> settings;
  settings.emplace_back("host", target.host);
  if (target.port) settings.emplace_back("port", std::to_string(*target.port));
  if (!target.database.empty()) settings.emplace_back("dbname", target.database);
  if (!target.username.empty()) settings.emplace_back("user", target.username);
  settings.emplace_back("password", target.password.empty() ? NO_PASSWORD : target.password);

  long connect_timeout = options.connect_timeout.count();
  std::string server_options = "-c DateStyle=ISO -c IntervalStyle=iso_8601 -c extra_float_digits=3";
  for (const auto& [key, value] : target.options) {
    if (key == "connect_timeout") {
      connect_timeout = positive_number(value).value_or(connect_timeout);
    } else if (key == "options") {
      server_options += " " + value;
    } else if (!listed(MERGED_OPTIONS, key)) {
      settings.emplace_back(key, value);
    }
  }
  const long statement_ms = options.query_timeout.count() * 1000;
  // Comes after the target's own "options" text, so a positive query_timeout overrides a
  // statement_timeout set there.
  if (statement_ms > 0) server_options += " -c statement_timeout=" + std::to_string(statement_ms);
  settings.emplace_back("client_encoding", "UTF8");
  settings.emplace_back("options", server_options);
  // libpq reads a timeout of 0 as waiting without limit, hence the minimum of 1 second.
  settings.emplace_back("connect_timeout", std::to_string(std::max(connect_timeout, 1L)));

  // These arrays hold pointers into settings, so they are built once it is complete. libpq finds
  // their end by the closing null entries.
  std::vector<const char*> keywords, values;
  for (const auto& [key, value] : settings) {
    keywords.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // The 0 keeps libpq from expanding dbname as a connection string, so a database name holding
  // "host=..." remains a plain name.
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 0);
  if (!conn) throw InterfaceError("out of memory while connecting");
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to conn and must be copied before PQfinish, which is needed even for a
    // failed connection.
    const std::string message = clean_message(PQerrorMessage(conn), target);
    PQfinish(conn);
    throw OperationalError(message);
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  return std::make_unique<PgConnection>(conn, target, options);
}

}  // namespace kivo::sql::detail
