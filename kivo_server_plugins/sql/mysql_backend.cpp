// MariaDB and MySQL through MariaDB Connector/C: prepared statements with
// bound parameters (text with its length, so NUL characters stay), results read
// row by row in the binary protocol by column type.
#include <mysql.h>

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kivo_server_plugins/sql/backend.h"
#include "kivo_server_plugins/sql/params.h"
#include "platform/codec/codec.h"

namespace kivo::sql::detail {
namespace {

namespace json = boost::json;

constexpr unsigned BINARY_CHARSET = 63;
// Cells of up to 256 bytes arrive with the row itself; a longer one costs a second call in
// cell_bytes().
constexpr unsigned long INITIAL_CELL_BUFFER = 256;
// The server's statement limit should strike first; the socket limit is the backstop.
constexpr unsigned READ_TIMEOUT_MARGIN = 5;
// The client library refuses a row packet beyond this, before it reads it: the result cap,
// at least 32 MiB (statements and their parameters travel in packets too, up to the largest
// request body), plus room for the packet's own framing; at most the protocol's 1 GiB.
constexpr unsigned long MIN_PACKET_LIMIT = 32ul << 20;
constexpr unsigned long PACKET_SLACK = 1ul << 20;
constexpr unsigned long MAX_PACKET_LIMIT = 1ul << 30;
// The client's error for a packet beyond that limit, and the server's.
constexpr unsigned CR_PACKET_TOO_LARGE = 2020;
constexpr unsigned LOST_CONNECTION = 2013;
constexpr unsigned ER_PACKET_TOO_LARGE = 1153;

// check_mysql_target() looks here before ACCEPTED_OPTIONS, so these names get their own message
// instead of "unknown connection option".
constexpr std::array<std::string_view, 10> LOCAL_FILE_OPTIONS{
    "ssl_ca",      "ssl_capath",        "ssl_cert",           "ssl_key",     "ssl_crl",
    "ssl_crlpath", "read_default_file", "read_default_group", "unix_socket", "plugin_dir"};

// Names are compared exactly, case included. A name added here passes check_mysql_target(), but
// takes effect only once open_session() reads it too.
constexpr std::array<std::string_view, 11> ACCEPTED_OPTIONS{
    "charset",      "connect_timeout", "read_timeout",       "write_timeout",
    "ssl",          "ssl_mode",        "ssl_check_hostname", "ssl_verify_cert",
    "local_infile", "init_command",    "program_name"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Case does not matter: "On" and "TRUE" count as true. Any other text, the empty one included, is
// false.
bool truthy(std::string_view value) {
  std::string lowered(value);
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

std::string upper(std::string_view value) {
  std::string out(value);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// mysql_init() would otherwise initialise the library on its own, which is not thread-safe when
// two sessions open at once. call_once makes later callers wait until the first has finished.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct StatementCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};

// Decides two things for a column: the buffer rows() binds for it and the conversion cell_value()
// applies. The decimal, bit and bytes kinds share one byte buffer and part ways in cell_value().
enum class CellKind { integer, float4, float8, temporal, decimal, bit, bytes, null };

CellKind kind_of(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return CellKind::integer;
    case MYSQL_TYPE_FLOAT:
      return CellKind::float4;
    case MYSQL_TYPE_DOUBLE:
      return CellKind::float8;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return CellKind::temporal;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return CellKind::decimal;
    case MYSQL_TYPE_BIT:
      return CellKind::bit;
    case MYSQL_TYPE_NULL:
      return CellKind::null;
    default:
      // Text, blobs, JSON, enums and whatever type is not listed above are fetched as raw bytes;
      // Cell::binary then chooses between text and base64.
      return CellKind::bytes;
  }
}

// Maps the storage variants of the date and time types to the plain type that a MYSQL_TIME buffer
// is bound with. Types that are already plain pass through.
enum_field_types temporal_buffer_type(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_NEWDATE:
      return MYSQL_TYPE_DATE;
    case MYSQL_TYPE_TIME2:
      return MYSQL_TYPE_TIME;
    case MYSQL_TYPE_DATETIME2:
      return MYSQL_TYPE_DATETIME;
    case MYSQL_TYPE_TIMESTAMP2:
      return MYSQL_TYPE_TIMESTAMP;
    default:
      return type;
  }
}

// Writes a DATE as 2024-05-01, a DATETIME as 2024-05-01T08:30:00 and a TIME as 08:30:00. The
// fraction appears when it is not zero. No calendar check is made, so a zero date comes out as
// 0000-00-00.
std::string iso_8601(const MYSQL_TIME& t) {
  char buffer[64];
  std::string out;
  if (t.time_type == MYSQL_TIMESTAMP_TIME) {
    // A TIME longer than a day arrives split into days and hours: 838:59:59 comes as day 34, hour
    // 22, and 34 * 24 + 22 gives 838 again.
    const unsigned long hours = static_cast<unsigned long>(t.day) * 24 + t.hour;
    std::snprintf(buffer, sizeof buffer, "%s%02lu:%02u:%02u", t.neg ? "-" : "", hours, t.minute,
                  t.second);
    out = buffer;
  } else {
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", t.year, t.month, t.day);
    out = buffer;
    // A plain date ends here, before a time part could be added.
    if (t.time_type == MYSQL_TIMESTAMP_DATE) return out;
    std::snprintf(buffer, sizeof buffer, "T%02u:%02u:%02u", t.hour, t.minute, t.second);
    out += buffer;
  }
  if (t.second_part) {
    // second_part counts microseconds, so the zeros in front matter: 500 is written as .000500.
    std::snprintf(buffer, sizeof buffer, ".%06lu", static_cast<unsigned long>(t.second_part));
    out += buffer;
  }
  return out;
}

// Values up to 9223372036854775807 become int64, the same JSON kind signed columns give;
// 9223372036854775808 and above need uint64 to keep their value.
json::value unsigned_value(unsigned long long value) {
  if (value <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<std::int64_t>(value);
  return static_cast<std::uint64_t>(value);
}

// One bound parameter and the storage its MYSQL_BIND points into.
struct Param {
  long long integer = 0;
  double real = 0;
  signed char flag = 0;
  // The bind takes the address of these characters, so neither the string nor its Param may change
  // or move until the statement has executed.
  std::string text;
  unsigned long length = 0;
};

// One result column and the storage its MYSQL_BIND points into.
struct Cell {
  CellKind kind{};
  bool is_unsigned = false;
  // Set for columns in the binary character set. It is read for the bytes kind alone, so a decimal
  // or bit column is unaffected by it.
  bool binary = false;
  long long integer = 0;
  float real4 = 0;
  double real8 = 0;
  MYSQL_TIME time{};
  // Sized once in rows() and not resized afterwards, because the bind keeps its address for every
  // fetch.
  std::vector<char> bytes;
  // Full length of the value in the current row, even when it did not fit in `bytes`; comparing
  // the two shows cell_bytes() that it was cut.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

using Session = std::unique_ptr<MYSQL, decltype(&mysql_close)>;

// Declared ahead of its definition because MysqlConnection::cancel() opens a second session with
// it.
Session open_session(const ConnectionTarget& target, const EngineOptions& options);

class MysqlConnection final : public Connection {
 public:
  // Takes over `mysql`, which must already be connected, since the server assigns the thread id at
  // connection. The destructor closes the handle.
  MysqlConnection(MYSQL* mysql, const ConnectionTarget& target, const EngineOptions& options)
      : mysql_(mysql), thread_id_(mysql_thread_id(mysql)), target_(target), options_(options) {}
  ~MysqlConnection() override { mysql_close(mysql_); }

  // The server ends a statement at KILL QUERY from another session of the same user.
  void cancel() override {
    // A second session is needed because a connection carries one command at a time and this one
    // may be busy with the statement. Only the stored thread_id_ is used here, so mysql_ is left
    // alone. Failing to open the session throws from open_session().
    const Session killer = open_session(target_, options_);
    const std::string kill = "KILL QUERY " + std::to_string(thread_id_);
    if (mysql_real_query(killer.get(), kill.data(), kill.size()) != 0)
      throw OperationalError(clean_message(mysql_error(killer.get()), target_));
  }

  // Rewrites the named placeholders to markers, prepares, binds and executes, then either reports
  // the affected rows or hands the open result to rows(). The unique_ptrs release the metadata
  // before the statement, on errors as well.
  json::value execute(std::string_view sql, const json::object& params) override {
    const RewrittenStatement statement = rewrite_named_parameters(sql, SqlDialect::mysql);
    const std::vector<const json::value*> values = bind_values(statement, params);

    std::unique_ptr<MYSQL_STMT, StatementCloser> stmt(mysql_stmt_init(mysql_));
    if (!stmt) throw InterfaceError(clean_message(mysql_error(mysql_), target_));
    if (mysql_stmt_prepare(stmt.get(), statement.sql.data(), statement.sql.size()) != 0) {
      raise_error(stmt.get());
    }
    const unsigned long markers = mysql_stmt_param_count(stmt.get());
    // mysql_stmt_bind_param() takes no array length: it reads as many binds as the statement has
    // markers. With fewer values than markers it would run past the end of `binds`.
    if (markers != values.size()) {
      throw DatabaseError("the statement holds " + std::to_string(markers) +
                          " parameter markers but " + std::to_string(values.size()) +
                          " values are bound");
    }

    // Both vectors get their final size before any address is taken. Growing `storage` later would
    // leave the binds pointing at freed memory.
    std::vector<Param> storage(values.size());
    std::vector<MYSQL_BIND> binds(values.size());  // value-initialised: all zero
    for (std::size_t i = 0; i < values.size(); ++i) bind_param(*values[i], storage[i], binds[i]);
    if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data())) {
      raise_error(stmt.get());
    }
    if (mysql_stmt_execute(stmt.get()) != 0) raise_error(stmt.get());

    std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(stmt.get()));
    // No metadata means either a statement without a result, such as an UPDATE, or a failure; the
    // statement's error number tells them apart.
    if (!meta) {
      if (mysql_stmt_errno(stmt.get()) != 0) raise_error(stmt.get());
      // open_session() connects with CLIENT_FOUND_ROWS, so an UPDATE counts the rows it matched,
      // including those that already held the new value.
      const my_ulonglong count = mysql_stmt_affected_rows(stmt.get());
      const std::int64_t affected =
          count == static_cast<my_ulonglong>(-1) ? -1 : static_cast<std::int64_t>(count);
      return json::object{{"affected_rows", affected}};
    }
    return rows(stmt.get(), meta.get());
  }

 private:
  // Copies the value into `p` and points `b` at it. `b` must arrive zeroed, since each case sets
  // just the fields it needs.
  static void bind_param(const json::value& v, Param& p, MYSQL_BIND& b) {
    switch (v.kind()) {
      case json::kind::null:
        b.buffer_type = MYSQL_TYPE_NULL;
        return;
      case json::kind::bool_:
        p.flag = v.get_bool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &p.flag;
        return;
      case json::kind::int64:
        p.integer = v.get_int64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.integer;
        return;
      case json::kind::uint64:
        // The cast keeps the 64 bits and is_unsigned gives them back their meaning:
        // 18446744073709551615 is stored as -1 here, yet the server receives the original number.
        p.integer = static_cast<long long>(v.get_uint64());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = 1;
        b.buffer = &p.integer;
        return;
      case json::kind::double_:
        p.real = v.get_double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.real;
        return;
      case json::kind::string:
        p.text = std::string(v.get_string());
        break;
      default:
        // Arrays and objects are bound as their JSON text, which suits a JSON or a text column.
        p.text = json::serialize(v);
        break;
    }
    // The explicit length lets text with NUL characters through whole, and the pointer is taken
    // only after `text` has its final content.
    p.length = static_cast<unsigned long>(p.text.size());
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = p.text.data();
    b.buffer_length = p.length;
    b.length = &p.length;
  }

  // Binds one Cell per column, then fetches row by row into those same cells. Each row is charged
  // to the budget and converted before the next fetch overwrites it. An empty result gives an
  // empty array.
  json::value rows(MYSQL_STMT* stmt, MYSQL_RES* meta) {
    const unsigned columns = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<Cell> cells(columns);
    std::vector<MYSQL_BIND> binds(columns);  // value-initialised: all zero
    for (unsigned c = 0; c < columns; ++c) {
      Cell& cell = cells[c];
      MYSQL_BIND& b = binds[c];
      cell.kind = kind_of(fields[c].type);
      cell.is_unsigned = (fields[c].flags & UNSIGNED_FLAG) != 0;
      // JSON columns are left out because MySQL reports them with the binary character set, and
      // their text would otherwise go out as base64.
      cell.binary = fields[c].charsetnr == BINARY_CHARSET && fields[c].type != MYSQL_TYPE_JSON;
      b.is_null = &cell.is_null;
      b.error = &cell.error;
      b.length = &cell.length;
      switch (cell.kind) {
        case CellKind::integer:
          // One 64-bit buffer serves all integer widths, as the client widens the value.
          // is_unsigned must match the column, or a large BIGINT UNSIGNED would be taken for a
          // negative number.
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.is_unsigned = cell.is_unsigned;
          b.buffer = &cell.integer;
          break;
        case CellKind::float4:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &cell.real4;
          break;
        case CellKind::float8:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &cell.real8;
          break;
        case CellKind::temporal:
          b.buffer_type = temporal_buffer_type(fields[c].type);
          b.buffer = &cell.time;
          break;
        case CellKind::null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        default:
          cell.bytes.resize(INITIAL_CELL_BUFFER);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = cell.bytes.data();
          b.buffer_length = INITIAL_CELL_BUFFER;
          break;
      }
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) raise_error(stmt);

    // Unbuffered: each fetch reads one row from the server, checked against the caps.
    std::vector<std::string_view> labels;
    // The labels are views into the metadata, which execute() keeps alive until rows() returns.
    for (unsigned c = 0; c < columns; ++c)
      labels.emplace_back(fields[c].name, fields[c].name_length);
    ResultBudget budget(options_, labels);
    json::array out;
    while (true) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      // Truncation is no failure here: it reports a cell longer than its buffer, which
      // cell_bytes() fetches again in full.
      if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
        // The client reports a refused packet as a lost connection; its line's error state is
        // 1 then (2 when reading failed).
        const unsigned code = mysql_stmt_errno(stmt) ? mysql_stmt_errno(stmt) : mysql_errno(mysql_);
        // A single huge row can be refused by the client before the budget sees it. The caller
        // gets the same error as for a result over the byte cap.
        if (code == CR_PACKET_TOO_LARGE || code == ER_PACKET_TOO_LARGE ||
            (code == LOST_CONNECTION && mysql_->net.error == 1))
          throw ResultTooLargeError(ResultTooLargeError::Cap::bytes, options_.max_result_bytes);
        raise_error(stmt);
      }
      std::size_t bytes = 0;
      // Sums the lengths the server announced, so add_row() can refuse the row before a long cell
      // is allocated or copied. Nulls count as 0 here and are charged below.
      for (unsigned c = 0; c < columns; ++c) bytes += cells[c].is_null ? 0 : cells[c].length;
      json::object row;
      try {
        budget.add_row(bytes);
        for (unsigned c = 0; c < columns; ++c) {
          json::value value = cell_value(stmt, c, cells[c], binds[c]);
          const std::size_t sent = cells[c].is_null ? 0 : cells[c].length;
          // The JSON text can be longer than the bytes received. The word hello arrives as 5 bytes
          // and takes 7 with its quotes, so 2 more are charged; three binary bytes become 4 base64
          // characters plus quotes, 3 more; a null adds its 4.
          const std::size_t text = value.is_string() ? json_string_size(value.get_string())
                                   : value.is_null() ? 4
                                                     : sent;
          budget.add(text > sent ? text - sent : 0);
          // When two columns share a label, the later value replaces the earlier one: SELECT 1 AS
          // a, 2 AS a gives {"a": 2}.
          row.insert_or_assign(fields[c].name, std::move(value));
        }
      } catch (const ResultTooLargeError&) {
        // Closing the statement would read the rest of the result first.
        mariadb_cancel(mysql_);
        // Rethrown after the cancel, because unwinding closes the statement in execute(). The
        // connection cannot run another statement after this.
        throw;
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // Converts the cell of the row just fetched. Fixed-size kinds are read from their own field; the
  // others go through cell_bytes(), which may ask the client for the column again, so this must
  // run before the next fetch.
  json::value cell_value(MYSQL_STMT* stmt, unsigned column, Cell& cell, const MYSQL_BIND& bind) {
    if (cell.is_null || cell.kind == CellKind::null) return nullptr;
    switch (cell.kind) {
      case CellKind::integer:
        if (cell.is_unsigned) return unsigned_value(static_cast<unsigned long long>(cell.integer));
        return static_cast<std::int64_t>(cell.integer);
      case CellKind::float4: {
        // The float's own shortest text, so 1.1 stays 1.1 and not 1.100000023841858.
        char buffer[32];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, cell.real4);
        return float_value(std::string_view(buffer, ec == std::errc{} ? end - buffer : 0));
      }
      case CellKind::float8:
        if (std::isfinite(cell.real8)) return cell.real8;
        // JSON has no number for infinity or NaN, so these are given as text.
        return json::string(double_text(cell.real8));
      case CellKind::temporal:
        return json::string(iso_8601(cell.time));
      default:
        break;
    }
    std::string bytes = cell_bytes(stmt, column, cell, bind);
    switch (cell.kind) {
      case CellKind::decimal:
        return decimal_value(bytes);
      case CellKind::bit: {
        // BIT arrives with its highest byte first: the bytes 1 and 1 give 1 * 256 + 1 = 257. The
        // unsigned cast keeps a byte of 128 or more from spreading its sign over the higher bits.
        // BIT holds at most 64 bits, so the value fits.
        unsigned long long value = 0;
        for (const char b : bytes) value = (value << 8) | static_cast<unsigned char>(b);
        return unsigned_value(value);
      }
      default:
        if (cell.binary) return json::string(kivo::codec::base64_encode(bytes));
        return json::string(bytes);
    }
  }

  std::string cell_bytes(MYSQL_STMT* stmt, unsigned column, const Cell& cell,
                         const MYSQL_BIND& bind) {
    // A cell of exactly 256 bytes still fits; one of 257 is fetched again below.
    if (cell.length <= cell.bytes.size()) return std::string(cell.bytes.data(), cell.length);
    std::string whole(cell.length, '\0');
    // Works on a copy of the bind with its own buffer and length, so the bind used for the next
    // row keeps pointing at cell.bytes. Offset 0 fetches the value from its start, including the
    // part already received.
    MYSQL_BIND full = bind;
    unsigned long length = 0;
    full.buffer = whole.data();
    full.buffer_length = cell.length;
    full.length = &length;
    if (mysql_stmt_fetch_column(stmt, &full, column, 0) != 0) raise_error(stmt);
    return whole;
  }

  // Turns the current error into the matching exception. The text is copied before the throw,
  // since unwinding closes the statement that owns it.
  [[noreturn]] void raise_error(MYSQL_STMT* stmt) const {
    // A failure while rows are read one by one is the connection's.
    const bool own = mysql_stmt_errno(stmt) != 0;
    const unsigned code = own ? mysql_stmt_errno(stmt) : mysql_errno(mysql_);
    std::string message =
        clean_message(own ? mysql_stmt_error(stmt) : mysql_error(mysql_), target_);
    std::string state = own ? mysql_stmt_sqlstate(stmt) : mysql_sqlstate(mysql_);
    // 00000 is the SQLSTATE for success; clearing it leaves sqlstate() empty when there is no real
    // state to report.
    if (state == "00000") state.clear();
    message = "(" + std::to_string(code) + ") " + message;
    // Client-side errors (2000-2999): the server went away or the line broke.
    if (code >= 2000 && code < 3000) throw OperationalError(message, state);
    // The statement ran over max_statement_time (MariaDB) or max_execution_time (MySQL).
    if (code == 1969 || code == 3024) throw OperationalError(message, state);
    throw DatabaseError(message, state);
  }

  MYSQL* mysql_;
  const unsigned long thread_id_;  // the server's id of this session
  // Held by reference, so the target must outlive this connection; cancel() and the error messages
  // read it. The options are copied.
  const ConnectionTarget& target_;
  const EngineOptions options_;
};

// `value` is the address of the number for numeric options and the text itself for string options.
// The calls belong between mysql_init() and mysql_real_connect().
void set_option(MYSQL* mysql, mysql_option option, const void* value) {
  if (mysql_optionsv(mysql, option, value) != 0) {
    throw InterfaceError("the client library refused a connection option");
  }
}

}  // namespace

// Checks option names without connecting, and stops at the first one it rejects. local_infile
// passes when its value is not true, for example local_infile=0.
void check_mysql_target(const ConnectionTarget& target) {
  for (const auto& [key, value] : target.options) {
    if (listed(LOCAL_FILE_OPTIONS, key)) {
      throw ConfigurationError("the option '" + key +
                               "' names a local file, which is not accepted");
    }
    if (!listed(ACCEPTED_OPTIONS, key)) {
      throw ConfigurationError("unknown connection option '" + key + "' for " + target.dialect);
    }
    if (key == "local_infile" && truthy(value)) {
      throw ConfigurationError("the option 'local_infile' lets the server read local files");
    }
  }
}

namespace {

// Sets the options, connects, then prepares the session: autocommit first, then the statement time
// limit. The order is fixed, since the options shape the connection and the rest needs an open
// one. A missing port is passed as 0, the library's default port.
Session open_session(const ConnectionTarget& target, const EngineOptions& options) {
  library_init();
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) throw InterfaceError("out of memory while connecting");
  // From here on, a throw closes the handle.
  Session guard(mysql, &mysql_close);

  // A zero or negative setting becomes 1 second.
  auto connect_timeout = static_cast<unsigned>(std::max<long>(options.connect_timeout.count(), 1));
  // With the default query_timeout of 60 the socket waits 65 seconds, so the server's own limit
  // can end the statement first and leave the connection usable.
  auto read_timeout = static_cast<unsigned>(options.query_timeout.count()) + READ_TIMEOUT_MARGIN;
  auto write_timeout = read_timeout;
  bool enforce_tls = false, verify_server = false;
  std::string init_command, program_name;
  for (const auto& [key, value] : target.options) {
    if (key == "connect_timeout") {
      // A value that positive_number() does not accept leaves the setting from EngineOptions in
      // place.
      connect_timeout = static_cast<unsigned>(positive_number(value).value_or(connect_timeout));
    } else if (key == "read_timeout") {
      read_timeout = static_cast<unsigned>(positive_number(value).value_or(read_timeout));
    } else if (key == "write_timeout") {
      write_timeout = static_cast<unsigned>(positive_number(value).value_or(write_timeout));
    } else if (key == "ssl") {
      enforce_tls = truthy(value);
    } else if (key == "ssl_mode") {
      // Case does not matter: "required" turns TLS on, and "verify_ca" or "verify_identity" also
      // has the server's certificate checked.
      const std::string mode = upper(value);
      enforce_tls = mode == "REQUIRED" || mode.starts_with("VERIFY_");
      verify_server = mode.starts_with("VERIFY_");
    } else if (key == "ssl_check_hostname" || key == "ssl_verify_cert") {
      // Either option is enough, and a false value for one does not undo a true value for the
      // other.
      verify_server = verify_server || truthy(value);
    } else if (key == "init_command") {
      init_command = value;
    } else if (key == "program_name") {
      program_name = value;
    }
  }

  const unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would mean the local socket
  const unsigned no_local_files = 0;             // a server may not ask for client files
  const my_bool yes = 1;
  set_option(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  set_option(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  set_option(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  set_option(mysql, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  set_option(mysql, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  // JSON strings are UTF-8, and utf8mb4 covers all of it, including characters of four bytes.
  set_option(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The default cap of 64 MiB gives 65 MiB; a cap of 8 MiB is raised to 32 and gives 33; a cap of
  // 2 GiB is cut to 1 GiB.
  const unsigned long packet_limit =
      std::min(MAX_PACKET_LIMIT,
               std::max<unsigned long>(MIN_PACKET_LIMIT, options.max_result_bytes) + PACKET_SLACK);
  set_option(mysql, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet_limit);
  if (enforce_tls) set_option(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
  if (verify_server) set_option(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  if (!init_command.empty()) set_option(mysql, MYSQL_INIT_COMMAND, init_command.c_str());
  if (!program_name.empty()) {
    // Called directly because this option takes a name and a value, while set_option() passes a
    // single argument.
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", program_name.c_str());
  }

  // User and password are always given, so MYSQL_PWD of this server is never sent.
  if (!mysql_real_connect(mysql, target.host.c_str(), target.username.c_str(),
                          target.password.c_str(),
                          target.database.empty() ? nullptr : target.database.c_str(),
                          target.port.value_or(0), nullptr, CLIENT_FOUND_ROWS)) {
    // The error number, text and state are read from the handle while the guard still holds it
    // open.
    throw OperationalError(
        "(" + std::to_string(mysql_errno(mysql)) + ") " + clean_message(mysql_error(mysql), target),
        mysql_sqlstate(mysql));
  }
  // Each statement is committed on its own.
  if (mysql_autocommit(mysql, 1) != 0) {
    throw OperationalError(clean_message(mysql_error(mysql), target));
  }
  if (options.query_timeout.count() > 0) {
    // The two servers use different variables and units: 60 seconds is 60 for MariaDB and 60000
    // milliseconds for MySQL. Sending the wrong name would fail as an unknown variable and the
    // connection with it.
    const bool mariadb = std::strstr(mysql_get_server_info(mysql), "MariaDB") != nullptr;
    const std::string limit =
        mariadb ? "SET SESSION max_statement_time=" + std::to_string(options.query_timeout.count())
                : "SET SESSION max_execution_time=" +
                      std::to_string(options.query_timeout.count() * 1000);
    if (mysql_real_query(mysql, limit.data(), limit.size()) != 0) {
      throw OperationalError(clean_message(mysql_error(mysql), target));
    }
  }
  return guard;
}

}  // namespace

std::unique_ptr<Connection> connect_mysql(const ConnectionTarget& target,
                                          const EngineOptions& options) {
  Session session = open_session(target, options);
  // The session keeps ownership until the object exists, so a failed allocation still closes the
  // connection. release() follows at once, or both would close the same handle.
  auto connection = std::make_unique<MysqlConnection>(session.get(), target, options);
  session.release();
  return connection;
}

}  // namespace kivo::sql::detail
