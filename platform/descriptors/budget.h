#pragma once
// The process's open-files limit, shared by the descriptors of the connections the web server
// serves and those of outbound HTTP connections: what outbound connections hold now, the share
// of the limit their calls keep to, and the room the web server leaves them beyond it.
#include <atomic>
#include <cstddef>

namespace kivo::descriptors {

// The open-files limit over `parts`, from 8 to 32768 (the most also without a limit).
std::size_t open_files_part(std::size_t parts);

// Outbound connections open now, in use and cached, over all clients; counted as they open and
// close.
std::size_t outbound_open() noexcept;
void count_outbound(std::ptrdiff_t change) noexcept;

// Outbound connections open at once, and so outbound calls in flight, at the least: a third of
// the open-files limit. Calls beyond the share (this or the room, whichever is more) wait for a
// place, in turn.
std::size_t outbound_share();

// From the web server: the descriptors its connections, and the callers waiting to be
// accepted, leave to outbound calls (0, the default, leaves them their share). Lowered before
// the server takes more; a forked child starts at 0. A growth runs the hook set below.
void set_outbound_room(std::size_t descriptors) noexcept;
std::atomic<std::size_t>& outbound_room() noexcept;
// What outbound calls waiting for a place do when the room grows (the HTTP client's share).
void on_outbound_room_growth(void (*grew)()) noexcept;

}  // namespace kivo::descriptors
