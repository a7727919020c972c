#include "platform/log/logger.h"

#include <cstddef>
#include <mutex>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "platform/fiber/fiber.h"

namespace kivo::log {

std::shared_ptr<spdlog::logger> named(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

namespace {

// Bytes of the control character that `s` starts with: C0 and DEL (one byte), or in UTF-8 the
// C1 controls (NEL among them) and the line and paragraph separators U+2028 and U+2029, which
// line-splitting readers take as line ends. 0 for anything else.
std::size_t control_at(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (byte(0) < 0x20 || byte(0) == 0x7f) return 1;
  if (s.size() >= 2 && byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return 2;
  if (s.size() >= 3 && byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9))
    return 3;
  return 0;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (control_at(text.substr(i)) != 0) return true;
  return false;
}

void escape_into(std::string_view text, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = control_at(text.substr(i));
    const char c = text[i];
    if (length == 0) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (length == 1) {
      const auto u = static_cast<unsigned char>(c);
      out += "\\x";
      out += HEX[u >> 4];
      out += HEX[u & 0xf];
    } else if (length == 2) {
      const auto u = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 0xf];
    } else {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    }
    i += length == 0 ? 1 : length;
  }
}

class EscapingFormatter final : public spdlog::formatter {
 public:
  explicit EscapingFormatter(std::unique_ptr<spdlog::formatter> inner) : inner_(std::move(inner)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    const RequestContext* request = current_request();
    const bool marked = request != nullptr && !request->id.empty();
    if (!marked && !has_control(payload)) {
      inner_->format(msg, dest);
      return;
    }
    std::string text;
    if (marked) {
      text.reserve(payload.size() + request->id.size() + 16);
      text += "request=";
      text += request->id;  // of safe characters only: the server checks what callers send
      text += ' ';
    }
    escape_into(payload, text);
    spdlog::details::log_msg copy = msg;
    copy.payload = text;
    inner_->format(copy, dest);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EscapingFormatter>(inner_->clone());
  }

 private:
  std::unique_ptr<spdlog::formatter> inner_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> escaping_formatter(const std::string& pattern) {
  return std::make_unique<EscapingFormatter>(std::make_unique<spdlog::pattern_formatter>(pattern));
}

RequestContext* current_request() noexcept {
  return static_cast<RequestContext*>(kivo::fiber::local_slot(REQUEST_CONTEXT_SLOT));
}

RequestScope::RequestScope(RequestContext* context) noexcept : previous_(current_request()) {
  kivo::fiber::local_slot(REQUEST_CONTEXT_SLOT) = context;
}

RequestScope::~RequestScope() { kivo::fiber::local_slot(REQUEST_CONTEXT_SLOT) = previous_; }

void note_client(std::string_view client_id) {
  if (RequestContext* request = current_request()) request->client_id = client_id;
}

}  // namespace kivo::log
