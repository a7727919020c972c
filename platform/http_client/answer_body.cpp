#include "platform/http_client/answer_body.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "platform/codec/codec.h"
#include "platform/fiber/run.h"
#include "platform/log/logger.h"

namespace kivo::http::detail {

namespace {

// The process's answer bytes held, and whether calls are turned away for want of room (logged
// at the first refusal, and again once half the room is free).
struct AnswerBytes {
  std::atomic<std::size_t> held{0};
  std::atomic<unsigned> generation{kivo::fiber::fork_generation()};
  std::atomic<bool> refusing{false};
};

AnswerBytes& answer_bytes() {
  static AnswerBytes bytes;
  // A forked child reads none of its parent's answers.
  const unsigned now = kivo::fiber::fork_generation();
  unsigned seen = bytes.generation.load(std::memory_order_relaxed);
  if (seen != now && bytes.generation.compare_exchange_strong(seen, now)) {
    bytes.held.store(0);
    bytes.refusing.store(false);
  }
  return bytes;
}

void note_answer_room(bool refusing, std::size_t bound) {
  static const auto log = kivo::log::named("kivo.http");
  if (refusing)
    log->warn(
        "Outside answers being read are at this server's limit of {} bytes: calls whose answer "
        "finds no room are answered 503 (logged once, until half of it is free again)",
        bound);
  else
    log->info("Outside answers find room again");
}

}  // namespace

AnswerRoom::Grown AnswerRoom::grow(std::size_t n) {
  AnswerBytes& all = answer_bytes();
  const unsigned generation = kivo::fiber::fork_generation();
  if (held_ > 0 && generation_ != generation) held_ = 0;  // taken in the parent
  generation_ = generation;
  if (n > bound_ - std::min(held_, bound_)) return Grown::too_large;
  std::size_t before = all.held.load(std::memory_order_relaxed);
  do {
    if (before > bound_ - n) {
      if (!all.refusing.exchange(true)) note_answer_room(true, bound_);
      return Grown::full;
    }
  } while (!all.held.compare_exchange_weak(before, before + n, std::memory_order_relaxed));
  held_ += n;
  if (all.refusing.load(std::memory_order_relaxed) && before + n <= bound_ / 2 &&
      all.refusing.exchange(false))
    note_answer_room(false, bound_);
  return Grown::yes;
}

void AnswerRoom::release() noexcept {
  if (held_ == 0) return;
  AnswerBytes& all = answer_bytes();
  if (generation_ == kivo::fiber::fork_generation())
    all.held.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
}

std::size_t AnswerRoom::held_by_all() noexcept {
  return answer_bytes().held.load(std::memory_order_relaxed);
}

std::optional<Coding> coding_of(std::string_view content_encoding) {
  const std::string_view name = codec::trim(content_encoding, " \t");
  if (codec::iequals(name, "gzip") || codec::iequals(name, "x-gzip")) return Coding::gzip;
  if (codec::iequals(name, "deflate")) return Coding::deflate;
  return std::nullopt;
}

struct Inflater::Stream {
  z_stream z{};
  unsigned char out[PIECE];
};

Inflater::Inflater(Coding coding) : coding_(coding), stream_(std::make_unique<Stream>()) {}

Inflater::~Inflater() {
  if (started_) ::inflateEnd(&stream_->z);
}

// Gzip bodies are read with or without their gzip wrapper's zlib twin; a deflate body is a zlib
// stream as the protocol says, or the bare deflate data some services send instead (whose first
// byte never reads as a zlib header).
bool Inflater::start(std::string_view& in) {
  int window = 15 + 32;
  if (coding_ == Coding::deflate) {
    const auto first = static_cast<unsigned char>(in.front());
    window = (first & 0x0f) == 8 && (first >> 4) <= 7 ? 15 : -15;
  }
  if (::inflateInit2(&stream_->z, window) != Z_OK) {
    corrupt_ = true;
    return false;
  }
  started_ = true;
  return true;
}

std::string_view Inflater::next(std::string_view& in) {
  if (corrupt_) return {};
  if (!in.empty()) fed_ = true;
  if (!started_ && (in.empty() || !start(in))) return {};
  z_stream& z = stream_->z;
  for (;;) {
    if (ended_) {
      if (in.empty()) return {};
      // Only gzip bodies may hold several members, one after the other.
      if (coding_ != Coding::gzip || ::inflateReset(&z) != Z_OK) {
        corrupt_ = true;
        return {};
      }
      ended_ = false;
    }
    const auto given = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = given;
    z.next_out = stream_->out;
    z.avail_out = PIECE;
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    const std::size_t used = given - z.avail_in;
    in.remove_prefix(used);
    const std::size_t made = PIECE - z.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      corrupt_ = true;
      return {};
    }
    if (made > 0) return {reinterpret_cast<const char*>(stream_->out), made};
    if (ended_) continue;
    if (in.empty()) return {};
    if (used == 0) {  // bytes given that zlib takes nothing of
      corrupt_ = true;
      return {};
    }
  }
}

bool Inflater::whole() const noexcept { return !corrupt_ && (!fed_ || ended_); }

}  // namespace kivo::http::detail
