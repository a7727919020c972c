#pragma once
// The descriptors the process's outbound HTTP connections take: what they hold now, and the
// share of the open-files limit their calls keep to. Whoever else opens descriptors (the web
// server for the connections it serves) leaves them that share.
#include <cstddef>

namespace kivo::http {

// Outbound connections open now, in use and cached, over all clients.
std::size_t outbound_connections_open() noexcept;

// Outbound connections open at once over all clients, and so calls from fibers in flight: a
// third of the open-files limit. Calls beyond it wait for a place, in turn.
std::size_t outbound_connection_share();

}  // namespace kivo::http
