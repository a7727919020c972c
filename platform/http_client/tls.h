#pragma once
// Internal to the HTTP client: the process's TLS context for outbound calls, and the sessions
// kept to resume TLS with a peer on its next connection.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "platform/http_client/connection.h"

namespace kivo::http::detail {

// The context of every outbound https connection, made at the first one: the trust store is
// read once for each value of the settings SSL_CERT_FILE (and version of its file) and
// SSL_CERT_DIR seen at a connection (tests change them), and each such context keeps sessions
// of its own.
boost::asio::ssl::context& tls_context();

// Peers' sessions kept at most (least recently used peers go first), in all and per peer.
inline constexpr std::size_t MAX_SESSION_PEERS = 2048;
inline constexpr std::size_t MAX_SESSIONS = 8192;
inline constexpr std::size_t SESSIONS_PER_PEER = 4;

// One handshake with `peer` on `ssl` (of tls_context()): offers a session kept for the peer,
// and keeps for it the sessions the peer sends on this connection. A session is offered to the
// peer it came from only.
class SessionOffer {
 public:
  SessionOffer(SSL* ssl, const Peer& peer);
  ~SessionOffer();
  SessionOffer(const SessionOffer&) = delete;
  SessionOffer& operator=(const SessionOffer&) = delete;

  // After the handshake: when it failed, or the peer did not take the session offered, none of
  // the peer's sessions is offered again.
  void ended(bool ok);

 private:
  SSL* ssl_;
  SSL_SESSION* offered_ = nullptr;  // a reference of ours
};

}  // namespace kivo::http::detail
