#pragma once
// Pieces of the benchmarks that drive `kivo serve` over loopback: a server process of their
// own, `kivo admin`, and a closed-loop load of CONNECTIONS threads measured after a warm-up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::bench {

inline constexpr int CONNECTIONS = 32;
inline constexpr std::chrono::seconds WARM_UP{2};

inline std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The last line `command` prints; std::runtime_error when it fails.
inline std::string run(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
}

// `kivo serve` on a free port with its own data folder.
class KivoServer {
 public:
  KivoServer(const std::string& bin, const std::filesystem::path& dir) : bin_(bin), dir_(dir) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      if (::chdir(dir.c_str()) != 0) std::_Exit(127);
      ::execl(bin.c_str(), bin.c_str(), "serve", "--port", "0", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    static constexpr std::string_view LISTENING = "listening on http://";
    std::string log;
    char buffer[4096];
    std::size_t at = std::string::npos, end = std::string::npos;
    while (at == std::string::npos || end == std::string::npos) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("kivo serve did not start:\n" + log);
      log.append(buffer, static_cast<std::size_t>(n));
      at = log.find(LISTENING);
      if (at != std::string::npos) end = log.find_first_of(" \r\n", at + LISTENING.size());
    }
    url_ = log.substr(at + 13, end - at - 13);
    // Keep draining the server's output so it never blocks on a full pipe.
    drain_ = std::thread([fd = fds[0]] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    });
  }
  ~KivoServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    drain_.join();
  }
  KivoServer(const KivoServer&) = delete;
  KivoServer& operator=(const KivoServer&) = delete;

  const std::string& url() const { return url_; }
  std::string admin(const std::string& args) const {
    return run("cd '" + dir_.string() + "' && '" + bin_ + "' admin " + args + " 2>>admin.log");
  }

 private:
  std::string bin_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string url_;
  std::thread drain_;
};

struct LoadResult {
  double per_second = 0;
  double mean_ms = 0, p50_ms = 0, p99_ms = 0;
  long errors = 0;  // calls that answered false
};

// Runs a call on CONNECTIONS threads for `length` after WARM_UP; each thread's call (true when
// it succeeded) gets its own state from `make`.
inline LoadResult load(std::chrono::seconds length,
                       const std::function<std::function<bool()>()>& make) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> samples(CONNECTIONS);
  std::vector<std::thread> threads;
  for (int t = 0; t < CONNECTIONS; ++t) {
    threads.emplace_back([&, t] {
      const auto call = make();
      while (!stop) {
        const auto start = Clock::now();
        const bool ok = call();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (measuring) {
          samples[t].push_back(ms);
          if (!ok) ++errors;
        }
      }
    });
  }
  std::this_thread::sleep_for(WARM_UP);
  measuring = true;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(length);
  measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  stop = true;
  for (auto& thread : threads) thread.join();

  std::vector<double> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.errors = errors;
  if (all.empty()) return r;
  double sum = 0;
  for (const double v : all) sum += v;
  r.per_second = static_cast<double>(all.size()) / seconds;
  r.mean_ms = sum / static_cast<double>(all.size());
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace kivo::bench
