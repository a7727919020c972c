// The retry policy's rules, and calls made with one: their attempts, renewals, and waits that
// end when the caller leaves.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fiber/cancel.h"
#include "platform/http_client/client.h"
#include "platform/request/context.h"
#include "tests/platform/http_client/fake_server.h"
#include "tests/support/fiber_thread.h"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using Kind = HttpError::Kind;

Request request_to(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.time_out_after(5s);
  return r;
}

// Without `retry_after` the response carries no such header at all, which is a different case from
// a header that is present but unusable, such as "-1".
Response answer(long status, std::optional<std::string> retry_after = std::nullopt) {
  Response r;
  r.status = status;
  if (retry_after) r.headers.emplace_back("retry-after", *retry_after);
  return r;
}

TEST(RetryPolicy, WhatGoesAgainAndHowOften) {
  RetryPolicy p;
  p.attempts = 3;
  // Cancelled is listed on purpose: its row below still expects no retry, so listing a kind can't
  // make a cancelled call go again.
  p.failures = {Kind::connect, Kind::timeout, Kind::cancelled};
  p.statuses = [](long status) { return status == 429 || status >= 500; };
  // Both variants are copied once `p` is filled in, so each differs from it in a single setting,
  // and a row that flips its result points at that setting.
  RetryPolicy unsafe = p;
  unsafe.retries_unsafe_methods = true;
  RetryPolicy no_statuses = p;
  no_statuses.statuses = nullptr;

  // A set `failure` picks the overload that judges an error, and `status` is then an unused 0.
  // `made` counts attempts already made: with three allowed, 1 and 2 leave room for another and 3
  // doesn't. The policies are held by reference, so they must outlive the table.
  struct Case {
    const char* name;
    const RetryPolicy& policy;
    const char* method;
    std::optional<Kind> failure;  // else the answer's status
    long status;
    int made;
    bool again;
  } cases[] = {
      {"connect, first attempt", p, "GET", Kind::connect, 0, 1, true},
      {"timeout, second attempt", p, "GET", Kind::timeout, 0, 2, true},
      {"connect, last attempt", p, "GET", Kind::connect, 0, 3, false},
      {"a failure not listed", p, "GET", Kind::tls, 0, 1, false},
      {"cancelled, though listed", p, "GET", Kind::cancelled, 0, 1, false},
      {"503", p, "GET", std::nullopt, 503, 1, true},
      {"429", p, "HEAD", std::nullopt, 429, 2, true},
      {"503, last attempt", p, "GET", std::nullopt, 503, 3, false},
      {"404", p, "GET", std::nullopt, 404, 1, false},
      {"200", p, "GET", std::nullopt, 200, 1, false},
      {"PUT is idempotent", p, "PUT", std::nullopt, 502, 1, true},
      {"POST answered 503", p, "POST", std::nullopt, 503, 1, false},
      {"POST not connected", p, "POST", Kind::connect, 0, 1, false},
      {"PATCH not connected", p, "PATCH", Kind::connect, 0, 1, false},
      {"POST when the policy says so", unsafe, "POST", std::nullopt, 503, 1, true},
      {"POST failure when the policy says so", unsafe, "POST", Kind::timeout, 0, 2, true},
      {"no statuses named", no_statuses, "GET", std::nullopt, 503, 1, false},
      {"no statuses, a failure still", no_statuses, "GET", Kind::connect, 0, 1, true},
  };
  for (const auto& c : cases) {
    // Nothing is sent in this test; the URL only completes the request, whose method is what the
    // rows vary.
    const Request request = request_to(c.method, "http://127.0.0.1:1/");
    const bool again = c.failure ? c.policy.retries(request, HttpError(*c.failure, "x"), c.made)
                                 : c.policy.retries(request, answer(c.status), c.made);
    EXPECT_EQ(again, c.again) << c.name;
  }
}

// The expected waits follow first_backoff * 2^(made - 1), scaled by 1 + jitter * (2 * draw - 1).
// The third wait at draw 0.0 is 100 * 4 * 0.8 = 320 ms. A draw of 0.999999 gives just under 120 ms
// and must come out as 120, so the result is rounded, not cut off.
TEST(RetryPolicy, BackOffsDoubleWithinTheirJitterAndRetryAfterHoldsUpToItsCap) {
  RetryPolicy jittered;
  jittered.first_backoff = 100ms;
  jittered.jitter = 0.2;
  RetryPolicy exact;
  exact.first_backoff = 500ms;
  RetryPolicy capped = jittered;
  // With this cap a header of "2" gives exactly 2000 ms even at the lowest draw, where jitter
  // would have made it 1600, and "90" is cut to 5000. A value that is not a count of seconds falls
  // back to the doubling wait.
  capped.retry_after_cap = 5s;

  struct Case {
    const char* name;
    const RetryPolicy& policy;
    int made;
    std::optional<std::string> retry_after;
    double draw;
    std::chrono::milliseconds wait;
  } cases[] = {
      {"nominal", jittered, 1, std::nullopt, 0.5, 100ms},
      {"lowest draw", jittered, 1, std::nullopt, 0.0, 80ms},
      {"highest draw", jittered, 1, std::nullopt, 0.999999, 120ms},
      {"third wait doubles twice", jittered, 3, std::nullopt, 0.5, 400ms},
      {"third wait, lowest draw", jittered, 3, std::nullopt, 0.0, 320ms},
      {"without jitter, any draw", exact, 1, std::nullopt, 0.0, 500ms},
      {"without jitter, fourth", exact, 4, std::nullopt, 0.99, 4000ms},
      {"Retry-After is not read without a cap", jittered, 1, "3", 0.5, 100ms},
      {"Retry-After below the cap", capped, 1, "2", 0.0, 2000ms},
      {"Retry-After past the cap", capped, 2, "90", 0.5, 5000ms},
      {"Retry-After of no seconds", capped, 2, "0", 0.5, 0ms},
      {"Retry-After as a date backs off", capped, 2, "Wed, 21 Oct 2015 07:28:00 GMT", 0.5, 200ms},
      {"Retry-After negative backs off", capped, 1, "-1", 0.5, 100ms},
  };
  for (const auto& c : cases) {
    const Response a = answer(503, c.retry_after);
    EXPECT_EQ(c.policy.backoff(c.made, &a, c.draw), c.wait) << c.name;
  }
  const Response dated = answer(503, "7");
  EXPECT_EQ(capped.backoff(1, nullptr, 0.5), 100ms) << "a failure has no Retry-After";
  EXPECT_EQ(capped.backoff(1, &dated), 5000ms) << "Retry-After is not jittered";

  // Drawn at random: within the bounds, and not all alike.
  std::chrono::milliseconds lowest = 1h, highest = 0ms;
  // The second wait is nominally 200 ms, so a jitter of 0.2 keeps it within 160 to 240. The looser
  // checks at 190 and 210 show that draws spread to both sides; over a thousand even draws,
  // missing either is practically impossible.
  for (int i = 0; i < 1000; ++i) {
    const auto wait = jittered.backoff(2, nullptr);
    lowest = std::min(lowest, wait);
    highest = std::max(highest, wait);
  }
  EXPECT_GE(lowest, 160ms);
  EXPECT_LE(highest, 240ms);
  EXPECT_LT(lowest, 190ms);
  EXPECT_GT(highest, 210ms);
}

// A server that answers `status` to the first `failing` requests, then 200.
struct FailingFirst {
  explicit FailingFirst(int failing, int status = 503)
      : server([this, failing, status](const RecordedRequest&) {
          // Handlers run on connection threads, so counting and comparing use one atomic step.
          // With `failing` at 2, requests 1 and 2 get `status` and the third gets 200.
          return ++seen <= failing ? Reply::text(status, "no") : Reply::text(200, "ok");
        }) {}
  // Must stay declared before `server`: members are built in order and destroyed in reverse, so
  // the counter exists before a handler can run and outlasts the server.
  std::atomic<int> seen{0};
  FakeServer server;
};

// Returned non-const so that a test can still adjust it before handing it to a request.
std::shared_ptr<RetryPolicy> three_quick_attempts() {
  auto p = std::make_shared<RetryPolicy>();
  p->attempts = 3;
  p->first_backoff = 1ms;
  p->statuses = [](long status) { return status >= 500; };
  return p;
}

TEST(RetryPolicy, ACallGoesAgainAsItsPolicySays) {
  struct Case {
    const char* name;
    const char* method;
    int failing;
    bool unsafe;
    long status;
    std::size_t requests;
  } cases[] = {
      {"succeeds at the third attempt", "GET", 2, false, 200, 3},
      {"the last attempt's answer is the call's", "GET", 5, false, 503, 3},
      {"a POST goes once", "POST", 2, false, 503, 1},
      {"a POST goes again when the policy says so", "POST", 2, true, 200, 3},
  };
  for (const auto& c : cases) {
    // A fresh server for each case starts the count of failures and the recorded requests from
    // zero.
    FailingFirst peer(c.failing);
    Request r = request_to(c.method, peer.server.url("/x"));
    r.body = "b";
    auto policy = three_quick_attempts();
    policy->retries_unsafe_methods = c.unsafe;
    r.retry = policy;
    EXPECT_EQ(Client().send(r).status, c.status) << c.name;
    const auto requests = peer.server.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    for (const auto& sent : requests) EXPECT_EQ(sent.body, "b") << c.name << ": sent as before";
  }
}

// The first round sends the old token, is refused, renews and sends the new one; the second is
// refused, declines to renew and returns that 401 without another request. One server records both
// rounds, hence three requests, with index 2 belonging to the second.
TEST(RetryPolicy, ARenewalChangesWhatGoesNextOrKeepsTheAnswer) {
  FakeServer server([](const RecordedRequest& request) {
    return request.header("Authorization") == "Bearer new" ? Reply::text(200, "ok")
                                                           : Reply::text(401, "refused");
  });
  for (const bool renews : {true, false}) {
    Request r = request_to("POST", server.url("/x"));
    r.headers = {{"Authorization", "Bearer old"}, {"X-Kept", "1"}};
    auto policy = std::make_shared<RetryPolicy>();
    policy->attempts = 2;
    policy->statuses = [](long status) { return status == 401; };
    policy->retries_unsafe_methods = true;
    int renewals = 0;
    // Captures locals by reference, which holds because the policy is used only by the send within
    // this same iteration.
    policy->renew = [&](Request& next, const Response& refused) {
      ++renewals;
      EXPECT_EQ(refused.status, 401);
      if (!renews) return false;
      // `next` is the request for the coming attempt, not the caller's `r`; the check after the
      // send relies on that. Index 0 is the Authorization header set above.
      next.headers[0].second = "Bearer new";
      return true;
    };
    r.retry = policy;
    EXPECT_EQ(Client().send(r).status, renews ? 200 : 401) << renews;
    EXPECT_EQ(renewals, 1) << renews;
    EXPECT_EQ(r.headers[0].second, "Bearer old") << "the caller's request is left as it was";
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer new");
  EXPECT_EQ(requests[1].header("X-Kept"), "1");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer old");
}

// Only the cancel ends the long back-off, and no attempt follows it.
TEST(RetryPolicy, ABackOffEndsWhenTheCallerLeaves) {
  FakeServer server([](const RecordedRequest&) { return Reply::text(503, "busy"); });
  kivo::fiber::CancelFlag flag;
  std::thread caller_leaves = kivo::test_support::fiber_thread([&] {
    // Cancelling only after the first request is recorded ensures that an attempt was really made.
    // If none arrives, this wait runs out and the cancel still ends the call.
    server.wait_for_requests(1);
    flag.cancel();
  });
  Request r = request_to("GET", server.url("/x"));
  auto policy = three_quick_attempts();
  policy->first_backoff = 60s;
  r.retry = policy;
  // Stays empty if the call returns an answer instead of throwing, so the comparison below fails
  // in that case too.
  std::optional<Kind> failure;
  const auto started = std::chrono::steady_clock::now();
  {
    kivo::request::CancelScope scope(&flag);
    try {
      Client().send(r);
    } catch (const HttpError& e) {
      failure = e.kind();
    }
  }
  caller_leaves.join();
  EXPECT_EQ(failure, Kind::cancelled);
  // Half of the 60 s back-off: far more than a prompt cancel needs, yet impossible if the wait had
  // run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the back-off ran its course";
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kivo::http
