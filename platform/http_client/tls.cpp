#include "platform/http_client/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>

#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/log/logger.h"

namespace kivo::http::detail {

namespace ssl = boost::asio::ssl;

namespace {

// The sessions of each peer, the most recently used peer first; under the state's mutex.
class Sessions {
 public:
  Sessions() = default;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // A session to offer to `peer` (a reference for the caller), or null. Expired ones go; the
  // newest stays and the caller has a copy (a connection that closes without a TLS shutdown
  // marks its session unusable). A TLS 1.3 ticket is offered again, as to a peer that many
  // connections reach at once: the calls are this server's alike, so nothing is told apart that
  // single use would hide, and a burst of new connections after an idle spell resumes.
  SSL_SESSION* take(const std::string& peer) {
    const auto it = index_.find(peer);
    if (it == index_.end()) return nullptr;
    auto& kept = it->second->sessions;
    const long now = static_cast<long>(std::time(nullptr));
    SSL_SESSION* found = nullptr;
    while (found == nullptr && !kept.empty()) {
      SSL_SESSION* s = kept.back();
      kept.pop_back();
      --total_;
      if (SSL_SESSION_is_resumable(s) == 0 ||
          now >= SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s)) {
        SSL_SESSION_free(s);
        continue;
      }
      kept.push_back(s);
      ++total_;
      found = SSL_SESSION_dup(s);
      if (found == nullptr) break;
    }
    if (kept.empty()) {
      forget(it);
    } else {
      lru_.splice(lru_.begin(), lru_, it->second);
    }
    return found;
  }

  // Keeps `s` (our reference) as `peer`'s latest.
  void put(const std::string& peer, SSL_SESSION* s) {
    auto it = index_.find(peer);
    if (it == index_.end()) {
      lru_.push_front(Peer{peer, {}});
      it = index_.emplace(peer, lru_.begin()).first;
    } else {
      lru_.splice(lru_.begin(), lru_, it->second);
    }
    auto& kept = it->second->sessions;
    kept.push_back(s);
    ++total_;
    if (kept.size() > SESSIONS_PER_PEER) {
      SSL_SESSION_free(kept.front());
      kept.erase(kept.begin());
      --total_;
    }
    while (lru_.size() > MAX_SESSION_PEERS || total_ > MAX_SESSIONS)
      forget(index_.find(lru_.back().name));
  }

  // None of `peer`'s sessions is offered again.
  void drop(const std::string& peer) {
    if (const auto it = index_.find(peer); it != index_.end()) forget(it);
  }

 private:
  struct Peer {
    std::string name;
    std::vector<SSL_SESSION*> sessions;  // oldest first
  };
  using Index = std::unordered_map<std::string, std::list<Peer>::iterator>;

  void forget(Index::iterator it) {
    for (SSL_SESSION* s : it->second->sessions) SSL_SESSION_free(s);
    total_ -= it->second->sessions.size();
    lru_.erase(it->second);
    index_.erase(it);
  }

  std::list<Peer> lru_;
  Index index_;
  std::size_t total_ = 0;  // sessions kept over all peers
};

struct Context {
  ssl::context tls{ssl::context::tls_client};
  Sessions sessions;
};

// Never destroyed: connections of I/O threads may still use a context while the process exits.
// A fork keeps the mutex usable in the child (it is held across the fork).
struct State {
  State() {
    pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                   [] { state().mutex.unlock(); });
  }
  static State& state() {
    static State* s = new State;
    return *s;
  }

  std::mutex mutex;                          // guards contexts and every context's sessions
  std::map<std::string, Context*> contexts;  // by trust store variables
  int peer_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                        [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
                                          delete static_cast<std::string*>(p);
                                        });
  int sessions_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
};

// The sessions of `ssl`'s context, and the peer it goes to; null when it keeps none.
Sessions* sessions_of(SSL* ssl, const std::string*& peer) {
  State& s = State::state();
  peer = static_cast<const std::string*>(SSL_get_ex_data(ssl, s.peer_index));
  auto* sessions =
      static_cast<Sessions*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), s.sessions_index));
  return peer != nullptr ? sessions : nullptr;
}

// A session the peer sent (after a TLS 1.3 handshake, possibly several). A copy is kept: the
// connection's own is marked unusable when it closes without a TLS shutdown.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  const std::string* peer = nullptr;
  Sessions* sessions = sessions_of(ssl, peer);
  if (sessions == nullptr || SSL_SESSION_is_resumable(session) == 0) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  std::lock_guard lock(State::state().mutex);
  sessions->put(*peer, copy);
  return 0;
}

// The trust store as OpenSSL's default paths make it, from the settings' file and folder (or
// the system's where unset), missing ones passed over as OpenSSL passes them. A file or folder
// a setting names that gives nothing is logged: the https calls it was for would fail as TLS.
void trust(SSL_CTX* native, const std::string& file, const std::string& dir) {
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  const bool file_read =
      X509_LOOKUP_load_file(X509_STORE_add_lookup(store, X509_LOOKUP_file()),
                            file.empty() ? X509_get_default_cert_file() : file.c_str(),
                            X509_FILETYPE_PEM) == 1;
  X509_LOOKUP_add_dir(X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()),
                      dir.empty() ? X509_get_default_cert_dir() : dir.c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();
  static const auto log = kivo::log::named("kivo.http");
  if (!file.empty() && !file_read)
    log->warn("{} names {}, which holds no certificate that can be read", CERT_FILE.name, file);
  struct stat st {};
  if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    log->warn("{} names {}, which is no folder", CERT_DIR.name, dir);
}

void make(Context& c, int sessions_index, const std::string& file, const std::string& dir) {
  auto& tls = c.tls;
  SSL_CTX* native = tls.native_handle();
  trust(native, file, dir);
  tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  static constexpr unsigned char ALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(native, ALPN, sizeof ALPN - 1);
  // Sessions are kept by peer here, not in OpenSSL's store (which knows no peers).
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, on_new_session);
  SSL_CTX_set_ex_data(native, sessions_index, &c.sessions);
}

std::string peer_name(const Peer& peer) {
  return std::string(peer.host) + ':' + std::to_string(peer.port);
}

}  // namespace

ssl::context& tls_context() {
  State& s = State::state();
  // The trust store the settings name, and the version of its file: a file written again is
  // read again.
  const auto settings = kivo_core::process_settings();
  const std::string file = settings->get_string(CERT_FILE.name, "");
  const std::string dir = settings->get_string(CERT_DIR.name, "");
  std::string key;
  if (!file.empty()) {
    key.append("f").append(file).append(1, '\0');
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
      key.append(std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
                 std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec));
  }
  key += '\n';
  if (!dir.empty()) key.append("d").append(dir);
  std::lock_guard lock(s.mutex);
  Context*& c = s.contexts[key];
  if (c == nullptr) {
    auto fresh = std::make_unique<Context>();
    make(*fresh, s.sessions_index, file, dir);
    c = fresh.release();
  }
  return c->tls;
}

SessionOffer::SessionOffer(SSL* ssl, const Peer& peer) : ssl_(ssl) {
  State& s = State::state();
  auto* name = new std::string(peer_name(peer));
  if (SSL_set_ex_data(ssl, s.peer_index, name) == 0) {
    delete name;
    return;
  }
  const std::string* kept_for = nullptr;
  Sessions* sessions = sessions_of(ssl, kept_for);
  if (sessions == nullptr) return;
  {
    std::lock_guard lock(s.mutex);
    offered_ = sessions->take(*name);
  }
  if (offered_ != nullptr && SSL_set_session(ssl, offered_) == 0) {
    SSL_SESSION_free(std::exchange(offered_, nullptr));
  }
}

SessionOffer::~SessionOffer() {
  if (offered_ != nullptr) SSL_SESSION_free(offered_);
}

void SessionOffer::ended(bool ok) {
  if (ok && (offered_ == nullptr || SSL_session_reused(ssl_) == 1)) return;
  const std::string* peer = nullptr;
  Sessions* sessions = sessions_of(ssl_, peer);
  if (sessions == nullptr) return;
  std::lock_guard lock(State::state().mutex);
  sessions->drop(*peer);
}

}  // namespace kivo::http::detail
