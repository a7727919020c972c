/*
 * Rewrites named placeholders into a database's own markers and pairs those markers with the
 * caller's values. A scanner walks the statement once, copies quoted runs and comments unchanged,
 * and records names as it emits markers. The resulting name list joins the two steps: binding
 * looks the names up in that order, so its values line up with the markers. The bound values are
 * pointers into the caller's parameter object, which must stay alive and unchanged while they are
 * used.
 */
#include "kivo_server_plugins/sql/params.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <cmath>
#include <stdexcept>

#include "kivo_server_plugins/sql/engine.h"

namespace kivo::sql {
namespace {

// Bytes from 0x80 up count as word characters, so UTF-8 letters can be part of a name.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_start(char c) { return is_word(c) && !(c >= '0' && c <= '9'); }

// No infinity or NaN anywhere in the value.
bool all_finite(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(value.get_double());
    case boost::json::kind::array:
      return std::all_of(value.get_array().begin(), value.get_array().end(),
                         [](const boost::json::value& v) { return all_finite(v); });
    case boost::json::kind::object:
      return std::all_of(value.get_object().begin(), value.get_object().end(),
                         [](const auto& member) { return all_finite(member.value()); });
    default:
      return true;
  }
}

// i_ is the next unread byte and out_ the text written so far. run() moves out_ away at the end,
// so a Scanner serves one statement.
class Scanner {
 public:
  Scanner(std::string_view sql, SqlDialect dialect) : sql_(sql), dialect_(dialect) {}

  RewrittenStatement run() {
    while (i_ < sql_.size()) {
      const char c = sql_[i_];
      const char next = i_ + 1 < sql_.size() ? sql_[i_ + 1] : '\0';
      if (c == '\'') {
        quoted('\'', backslash_escapes_for_single_quote());
      } else if (c == '"') {
        quoted('"', dialect_ == SqlDialect::mysql);
      } else if (c == '`' && dialect_ == SqlDialect::mysql) {
        quoted('`', false);
      } else if (c == '$' && dialect_ == SqlDialect::postgresql && dollar_quoted()) {
        // consumed
      } else if (c == '-' && next == '-' && line_comment_dashes()) {
        line_comment();
      } else if (c == '#' && dialect_ == SqlDialect::mysql) {
        line_comment();
      } else if (c == '/' && next == '*') {
        block_comment();
      } else if (c == ':' && next == ':') {
        // Both colons go at once: read singly, the second one in "a::text" would pass for the
        // placeholder ":text".
        copy(2);
      } else if (c == '\\' && next == ':') {
        out_.sql += ':';
        i_ += 2;
      } else if (c == ':' && is_name_start(next) && (i_ == 0 || !is_word(sql_[i_ - 1]))) {
        // The test of the preceding byte keeps the slice "x[lo:hi]" as it is, since its colon
        // follows a word character.
        placeholder();
      } else {
        copy(1);
      }
    }
    return std::move(out_);
  }

 private:
  void copy(std::size_t n) {
    n = std::min(n, sql_.size() - i_);
    out_.sql.append(sql_.substr(i_, n));
    i_ += n;
  }

  // E'...' (PostgreSQL) and every '...' (MySQL) take backslash escapes.
  bool backslash_escapes_for_single_quote() const {
    if (dialect_ == SqlDialect::mysql) return true;
    if (i_ == 0) return false;
    // i_ must still be on the opening quote here. In "typE'x'" the E ends a longer word, so it
    // switches no escapes on.
    const char prefix = sql_[i_ - 1];
    return (prefix == 'E' || prefix == 'e') && (i_ < 2 || !is_word(sql_[i_ - 2]));
  }

  // A quoted run ends at an unescaped, undoubled closing quote (or the end).
  void quoted(char quote, bool backslash) {
    const std::size_t start = i_++;
    while (i_ < sql_.size()) {
      const char c = sql_[i_];
      if (backslash && c == '\\') {
        // Steps over the escaped byte too, so an escaped quote does not close the run. A backslash
        // at the very end leaves i_ one past the text, which the clamp after the loop corrects.
        i_ += 2;
      } else if (c == quote) {
        if (i_ + 1 < sql_.size() && sql_[i_ + 1] == quote) {
          i_ += 2;
        } else {
          ++i_;
          break;
        }
      } else {
        ++i_;
      }
    }
    i_ = std::min(i_, sql_.size());
    out_.sql.append(sql_.substr(start, i_ - start));
  }

  // $tag$ ... $tag$; "$1" and identifiers holding "$" are not quotes.
  bool dollar_quoted() {
    if (i_ > 0 && is_word(sql_[i_ - 1])) return false;
    std::size_t j = i_ + 1;
    if (j < sql_.size() && is_name_start(sql_[j])) {
      while (j < sql_.size() && is_word(sql_[j])) ++j;
    }
    if (j >= sql_.size() || sql_[j] != '$') return false;
    const std::string_view tag = sql_.substr(i_, j - i_ + 1);
    // In "$q$ :a $q$" the tag is "$q$", the search starts at 3 and finds 7, and the run ends at
    // 10. Without a closing tag the rest of the statement is copied.
    const auto close = sql_.find(tag, j + 1);
    const std::size_t end = close == std::string_view::npos ? sql_.size() : close + tag.size();
    out_.sql.append(sql_.substr(i_, end - i_));
    i_ = end;
    return true;
  }

  // MySQL needs a blank or control character after "--".
  bool line_comment_dashes() const {
    if (dialect_ != SqlDialect::mysql) return true;
    if (i_ + 2 >= sql_.size()) return true;
    return static_cast<unsigned char>(sql_[i_ + 2]) <= ' ';
  }

  void line_comment() {
    const auto end = sql_.find('\n', i_);
    copy(end == std::string_view::npos ? sql_.size() - i_ : end - i_);
  }

  // PostgreSQL block comments nest, MySQL's do not.
  void block_comment() {
    const std::size_t start = i_;
    int depth = 0;
    while (i_ < sql_.size()) {
      if (sql_.compare(i_, 2, "/*") == 0 && (depth == 0 || dialect_ == SqlDialect::postgresql)) {
        ++depth;
        i_ += 2;
      } else if (sql_.compare(i_, 2, "*/") == 0) {
        i_ += 2;
        if (--depth == 0) break;
      } else {
        ++i_;
      }
    }
    i_ = std::min(i_, sql_.size());
    out_.sql.append(sql_.substr(start, i_ - start));
  }

  void placeholder() {
    std::size_t j = i_ + 1;
    while (j < sql_.size() && is_word(sql_[j])) ++j;
    std::string name(sql_.substr(i_ + 1, j - i_ - 1));
    i_ = j;
    if (dialect_ == SqlDialect::mysql) {
      out_.sql += '?';
      out_.parameter_names.push_back(std::move(name));
      return;
    }
    // ":a + :b + :a" becomes "$1 + $2 + $1" with names a, b here, but "? + ? + ?" with names a, b,
    // a for MySQL.
    auto& names = out_.parameter_names;
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) found = names.insert(names.end(), std::move(name));
    out_.sql += '$';
    out_.sql += std::to_string(found - names.begin() + 1);
  }

  std::string_view sql_;
  SqlDialect dialect_;
  std::size_t i_ = 0;
  RewrittenStatement out_;
};

}  // namespace

RewrittenStatement rewrite_named_parameters(std::string_view sql, SqlDialect dialect) {
  return Scanner(sql, dialect).run();
}

std::vector<const boost::json::value*> bind_values(const RewrittenStatement& statement,
                                                   const boost::json::object& params) {
  std::vector<const boost::json::value*> values;
  values.reserve(statement.parameter_names.size());
  for (const auto& name : statement.parameter_names) {
    const auto* value = params.if_contains(name);
    // A parameter that is present with a JSON null passes this test and is bound; names in params
    // that the statement does not use are ignored.
    if (!value) {
      throw std::invalid_argument("A value is required for bind parameter '" + name + "'");
    }
    if (!all_finite(*value)) {
      throw RefusedError("the value for bind parameter '" + name +
                         "' holds a number that is not finite, which cannot be bound unchanged");
    }
    values.push_back(value);
  }
  return values;
}

}  // namespace kivo::sql
