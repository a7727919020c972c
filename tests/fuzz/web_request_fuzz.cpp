// Feeds arbitrary bytes to the server's request parsing (head checks, framing, body limits)
// as one connection's input: every pipelined request in turn.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/web/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kivo::web::ServerOptions options = [] {
    kivo::web::ServerOptions o;
    o.max_header_bytes = 4096;
    o.max_body_bytes = 64 * 1024;
    return o;
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 16 && !input.empty(); ++i) {
    kivo::web::ParsedRequest parsed = kivo::web::parse_request_bytes(input, options);
    if (parsed.outcome != kivo::web::ParsedRequest::Outcome::request) break;
    const kivo::web::Request& r = parsed.request;
    // What handlers read from every request must not fail on any input.
    (void)r.query();
    (void)r.cookies();
    (void)r.header("host");
    if (parsed.consumed == 0 || parsed.consumed > input.size()) __builtin_trap();
    input.remove_prefix(parsed.consumed);
  }
  return 0;
}
