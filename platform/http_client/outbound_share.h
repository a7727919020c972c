#pragma once
// The descriptors the process's outbound HTTP connections take: what they hold now, and the
// share of the open-files limit their calls keep to. Whoever else opens descriptors (the web
// server for the connections it serves) leaves them at least that share, and tells them what
// it leaves beyond it.
#include <cstddef>

namespace kivo::http {

// Outbound connections open now, in use and cached, over all clients.
std::size_t outbound_connections_open() noexcept;

// Outbound connections open at once over all clients, and so calls from fibers in flight, at
// the least: a third of the open-files limit. Calls beyond the share (this or the room below,
// whichever is more) wait for a place, in turn.
std::size_t outbound_connection_share();

// From the web server: the descriptors its connections, and the callers waiting to be
// accepted, leave to outbound calls (0, the default, leaves them their share). Lowered before
// the server takes more; a forked child starts at 0.
void set_outbound_room(std::size_t descriptors) noexcept;

}  // namespace kivo::http
