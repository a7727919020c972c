#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/json_text/writer.h"

namespace kivo::json_text {
namespace {

// Each text is what Python's json.dumps(value, indent=2) writes for the same value.
TEST(IndentedAscii, WritesAsPythonsIndentedDumps) {
  const struct {
    const char* json;
    const char* python;
  } cases[] = {
      {R"({"a": [1, 2.5, {"b": null}], "c": {}, "d": [], "e": true})",
       "{\n  \"a\": [\n    1,\n    2.5,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n"
       "  \"d\": [],\n  \"e\": true\n}"},
      {R"("caf\u00e9 \ud83d\ude00 \u007f \u001f /")",
       "\"caf\\u00e9 \\ud83d\\ude00 \\u007f \\u001f /\""},
      {R"([])", "[]"},
      {R"(3.0)", "3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(indented_ascii(boost::json::parse(c.json)), c.python);
  }
  // Bytes that are not UTF-8 become U+FFFD rather than passing through.
  EXPECT_EQ(indented_ascii(boost::json::string("a\xff"
                                               "b\xc3")),
            "\"a\\ufffdb\\ufffd\"");
}

}  // namespace
}  // namespace kivo::json_text
