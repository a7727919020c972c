#include "platform/http_client/multi.h"

#include <new>

#include <spdlog/spdlog.h>

#include "platform/fiber/cancel.h"
#include "platform/log/logger.h"

namespace kivo::http::detail {
namespace {

void check(CURLMcode rc, const char* what) {
  if (rc == CURLM_OK) return;
  static const auto logger = kivo::log::named("kivo.http");
  logger->error("libcurl refused {}: {}", what, curl_multi_strerror(rc));
}

// Hands the finished call back; the caller may be gone right after, so `c` is not touched.
void complete(Call* c) {
  const bool wake = c->stream == nullptr || c->parked;
  c->parked = false;
  c->done.store(1, std::memory_order_release);
  if (wake) c->waiter->wake();  // the fiber goes on only once its thread runs the posted resumption
}

}  // namespace

Multi::Multi() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::bad_alloc();
}

Multi::~Multi() { cleanup(); }

void Multi::add(Call* c, std::size_t connections) {
  // A context of the client came or went: this cache takes its new part.
  if (connections != applied_connections_) {
    const CURLMcode rc =
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
    check(rc, "the connection cache size");
    if (rc == CURLM_OK) applied_connections_ = connections;
  }
  c->index = active_.size();
  active_.push_back(c);
  if (curl_multi_add_handle(multi_, c->easy) != CURLM_OK) finish(c, CURLE_OUT_OF_MEMORY);
}

void Multi::finish(Call* c, CURLcode code) {
  Call* last = active_.back();
  active_[c->index] = last;
  last->index = c->index;
  active_.pop_back();
  c->outcome.code = code;
  complete(c);
}

void Multi::read_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    Call* c = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &c);
    check(curl_multi_remove_handle(multi_, easy), "to remove a finished transfer");
    if (c != nullptr) finish(c, code);
  }
}

void Multi::end(Call* c, CURLcode code) {
  check(curl_multi_remove_handle(multi_, c->easy), "to remove a transfer");
  finish(c, code);
}

void Multi::sweep_cancelled() {
  for (std::size_t i = active_.size(); i-- > 0;) {
    Call* c = active_[i];
    if (c->cancel == nullptr || !c->cancel->cancelled()) continue;
    c->outcome.cancelled = true;
    end(c, CURLE_ABORTED_BY_CALLBACK);
  }
}

void Multi::abort_all(CURLcode code) {
  while (!active_.empty()) end(active_.back(), code);
}

void Multi::cleanup() {
  if (multi_ == nullptr) return;
  check(curl_multi_cleanup(multi_), "to close a multi handle");
  multi_ = nullptr;
}

}  // namespace kivo::http::detail
