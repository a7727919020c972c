#pragma once
// Internal to the HTTP client: what an answer's body takes on its way in. A buffered body holds
// room among the answers the process is reading; a compressed one is inflated in pieces, so a
// small body that inflates to a huge one is stopped one piece past its bound.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace kivo::http::detail {

// Bytes of buffered answers held by one call, counted against the process's bound of answer
// bytes being read; given back when the call's answer is read (or its call failed).
class AnswerRoom {
 public:
  explicit AnswerRoom(std::size_t bound) : bound_(bound) {}
  ~AnswerRoom() { release(); }
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;

  // Room for `n` more bytes, or nothing more held: `full` when the process's answers hold the
  // room, `too_large` when this answer alone would not fit in all of it.
  enum class Grown { yes, full, too_large };
  Grown grow(std::size_t n);
  void release() noexcept;
  std::size_t bound() const noexcept { return bound_; }

  // Bytes the calls of the process hold now.
  static std::size_t held_by_all() noexcept;

 private:
  const std::size_t bound_;
  std::size_t held_ = 0;
  unsigned generation_ = 0;  // of the process the bytes were taken in
};

// How an answer's body is encoded, from its Content-Encoding; none for any coding it is not
// inflated from (identity, or one not asked for).
enum class Coding { gzip, deflate };
std::optional<Coding> coding_of(std::string_view content_encoding);

// Inflates a gzip or deflate body (with or without its zlib wrapper) as its bytes arrive.
class Inflater {
 public:
  static constexpr std::size_t PIECE = 64 * 1024;

  explicit Inflater(Coding coding);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next inflated piece (at most PIECE bytes, valid until the next call) from `in`, which
  // loses the bytes used; empty once `in` gives nothing more. Afterwards corrupt() tells a body
  // that is not of its coding.
  std::string_view next(std::string_view& in);
  bool corrupt() const noexcept { return corrupt_; }
  // The bytes given so far end a whole body (no bytes at all count as an empty body).
  bool whole() const noexcept;

 private:
  bool start(std::string_view& in);

  struct Stream;
  const Coding coding_;
  std::unique_ptr<Stream> stream_;
  bool started_ = false;
  bool ended_ = false;  // at the end of a stream: more bytes start another gzip member
  bool corrupt_ = false;
  bool fed_ = false;
  unsigned char first_ = 0;  // a deflate body's first byte while its second is awaited
  bool have_first_ = false;
};

}  // namespace kivo::http::detail
