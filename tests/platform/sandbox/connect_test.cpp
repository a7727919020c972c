/*
 * Checks the framing of Connect streams: envelope() turns a JSON text into a frame, and a
 * FrameReader is fed bytes and returns the frames completed so far. The reader keeps an unfinished
 * frame between calls, so input may be cut anywhere. Malformed bytes raise FramingError, and
 * error_of() extracts the error from a decoded message, if it has one.
 */
#include "platform/sandbox/connect.h"

#include <string>

#include <gtest/gtest.h>

namespace kivo::sandbox::connect {
namespace {

// Builds a frame by hand so that the tests can set flags and bodies a correct sender would not
// use. The header is one flag byte and the length in four bytes, highest first: a body of 2 bytes
// gets 00 00 00 02.
std::string raw_frame(std::uint8_t flags, const std::string& body) {
  std::string out(1, static_cast<char>(flags));
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
  return out + body;
}

TEST(ConnectFraming, FramesSplitAnywhereAreReassembledInOrder) {
  const std::string stream = envelope(R"({"event":{"start":{"pid":7}}})") +
                             envelope(R"({"event":{"data":{"stdout":"aGk="}}})") +
                             envelope("{}", FLAG_END_STREAM);
  // Pieces of 1 and 3 bytes cut through the five-byte header, 5 matches its size, and the last
  // feeds the whole stream at once.
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(5), stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece)
      for (auto& f : reader.feed(std::string_view(stream).substr(at, piece)))
        frames.push_back(std::move(f));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].message.at("event").at("start").at("pid"), 7);
    EXPECT_FALSE(frames[1].end_stream());
    EXPECT_TRUE(frames[2].end_stream());
    EXPECT_TRUE(reader.finished());
    // No bytes may be left over once the end frame has been read.
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(ConnectFraming, MalformedStreamsAreRefused) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"compressed frame", raw_frame(FLAG_COMPRESSED, "{}")},
      {"unknown flag", raw_frame(0x80, "{}")},
      {"not JSON", raw_frame(0, "{nope")},
      {"JSON but not an object", raw_frame(0, "[1]")},
      {"oversized length", std::string("\x00\x7f\xff\xff\xff", 5)},
      {"data after the end", raw_frame(FLAG_END_STREAM, "{}") + raw_frame(0, "{}")},
  };
  // The oversized row is a header alone, announcing 2147483647 bytes. It must be refused on that
  // length, without waiting for the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    EXPECT_THROW(reader.feed(c.bytes), FramingError);
  }
}

TEST(ConnectFraming, ErrorsOfEndMessagesAndUnaryAnswers) {
  FrameReader reader;
  const auto frames = reader.feed(
      envelope(R"({"error":{"code":"deadline_exceeded","message":"too slow"}})", FLAG_END_STREAM));
  ASSERT_EQ(frames.size(), 1u);
  // The end message of a stream nests the error under "error", while a unary answer has code and
  // message at the top level. Both forms give the same type, and an object with neither gives no
  // error.
  const auto error = error_of(frames[0].message);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "deadline_exceeded");
  EXPECT_EQ(error->message, "too slow");

  EXPECT_FALSE(error_of(boost::json::object{}));
  const auto unary = error_of(boost::json::object{{"code", "not_found"}, {"message", "gone"}});
  ASSERT_TRUE(unary);
  EXPECT_EQ(unary->code, "not_found");
}

}  // namespace
}  // namespace kivo::sandbox::connect
