// How the client reaches a peer: the name's addresses, the connection to the first to answer,
// and the TLS session resumed on the next connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <boost/asio/ip/address.hpp>

#include "platform/fiber/cancel.h"
#include "platform/http_client/client.h"
#include "platform/http_client/dial.h"
#include "platform/http_client/resolver.h"
#include "platform/kivo_core/config.h"
#include "platform/request/context.h"
#include "tests/platform/http_client/calls.h"
#include "tests/platform/http_client/certificates.h"
#include "tests/platform/http_client/fake_server.h"
#include "tests/support/fiber_loop.h"
#include "tests/support/fiber_thread.h"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using testing::failure_kind;
using testing::FakeServer;
using testing::make;
using Clock = std::chrono::steady_clock;

// Names are looked up with `lookup` while it lives.
struct LookupScope {
  explicit LookupScope(detail::AddressLookup lookup) {
    detail::set_lookup_for_testing(std::move(lookup));
  }
  ~LookupScope() { detail::set_lookup_for_testing({}); }
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;
};

std::size_t threads_of_process() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// A listening socket on `ip`:`port` that takes no connection: its backlog is full, so a SYN
// to it goes unanswered.
class SilentPeer {
 public:
  SilentPeer(const char* ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~SilentPeer() {
    ::close(filler_);
    ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

 private:
  int fd_ = -1;
  int filler_ = -1;
};

TEST(HttpClientConnect, AddressesAreTriedWithTheFamiliesInTurn) {
  const auto at = [](std::initializer_list<const char*> ips) {
    std::vector<boost::asio::ip::tcp::endpoint> list;
    for (const char* ip : ips) list.emplace_back(make_address(ip), 443);
    return list;
  };
  const struct {
    std::vector<boost::asio::ip::tcp::endpoint> given, tried;
  } cases[] = {
      {at({"2001:db8::1", "2001:db8::2", "192.0.2.1"}),
       at({"2001:db8::1", "192.0.2.1", "2001:db8::2"})},
      {at({"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}),
       at({"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"})},
      {at({"192.0.2.1", "192.0.2.2"}), at({"192.0.2.1", "192.0.2.2"})},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::interleaved(c.given), c.tried);
}

// The first address takes no connection: the second, tried beside it after a moment, carries
// the call long before the connect time-out.
TEST(HttpClientConnect, ASilentFirstAddressIsPassedOver) {
  FakeServer server;
  SilentPeer silent("127.0.0.2", server.port());
  LookupScope lookup([](const std::string&) {
    return std::vector{make_address("127.0.0.2"), make_address("127.0.0.1")};
  });
  Client client;
  Request r = make("GET", "http://two.test:" + std::to_string(server.port()) + "/");
  r.connect_timeout = 10s;
  const auto started = Clock::now();
  EXPECT_EQ(client.send(r).status, 200);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(server.connections(), 1);
}

// Every address tried is held to the policy, the later ones too.
TEST(HttpClientConnect, EveryAddressIsCheckedAgainstThePolicy) {
  FakeServer server;
  LookupScope lookup([](const std::string&) {
    return std::vector{make_address("::1"), make_address("127.0.0.1")};
  });
  Client client;
  Request r = make("GET", "http://two.test:" + std::to_string(server.port()) + "/");
  r.address_policy = AddressPolicy::refuse_private;
  EXPECT_EQ(failure_kind(client, r), HttpError::Kind::refused_address);
  EXPECT_EQ(server.connections(), 0);
}

// An answer is used again for a while, a name without addresses too, and calls for a name
// being looked up share its lookup.
TEST(HttpClientLookups, AnswersAreKeptAndSharedByConcurrentCalls) {
  FakeServer server;
  auto asked = std::make_shared<std::map<std::string, int>>();
  auto mutex = std::make_shared<std::mutex>();
  LookupScope lookup([asked, mutex](const std::string& host) {
    std::this_thread::sleep_for(100ms);  // the concurrent calls come meanwhile
    std::lock_guard lock(*mutex);
    ++(*asked)[host];
    return host == "none.test" ? std::vector<boost::asio::ip::address>{}
                               : std::vector{make_address("127.0.0.1")};
  });
  Client client;
  const std::string port = std::to_string(server.port());
  kivo::test_support::FiberLoop thread;
  thread.run(8, [&](int) {
    EXPECT_EQ(client.send(make("GET", "http://kept.test:" + port + "/")).status, 200);
  });
  EXPECT_EQ(client.send(make("GET", "http://kept.test:" + port + "/")).status, 200);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(failure_kind(client, make("GET", "http://none.test:" + port + "/")),
              HttpError::Kind::connect);
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*asked, (std::map<std::string, int>{{"kept.test", 1}, {"none.test", 1}}));
}

// Lookups that never end take no more threads than the pool's, hold no call past its connect
// deadline, and a call whose caller leaves returns at once.
TEST(HttpClientLookups, ASlowResolverHoldsNoCallAndGrowsNoThreads) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  LookupScope lookup([gate](const std::string&) {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    return std::vector<boost::asio::ip::address>{};
  });
  const std::size_t before = threads_of_process();
  Client client;
  kivo::test_support::FiberLoop thread;
  constexpr int CALLS = 24;
  std::vector<std::string> failures(CALLS);
  thread.run(CALLS, [&](int i) {
    Request r = make("GET", "http://slow-" + std::to_string(i) + ".test/");
    r.connect_timeout = 1s;
    try {
      client.send(r);
    } catch (const HttpError& e) {
      failures[i] = std::string(to_string(e.kind())) + ": " + e.what();
    }
  });
  for (const std::string& f : failures)
    EXPECT_EQ(f.substr(0, 29), "timeout: Connection timed out") << f;
  EXPECT_LE(threads_of_process(), before + detail::LOOKUP_THREADS);

  kivo::fiber::CancelFlag flag;
  std::atomic<bool> returned{false};
  std::thread caller_leaves = kivo::test_support::fiber_thread([&] {
    std::this_thread::sleep_for(300ms);  // the call waits for its lookup by now
    flag.cancel();
  });
  HttpError::Kind cancelled = HttpError::Kind::other;
  const auto started = Clock::now();
  thread.run(1, [&](int) {
    Request r = make("GET", "http://slow-left.test/");
    r.connect_timeout = 30s;
    r.timeout = 30s;
    kivo::request::CancelScope scope(&flag);
    cancelled = failure_kind(client, r);
  });
  returned = true;
  caller_leaves.join();
  EXPECT_EQ(cancelled, HttpError::Kind::cancelled);
  EXPECT_LT(Clock::now() - started, 15s);

  std::lock_guard lock(gate->mutex);
  gate->open = true;
  gate->opened.notify_all();
}

// A TLS server on 127.0.0.1 that answers one request per connection and closes it; records
// whether each connection was offered a session and resumed it.
class TlsPeer {
 public:
  struct Seen {
    bool offered = false;
    bool resumed = false;
    bool operator==(const Seen&) const = default;
  };

  explicit TlsPeer(SSL_CTX* tls) : tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsPeer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // The offer a client makes in its hello: a pre-shared key (TLS 1.3) or a ticket (TLS 1.2).
  static int on_hello(SSL* ssl, int*, void*) {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    const bool psk = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &length) == 1;
    const bool ticket =
        SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &length) == 1 &&
        length > 0;
    offered_now = psk || ticket;
    // A TLS 1.3 server that sends one ticket after a full handshake and none after a resumed
    // one: the connections after the first resume only if its ticket is offered again.
    if (psk) SSL_set_num_tickets(ssl, 0);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

 private:
  static inline thread_local bool offered_now = false;

  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) continue;
      const timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      offered_now = false;
      if (SSL_accept(ssl) == 1) {
        {
          // Before the answer: the call that reads it finds this connection seen.
          std::lock_guard lock(mutex_);
          seen_.push_back({offered_now, SSL_session_reused(ssl) == 1});
        }
        std::string in;
        char buffer[4096];
        int n = 0;
        while (in.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
          in.append(buffer, static_cast<std::size_t>(n));
        static constexpr std::string_view ANSWER =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, ANSWER.data(), static_cast<int>(ANSWER.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* tls_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;  // per connection, in turn
  std::thread thread_;
};

// A throwaway authority in a file, and a server context (of TLS `version` at most) whose
// certificate for localhost and 127.0.0.1 it signed.
struct Authority {
  explicit Authority(int version)
      : ca_key(EVP_EC_gen("P-256")),
        server_key(EVP_EC_gen("P-256")),
        ca(testing::certificate(ca_key, "Session CA", nullptr, nullptr, nullptr)),
        cert(testing::certificate(server_key, "localhost", ca, ca_key,
                                  "DNS:localhost,IP:127.0.0.1")),
        file(std::filesystem::temp_directory_path() /
             ("kivo-session-ca-" + std::to_string(::getpid()) + "-" + std::to_string(version) +
              ".pem")),
        server(SSL_CTX_new(TLS_server_method())) {
    { std::ofstream(file) << testing::pem(ca); }
    SSL_CTX_use_certificate(server, cert);
    SSL_CTX_use_PrivateKey(server, server_key);
    SSL_CTX_set_max_proto_version(server, version);
    SSL_CTX_set_client_hello_cb(server, TlsPeer::on_hello, nullptr);
  }
  ~Authority() {
    std::filesystem::remove(file);
    SSL_CTX_free(server);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
  }
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  EVP_PKEY* ca_key;
  EVP_PKEY* server_key;
  X509* ca;
  X509* cert;
  std::filesystem::path file;
  SSL_CTX* server;
};

// Against servers that close each connection after one answer, the next connections to the
// same scheme, host and port resume the session, also from another client, also when the
// server sends no new ticket; a session is not offered to another port or host name.
TEST(HttpClientTls, SessionsAreResumedWithTheirOwnPeerOnly) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Authority authority(version);
    SSL_CTX_set_num_tickets(authority.server, 1);
    ::setenv("SSL_CERT_FILE", authority.file.c_str(), 1);
    {
      // Both servers would take each other's sessions: they share their ticket keys.
      TlsPeer a(authority.server);
      TlsPeer b(authority.server);
      const std::string at_a = "https://localhost:" + std::to_string(a.port()) + "/";
      Client first;
      Client second;
      const struct {
        Client& client;
        std::string url;
      } calls[] = {
          {first, at_a},
          {first, at_a},
          {second, at_a},  // each callback attempt is a client of its own
          {first, "https://localhost:" + std::to_string(b.port()) + "/"},
          {first, "https://127.0.0.1:" + std::to_string(a.port()) + "/"},
      };
      for (const auto& call : calls) EXPECT_EQ(call.client.send(make("GET", call.url)).body, "ok");
      using Seen = TlsPeer::Seen;
      EXPECT_EQ(a.seen(),
                (std::vector<Seen>{{false, false}, {true, true}, {true, true}, {false, false}}));
      EXPECT_EQ(b.seen(), (std::vector<Seen>{{false, false}}));
    }
    ::unsetenv("SSL_CERT_FILE");
  }
}

// The trust store is a setting like the others: a value the environment does not hold (a line
// of .env) is the one https calls are verified against, and unset again, the system's is.
TEST(HttpClientTls, TheTrustStoreIsReadAsASetting) {
  Authority authority(TLS1_3_VERSION);
  TlsPeer peer(authority.server);
  const std::string url = "https://localhost:" + std::to_string(peer.port()) + "/";
  const auto settings = kivo_core::process_settings();
  // Not in the environment, where OpenSSL's own lookup would find it (a machine may set it).
  const char* outer = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> kept = outer ? std::optional<std::string>(outer) : std::nullopt;
  ::unsetenv("SSL_CERT_FILE");
  settings->set("SSL_CERT_FILE", authority.file.string());
  Client client;
  EXPECT_EQ(client.send(make("GET", url)).body, "ok");
  settings->set("SSL_CERT_FILE", "");  // unset
  EXPECT_EQ(failure_kind(client, make("GET", url)), HttpError::Kind::tls);
  if (kept) ::setenv("SSL_CERT_FILE", kept->c_str(), 1);
}

}  // namespace
}  // namespace kivo::http
