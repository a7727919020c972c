#include "platform/log/logger.h"
#include "platform/codec/codec.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/request/context.h"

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
      codec::append_hex(out, u);
    } else if (length == 2) {
      const auto u = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      codec::append_hex(out, u);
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
    const kivo::request::Context* request = kivo::request::current();
    const bool marked = request != nullptr && !request->id.empty();
    const bool control = has_control(payload);
    if (!marked && !control) {
      inner_->format(msg, dest);
      return;
    }
    std::string escaped;
    if (control) {
      escape_into(payload, escaped);
      payload = escaped;
    }
    spdlog::memory_buf_t text;  // a line's length in place, longer ones on the heap
    const auto append = [&text](std::string_view part) {
      text.append(part.data(), part.data() + part.size());
    };
    if (marked) {
      append("request=");
      append(request->id);  // of safe characters only: the server checks what callers send
      append(" ");
    }
    append(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(text.data(), text.size());
    inner_->format(copy, dest);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EscapingFormatter>(inner_->clone());
  }

 private:
  std::unique_ptr<spdlog::formatter> inner_;
};

std::atomic<bool> buffering{false};

class BufferedSink;

// The live sinks. A fork takes every sink's lock first, so that no child starts with a lock that
// the writer thread, which the child lacks, held at that moment.
struct LiveSinks {
  std::mutex mutex;
  std::vector<BufferedSink*> sinks;  // guarded by mutex
};
LiveSinks& live_sinks() {
  static LiveSinks* live = new LiveSinks;  // fork handlers may run during static destruction
  return *live;
}

// Lines formatted by the logging thread, with a formatter of its own, into memory; a thread of
// the sink's own writes them to `fd`. The lock is held only to append a line.
class BufferedSink final : public spdlog::sinks::sink {
 public:
  explicit BufferedSink(int fd)
      : fd_(fd),
        formatter_(std::make_unique<spdlog::pattern_formatter>()),
        writer_([this] { write_loop(); }) {
    static const bool watched = [] {
      pthread_atfork(&lock_all, &unlock_all, &unlock_all);
      return true;
    }();
    (void)watched;
    std::lock_guard lock(live_sinks().mutex);
    live_sinks().sinks.push_back(this);
  }
  ~BufferedSink() override {
    {
      std::lock_guard lock(live_sinks().mutex);
      std::erase(live_sinks().sinks, this);
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (forked())
      writer_.detach();  // the parent's thread, not in this process
    else
      writer_.join();
    write_all(pending_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    local_formatter().format(msg, line);
    std::lock_guard lock(mutex_);
    pending_.append(line.data(), line.size());
    // Past the bound the logging thread writes: memory stays bounded when the file is slow. A
    // child after fork() has no writer thread: it writes each line.
    if (!buffering.load(std::memory_order_relaxed) || msg.level >= spdlog::level::err ||
        pending_.size() >= MAX_PENDING_BYTES || forked()) {
      write_all(pending_);
      pending_.clear();
    } else if (pending_.size() >= WAKE_BYTES) {
      wake_.notify_one();
    }
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    write_all(pending_);
    pending_.clear();
  }
  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
    ++formatter_version_;
  }

 private:
  static constexpr std::size_t WAKE_BYTES = 64 * 1024;
  static constexpr std::size_t MAX_PENDING_BYTES = 8 << 20;
  static constexpr std::chrono::milliseconds WRITE_EVERY{50};

  // The calling thread's copy of the formatter (formatters keep state between lines).
  spdlog::formatter& local_formatter() {
    struct Local {
      const BufferedSink* sink = nullptr;
      unsigned version = 0;
      std::unique_ptr<spdlog::formatter> formatter;
    };
    thread_local Local local;
    if (local.sink != this || local.version != formatter_version_.load() || !local.formatter) {
      std::lock_guard lock(mutex_);
      local.sink = this;
      local.version = formatter_version_.load();
      local.formatter = formatter_->clone();
    }
    return *local.formatter;
  }

  bool forked() const { return kivo::fiber::fork_generation() != fork_; }

  static void lock_all() {
    live_sinks().mutex.lock();
    for (BufferedSink* sink : live_sinks().sinks) sink->mutex_.lock();
  }
  // In the parent and in the child alike: the forking thread holds the locks in both.
  static void unlock_all() {
    for (BufferedSink* sink : live_sinks().sinks) sink->mutex_.unlock();
    live_sinks().mutex.unlock();
  }

  void write_loop() {
    std::string batch;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, WRITE_EVERY);
      if (pending_.empty()) continue;
      batch.swap(pending_);
      lock.unlock();
      write_all(batch);
      batch.clear();
      lock.lock();
    }
  }

  void write_all(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report it
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const int fd_;
  const unsigned fork_ = kivo::fiber::fork_generation();
  std::mutex mutex_;  // guards what follows, up to the writer
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<unsigned> formatter_version_{0};
  std::string pending_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread writer_;
};

}  // namespace

void buffer_lines(bool on) {
  buffering = on;
  if (!on) spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

std::shared_ptr<spdlog::sinks::sink> stderr_sink() {
  if (::isatty(STDERR_FILENO)) return std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  return std::make_shared<BufferedSink>(STDERR_FILENO);
}

std::unique_ptr<spdlog::formatter> escaping_formatter(const std::string& pattern) {
  return std::make_unique<EscapingFormatter>(std::make_unique<spdlog::pattern_formatter>(pattern));
}

}  // namespace kivo::log
