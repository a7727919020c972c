// The outbound share's places: calls beyond it wait, on any thread, and take places in the
// order they came; one that gives up leaves its turn without taking a place with it; the share
// follows the room left to it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/http_client/places.h"

namespace kivo::http::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto NO_DEADLINE = Clock::time_point::max();

bool take(Places& places, Clock::time_point deadline, const kivo::fiber::CancelFlag* cancel) {
  Places::Ticket t;
  return places.take(t, deadline, cancel);
}

void wait_for_waiters(const Places& places, std::size_t n) {
  const auto until = Clock::now() + 5s;
  while (places.waiting() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(places.waiting(), n);
}

// A thread that holds the one place until `release`; it holds it once this returns.
std::thread hold_until(Places& places, const std::atomic<bool>& release) {
  std::thread holder([&places, &release] {
    kivo::fiber::run([&] {
      ASSERT_TRUE(take(places, NO_DEADLINE, nullptr));
      while (!release.load()) kivo::fiber::sleep_for(1ms);
      places.give();
    });
  });
  while (places.taken() == 0) std::this_thread::sleep_for(1ms);
  return holder;
}

// Each on a thread of its own, in the order they came: the place goes from one to the next.
TEST(OutboundPlaces, CallsBeyondTheShareTakePlacesInTurnAcrossThreads) {
  Places places(1);
  std::atomic<bool> release{false};
  std::thread holder = hold_until(places, release);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      kivo::fiber::run([&] {
        ASSERT_TRUE(take(places, NO_DEADLINE, nullptr));
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
        }
        kivo::fiber::sleep_for(5ms);
        places.give();
      });
    });
    wait_for_waiters(places, static_cast<std::size_t>(i) + 1);
  }
  release = true;
  holder.join();
  for (auto& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(places.taken(), 0u);
  EXPECT_EQ(places.waiting(), 0u);
}

// Calls that give up waiting (their time-out, their caller gone) leave the queue; the place
// still goes to the call behind them, and none is lost.
TEST(OutboundPlaces, CallsThatGiveUpLeaveTheirTurnToTheNext) {
  Places places(1);
  kivo::fiber::CancelFlag gone;
  std::atomic<int> timed_out{-1};
  std::atomic<int> cancelled{-1};
  std::atomic<int> served{-1};
  std::atomic<bool> release{false};
  std::thread holder = hold_until(places, release);
  std::thread a([&] {
    kivo::fiber::run([&] { timed_out = take(places, Clock::now() + 100ms, nullptr) ? 1 : 0; });
  });
  wait_for_waiters(places, 1);
  std::thread b(
      [&] { kivo::fiber::run([&] { cancelled = take(places, NO_DEADLINE, &gone) ? 1 : 0; }); });
  wait_for_waiters(places, 2);
  std::thread c([&] {
    kivo::fiber::run([&] {
      served = take(places, NO_DEADLINE, nullptr) ? 1 : 0;
      if (served == 1) places.give();
    });
  });
  wait_for_waiters(places, 3);
  gone.cancel();
  a.join();
  b.join();
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_EQ(served.load(), -1);  // still behind the holder
  release = true;
  holder.join();
  c.join();
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(places.taken(), 0u);
  EXPECT_EQ(places.waiting(), 0u);
  kivo::fiber::run([&] { EXPECT_TRUE(take(places, Clock::now(), nullptr)); });  // at once
}

// More places while the room says more: a waiting call takes one as it grows, with none given
// back; while more are taken than it and the least allow, places given back are not handed on.
TEST(OutboundPlaces, TheShareFollowsTheRoomLeftToIt) {
  std::atomic<std::size_t> room{3};
  Places places(1, &room);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(places.try_take());
  EXPECT_FALSE(places.try_take());

  room = 0;
  std::atomic<int> first{-1};
  std::thread a([&] { kivo::fiber::run([&] { first = take(places, NO_DEADLINE, nullptr); }); });
  wait_for_waiters(places, 1);
  places.give();
  places.give();
  EXPECT_EQ(places.taken(), 1u);  // the least
  EXPECT_EQ(places.waiting(), 1u);
  EXPECT_EQ(first.load(), -1);
  places.give();
  a.join();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(places.taken(), 1u);

  std::atomic<int> second{-1};
  std::thread b(
      [&] { kivo::fiber::run([&] { second = take(places, Clock::now() + 10s, nullptr); }); });
  wait_for_waiters(places, 1);
  room = 2;
  places.room_grew();  // as set_outbound_room tells the process's share
  b.join();
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(places.taken(), 2u);
  EXPECT_EQ(places.waiting(), 0u);
}

}  // namespace
}  // namespace kivo::http::detail
