// The escaping formatter: logged values cannot break the one-record-per-line layout.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "platform/log/logger.h"

namespace {

std::string logged(std::string_view value) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_formatter(kivo::log::escaping_formatter("%l [%n] %v"));
  spdlog::logger logger("t", sink);
  logger.info("GET {} 404", value);
  return out.str();
}

TEST(EscapingFormatter, ControlCharactersInValuesStayOnTheRecordsLine) {
  struct Case {
    std::string value;
    const char* line;
  };
  const Case cases[] = {
      {"/api/x\r\n2026-12-17T00:00:00.000 error [kivo] FORGED",
       "info [t] GET /api/x\\r\\n2026-12-17T00:00:00.000 error [kivo] FORGED 404\n"},
      {"a\x1b[2Jb", "info [t] GET a\\x1b[2Jb 404\n"},
      {std::string("a\0b", 3), "info [t] GET a\\x00b 404\n"},
      {"a\tb\x7f\x01", "info [t] GET a\\tb\\x7f\\x01 404\n"},
      {"caf\xc3\xa9 \\n", "info [t] GET caf\xc3\xa9 \\n 404\n"},  // UTF-8 and backslashes stay
      // Line ends to Unicode-aware readers: NEL, line and paragraph separators; C1 controls.
      {"/a\xc2\x85"
       "FORGED",
       "info [t] GET /a\\u0085FORGED 404\n"},
      {"/a\xe2\x80\xa8x\xe2\x80\xa9y", "info [t] GET /a\\u2028x\\u2029y 404\n"},
      {"\xc2\x9b"
       "2J\xc2\x80\xc2\x9f",
       "info [t] GET \\u009b2J\\u0080\\u009f 404\n"},
      // Printable neighbours stay (U+00A0, U+2027, U+2030), as does a sequence cut short.
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xb0\xe2\x80",
       "info [t] GET \xc2\xa0\xe2\x80\xa7\xe2\x80\xb0\xe2\x80 404\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logged(c.value), c.line) << c.line;
}

// Inside a request's scope every line starts with its id; outside, none does.
TEST(EscapingFormatter, LinesOfARequestStartWithItsId) {
  kivo::log::RequestContext request{"req-9", ""};
  {
    kivo::log::RequestScope scope(&request);
    EXPECT_EQ(logged("/a\nb"), "info [t] request=req-9 GET /a\\nb 404\n");
    EXPECT_EQ(kivo::log::current_request(), &request);
    kivo::log::note_client("c-1");
  }
  EXPECT_EQ(request.client_id, "c-1");
  EXPECT_EQ(kivo::log::current_request(), nullptr);
  EXPECT_EQ(logged("/a"), "info [t] GET /a 404\n");
  kivo::log::note_client("ignored");  // outside a request: nothing to note
}

}  // namespace
