#pragma once
// A PostgreSQL server of one test's own, in a fresh cluster on a free loopback port, to stop and
// start again mid-test (an outage) without touching the shared test services. As root it runs as
// the postgres user, which PostgreSQL asks for.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/descriptors.h"

namespace kivo::test_support {

class PrivatePostgres {
 public:
  PrivatePostgres() : bin_(*bin_dir()) {
    std::uint16_t port = 0;
    ::close(bind_loopback(port, 0));
    port_ = port;
    char pattern[] = "/tmp/kivo-pg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder");
    dir_ = pattern;
    if (::geteuid() == 0) run("chown postgres " + dir_);
    as_owner(bin_ + "/initdb -D " + dir_ + "/data -U kivo -A trust --no-sync >" + dir_ +
             "/initdb.log 2>&1");
    start();
  }
  ~PrivatePostgres() {
    as_owner(bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate stop >/dev/null 2>&1", false);
    std::filesystem::remove_all(dir_);
  }
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // The newest installed server's programs, if any.
  static std::optional<std::string> bin_dir() {
    std::optional<std::string> newest;
    int newest_version = -1;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      const std::string name = entry.path().filename().string();
      const int version = std::atoi(name.c_str());
      if (version > newest_version && ::access((entry.path() / "bin/initdb").c_str(), X_OK) == 0) {
        newest_version = version;
        newest = (entry.path() / "bin").string();
      }
    }
    return newest;
  }

  std::string url() const {
    return "postgresql://kivo@127.0.0.1:" + std::to_string(port_) + "/postgres";
  }

  // Starts the server (again) with the same options; returns once it takes connections.
  void start() {
    as_owner(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -w -o \"-c " +
             "listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_ +
             " -c fsync=off\" start >/dev/null");
  }
  // Stops it as an operator does (its sessions are told and closed); returns once it is down.
  void stop() { as_owner(bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w stop >/dev/null"); }

 private:
  static void run(const std::string& command, bool must = true) {
    if (std::system(command.c_str()) != 0 && must) throw std::runtime_error("failed: " + command);
  }
  void as_owner(const std::string& command, bool must = true) const {
    run(::geteuid() == 0 ? "su postgres -s /bin/sh -c '" + command + "'" : command, must);
  }

  std::string bin_;
  int port_ = 0;
  std::string dir_;
};

}  // namespace kivo::test_support
