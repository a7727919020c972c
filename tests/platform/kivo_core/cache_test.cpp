/*
 * Runs the cache's operations against the "memory" backend and against Redis. The typed fixture
 * applies the same cases to both: it makes a new service for a test, gives out keys under a random
 * prefix and deletes them afterwards. The plain tests then cover key building, URL checks and what
 * concerns Redis alone: refused connections, outages, pool sharing, time-outs, bad replies and
 * credentials. Those tests use a private, scripted or silent server, or the one named by
 * KIVO_TEST_REDIS_URL, and are skipped where the server they need is not available.
 */
#include "platform/kivo_core/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/kivo_core/exceptions.h"
#include "tests/support/descriptors.h"
#include "tests/support/fiber_loop.h"
#include "tests/support/fiber_thread.h"
#include "tests/support/private_redis.h"
#include "tests/support/scripted_redis.h"

namespace kivo_core {
namespace {

using namespace std::chrono_literals;

struct MemoryBackend {
  static std::shared_ptr<CacheService> make() { return make_cache_service("memory"); }
};

// Returns null when no server is configured, which SetUp turns into a skip instead of a failure.
struct RedisBackend {
  static std::shared_ptr<CacheService> make() {
    const char* url = std::getenv("KIVO_TEST_REDIS_URL");
    return url ? make_cache_service(url) : nullptr;
  }
};

// GoogleTest builds a new fixture object for each test, so service, prefix and key list start
// afresh. A Redis server keeps its data between tests, so the typed tests must take their keys
// from key(), which also registers them for deletion.
template <class Backend>
class CacheTest : public ::testing::Test {
 protected:
  // The skip returns before a prefix exists. GoogleTest still calls TearDown after it, and that
  // does not touch the null cache_ because used_ is empty then.
  void SetUp() override {
    cache_ = Backend::make();
    if (!cache_) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
    // The random number keeps runs that share one Redis server apart: name "a" becomes something
    // like "kivo-test:123456:a".
    prefix_ = "kivo-test:" + std::to_string(std::random_device{}()) + ":";
  }
  void TearDown() override {
    // Many tests have already deleted or outlived their keys by now; this works because deleting
    // an absent key is no failure.
    for (const auto& key : used_) cache_->delete_(key);
  }

  // Records the full key before the test uses it, so it is cleaned up even when the test fails
  // halfway. Asking twice for one name gives the same key, since the set returns the entry it
  // already holds. The set has no lock: the concurrent tests call this before they start their
  // threads.
  std::string key(const std::string& name) { return *used_.insert(prefix_ + name).first; }

  // Polls until the key is gone; false when it is still there at the deadline.
  bool vanishes(const std::string& name) {
    // Ten seconds is far above the expiries the tests wait for, so a slow machine does not fail
    // them. The steady clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cache_->get(key(name))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::shared_ptr<CacheService> cache_;
  std::string prefix_;
  // Full keys, prefix included, that TearDown deletes.
  std::set<std::string> used_;
};

using Backends = ::testing::Types<MemoryBackend, RedisBackend>;
class BackendNames {
 public:
  // Gives suites names such as CacheTest/Memory in place of a bare index, so a failure tells which
  // backend it came from.
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, MemoryBackend> ? "Memory" : "Redis";
  }
};
TYPED_TEST_SUITE(CacheTest, Backends, BackendNames);

TYPED_TEST(CacheTest, SetGetReplaceDelete) {
  auto& cache = *this->cache_;
  const auto k = this->key("a");
  EXPECT_EQ(cache.get(k), std::nullopt);
  cache.set(k, "one");
  EXPECT_EQ(cache.get(k), "one");
  cache.set(k, "two");
  EXPECT_EQ(cache.get(k), "two");
  cache.delete_(k);
  EXPECT_EQ(cache.get(k), std::nullopt);
  cache.delete_(k);  // absent: no failure
}

TYPED_TEST(CacheTest, EntryWithTtlExpires) {
  auto& cache = *this->cache_;
  cache.set(this->key("short"), "v", 1);
  // The long-lived entry is the control: it must still be there once the short one has gone, which
  // shows that expiry is per key and not a loss of everything.
  cache.set(this->key("long"), "v", 3600);
  EXPECT_TRUE(this->vanishes("short"));
  EXPECT_EQ(cache.get(this->key("long")), "v");
  // An expired value must not come out through take either, not just through get.
  EXPECT_EQ(cache.take(this->key("short")), std::nullopt);
}

TYPED_TEST(CacheTest, RefusesTtlOutOfRange) {
  // Zero, a negative number and 2^62, which no longer fits in 64 bits once multiplied by 1000.
  // Both writing operations must refuse all three.
  for (const long long ttl : {0LL, -5LL, 1LL << 62}) {
    EXPECT_THROW(this->cache_->set(this->key("t"), "v", ttl), std::invalid_argument) << ttl;
    EXPECT_THROW(this->cache_->update(
                     this->key("t"), [](auto&) { return "v"; }, ttl),
                 std::invalid_argument)
        << ttl;
  }
  // A refused call must leave nothing behind, not even an entry without expiry.
  EXPECT_EQ(this->cache_->get(this->key("t")), std::nullopt);
}

TYPED_TEST(CacheTest, BinaryValuesSurvive) {
  auto& cache = *this->cache_;
  // The length must be given: built from the literal alone, the string would end at the first NUL
  // and hold just "a". The seven bytes include NULs, a byte that is not valid UTF-8, and the CR LF
  // that ends lines in the Redis protocol.
  const std::string value("a\0b\xff\r\n\0", 7);
  cache.set(this->key("bin"), value);
  EXPECT_EQ(cache.get(this->key("bin")), value);
  // The updater dereferences current without a check, which holds because the key was set just
  // above. The result is eight bytes long, with two NULs at its end.
  cache.update(this->key("bin"),
               [](const auto& current) { return *current + std::string(1, '\0'); });
  EXPECT_EQ(cache.take(this->key("bin")), value + std::string(1, '\0'));
  EXPECT_EQ(cache.get(this->key("bin")), std::nullopt);
}

// An updater gets nullopt for an absent key and can create it; returning an empty optional deletes
// the key. The last update shows that a value created this way can carry an expiry too.
TYPED_TEST(CacheTest, UpdateSeesCurrentValueAndNothingDeletes) {
  auto& cache = *this->cache_;
  const auto k = this->key("u");
  cache.update(k, [](const auto& current) {
    EXPECT_EQ(current, std::nullopt);
    return std::optional<std::string>("first");
  });
  EXPECT_EQ(cache.get(k), "first");
  cache.update(k, [](const auto&) { return std::optional<std::string>(); });
  EXPECT_EQ(cache.get(k), std::nullopt);
  cache.update(
      k, [](const auto&) { return std::optional<std::string>("x"); }, 1);
  EXPECT_TRUE(this->vanishes("u"));
}

// A take made of a separate read and delete would let two threads both see "code" before either
// deletes it; exactly one may win.
TYPED_TEST(CacheTest, TakeIsOneUseUnderConcurrency) {
  auto& cache = *this->cache_;
  constexpr int THREADS = 8;
  // A race may not show in a single try, so it is repeated, with a new key each round to keep the
  // rounds independent.
  for (int round = 0; round < 20; ++round) {
    const auto k = this->key("state" + std::to_string(round));
    cache.set(k, "code", 300);
    // Holds the threads back until all eight are running, so that their calls overlap. A latch
    // works once, hence a new one per round.
    std::latch start(THREADS);
    std::atomic<int> winners = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back(kivo::test_support::fiber_thread<std::jthread>([&] {
        start.arrive_and_wait();
        if (cache.take(k) == "code") ++winners;
      }));
    }
    // Destroying a jthread joins it, so after this line all takes are done and winners is final.
    // It must also come before the end of the round, as the threads refer to locals of this scope.
    threads.clear();
    EXPECT_EQ(winners, 1) << "round " << round;
  }
}

TYPED_TEST(CacheTest, ConcurrentUpdatesLoseNothing) {
  auto& cache = *this->cache_;
  constexpr int THREADS = 8;
  constexpr int APPENDS = 50;
  const auto k = this->key("list");
  std::latch start(THREADS);
  std::vector<std::jthread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back(kivo::test_support::fiber_thread<std::jthread>([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < APPENDS; ++i) {
        // Makes each item unique: thread 3 at step 7 appends "3007,", and since i stays below 50
        // no two threads share a number.
        const auto item = std::to_string(t * 1000 + i) + ",";
        // The new value depends only on the value passed in, so it comes out right even if the
        // updater is called again with a newer one.
        cache.update(k, [&](const auto& current) { return current.value_or("") + item; });
      }
    }));
  }
  threads.clear();
  const auto stored = cache.get(k).value_or("");
  std::set<std::string> items;
  // Splits at the commas: "0,1," gives "0" and "1", and the search from behind the last comma then
  // ends the loop.
  for (std::size_t begin = 0, end; (end = stored.find(',', begin)) != std::string::npos;
       begin = end + 1) {
    items.insert(stored.substr(begin, end - begin));
  }
  // The two checks differ: the set shows that none of the 400 items was lost, the comma count that
  // none was stored twice, which a set would hide.
  EXPECT_EQ(items.size(), std::size_t{THREADS * APPENDS});
  EXPECT_EQ(std::count(stored.begin(), stored.end(), ','), THREADS * APPENDS);
}

// add stores a value only where there is none and says whether it did, so of eight concurrent
// callers one gets the lock.
TYPED_TEST(CacheTest, AddIsALockThatExpiresAndOnlyItsHolderReleases) {
  auto& cache = *this->cache_;
  const auto k = this->key("lock");
  constexpr int THREADS = 8;
  std::latch start(THREADS);
  std::atomic<int> winners = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back(kivo::test_support::fiber_thread<std::jthread>([&, i] {
      start.arrive_and_wait();
      if (cache.add(k, "holder-" + std::to_string(i), 30s)) ++winners;
    }));
  }
  threads.clear();
  EXPECT_EQ(winners, 1);
  // Which thread won is not known, so its value is read back to release the lock as that holder.
  const auto holder = cache.get(k).value_or("");
  EXPECT_FALSE(cache.delete_if(k, "someone-else"));
  EXPECT_EQ(cache.get(k), holder);
  EXPECT_TRUE(cache.delete_if(k, holder));
  EXPECT_FALSE(cache.delete_if(k, holder));

  // A holder that never releases blocks only until the expiry.
  EXPECT_TRUE(cache.add(k, "crashed", 300ms));
  EXPECT_FALSE(cache.add(k, "next", 300ms));
  EXPECT_TRUE(this->vanishes("lock"));
  EXPECT_TRUE(cache.add(k, "next", 30s));
  // The first holder's lock has expired and "next" owns the key now. Since delete_if compares the
  // value, the late release must not remove the new holder's lock.
  EXPECT_FALSE(cache.delete_if(k, "crashed"));
  EXPECT_THROW(cache.add(this->key("zero"), "v", 0ms), std::invalid_argument);
}

// Parts are joined as they are: an empty part still gets its separator, so {"", "x"} gives ":x",
// while an empty list gives an empty key.
TEST(CacheServiceTest, BuildKeyJoinsWithColon) {
  EXPECT_EQ(CacheService::build_key({"oauth", "state", "abc"}), "oauth:state:abc");
  EXPECT_EQ(CacheService::build_key({"a", "a"}), "a:a");
  EXPECT_EQ(CacheService::build_key({"", "x"}), ":x");
  EXPECT_EQ(CacheService::build_key({}), "");
}

// Each URL must be refused when the service is made, not at its first use: two schemes that are
// not accepted, a missing host, port 0, and database names that are not a number or are negative.
TEST(CacheServiceTest, RefusesBadUrls) {
  for (const char* url : {"memcached://x", "rediss://host:6379", "redis://", "redis://h:0",
                          "redis://h:6379/db", "redis://h:6379/-1"}) {
    EXPECT_THROW(make_cache_service(url), std::invalid_argument) << url;
  }
}

// Returns the message so that callers can match parts of it. Only runtime_error is caught: another
// type, such as invalid_argument, escapes and fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(CacheServiceTest, UnreachableRedisFailsAndFreesItsSlot) {
  // Port 1 on loopback has no listener: the connection is refused at once.
  const auto cache = make_redis_cache_service("redis://127.0.0.1:1/0", {.pool_size = 1});
  // With a pool of one, the second try reaches the connection error again only if the first gave
  // its slot back.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(error_of([&] { cache->get("k"); }),
                ::testing::HasSubstr("Cannot connect to Redis at 127.0.0.1:1"));
  }
}

// Redis goes away while the cache is in use and comes back: meanwhile every operation fails as
// the cache's outage (on the pooled connections and on new ones); afterwards it works again.
TEST(CacheServiceTest, RedisOutageIsTheCacheUnavailableUntilItReturns) {
  if (!kivo::test_support::PrivateRedis::available()) GTEST_SKIP() << "no redis-server on PATH";
  kivo::test_support::PrivateRedis redis;
  const auto cache = make_redis_cache_service(redis.url(), {.pool_size = 2});
  cache->set("k", "v");
  redis.stop();
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"get", [&] { cache->get("k"); }},
      {"set", [&] { cache->set("k", "w", 60); }},
      {"delete", [&] { cache->delete_("k"); }},
      {"take", [&] { cache->take("k"); }},
      {"update", [&] { cache->update("k", [](const auto&) { return "u"; }); }},
      {"add", [&] { cache->add("lock", "me", 1000ms); }},
      {"delete_if", [&] { cache->delete_if("lock", "me"); }},
  };
  for (const auto& [name, call] : calls) {
    // Only the outage exception is caught, so an operation that lets another type through fails
    // the test. The message stays the same for all operations, while what() carries the cause.
    try {
      call();
      ADD_FAILURE() << name << " succeeded without Redis";
    } catch (const CacheUnavailableException& e) {
      EXPECT_EQ(e.status_code(), 503) << name;
      EXPECT_EQ(e.message(), "The cache is unavailable") << name;
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Redis")) << name;
    }
  }
  // The cache still has the URL it was made with, so the server must come back at the same
  // address.
  redis.start();
  EXPECT_EQ(cache->get("k"), std::nullopt) << "the restarted server keeps nothing";
  cache->set("k", "again");
  EXPECT_EQ(cache->get("k"), "again");
}

// Redis restarts while every pooled connection is idle, with no call, one or two meanwhile: the
// server closed them all, and the first call once it is back is served however many it finds.
TEST(CacheServiceTest, FirstCallOnceRedisIsBackIsServed) {
  if (!kivo::test_support::PrivateRedis::available()) GTEST_SKIP() << "no redis-server on PATH";
  kivo::test_support::PrivateRedis redis;
  // Larger than the number of calls made during the outage: if each failing call uses up one dead
  // connection, 4, 3 or 2 are left for the first call after the restart.
  constexpr std::size_t POOL = 4;
  const auto cache = make_redis_cache_service(redis.url(), {.pool_size = POOL});
  for (const int calls_meanwhile : {0, 1, 2}) {
    // Each updater holds its connection until all of them hold one: the pool is full.
    std::latch holding(POOL);
    std::vector<std::thread> holders;
    for (std::size_t i = 0; i < POOL; ++i) {
      // Each thread updates its own key, so no conflict arises that could make update call the
      // updater again. The latch expects exactly POOL arrivals, one per thread.
      holders.emplace_back([&, key = "k" + std::to_string(i)] {
        cache->update(key, [&](const std::optional<std::string>&) {
          holding.arrive_and_wait();
          return std::optional<std::string>("held");
        });
      });
    }
    // The updates must have finished before the server stops, so that the connections are idle and
    // not in the middle of a command.
    for (auto& holder : holders) holder.join();
    redis.stop();
    for (int i = 0; i < calls_meanwhile; ++i)
      EXPECT_THROW(cache->get("k0"), CacheUnavailableException) << calls_meanwhile;
    redis.start();
    EXPECT_EQ(error_of([&] { cache->get("k0"); }), "no error")
        << calls_meanwhile << " calls during the outage";
  }
}

// Many fibers on one thread share a small pool: their commands run on that thread (the
// updater sees it), waits for a free connection suspend, and no increment is lost.
TEST(CacheServiceTest, FibersOnOneThreadShareThePool) {
  const char* url = std::getenv("KIVO_TEST_REDIS_URL");
  if (!url) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  // Three connections for a hundred fibers, so most of them have to wait for one.
  const auto cache = make_redis_cache_service(url, {.pool_size = 3});
  const auto key = "kivo-test:" + std::to_string(std::random_device{}()) + ":fibers";
  constexpr int FIBERS = 100;
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  kivo::test_support::FiberLoop loop;
  loop.run(FIBERS, [&](int) {
    try {
      // The counter is kept as decimal text: the first updater sees nullopt and stores "1", the
      // last stores "100". A lost update would leave the total below FIBERS.
      cache->update(key, [&](const std::optional<std::string>& current) {
        if (std::this_thread::get_id() != loop_thread) ++elsewhere;
        return std::to_string(current ? std::stoi(*current) + 1 : 1);
      });
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_EQ(cache->get(key), std::to_string(FIBERS));
  EXPECT_EQ(elsewhere.load(), 0);
  // This key does not come from the typed fixture, so the test has to delete it itself.
  cache->delete_(key);
}

// A server that accepts connections but never answers: each command gives up after its
// time-out as the cache's outage, in a fiber and on a plain thread alike.
TEST(CacheServiceTest, SilentRedisTimesOutAsUnavailable) {
  // Declared before the cache, so it is destroyed after it and keeps its port for as long as the
  // cache may connect.
  const kivo::test_support::SilentListener silent;
  const auto cache =
      make_redis_cache_service("redis://127.0.0.1:" + std::to_string(silent.port()) + "/0",
                               {.command_timeout = 200ms, .pool_size = 2});
  // Returns the error text instead of checking it here, so that the same call can be compared in a
  // fiber and on a plain thread.
  const auto failure = [&] {
    try {
      cache->set("k", "v");
      return std::string("succeeded");
    } catch (const CacheUnavailableException& e) {
      return std::string(e.what());
    }
  };
  std::string in_fiber;
  kivo::test_support::FiberLoop loop;
  loop.run(1, [&](int) { in_fiber = failure(); });
  EXPECT_THAT(in_fiber, ::testing::HasSubstr("Redis connection failed"));
  EXPECT_THAT(failure(), ::testing::HasSubstr("Redis connection failed"));
}

// Operations do not queue for the time-outs of a Redis that does not answer: once one has waited
// its time-out out, one at a time tries Redis again and the others fail at once. Forty at once
// on two connections end within a few time-outs (in turn they took twenty, or each its wait for
// a free connection).
TEST(CacheServiceTest, OperationsFailAtOnceWhileRedisDoesNotAnswer) {
  const kivo::test_support::SilentListener silent;
  constexpr auto TIMEOUT = 200ms;
  const auto cache =
      make_redis_cache_service("redis://127.0.0.1:" + std::to_string(silent.port()) + "/0",
                               {.command_timeout = TIMEOUT, .pool_size = 2});
  constexpr int CALLS = 40;
  std::atomic<int> unavailable{0};
  const auto started = std::chrono::steady_clock::now();
  kivo::test_support::FiberLoop loop;
  loop.run(CALLS, [&](int) {
    try {
      cache->get("k");
    } catch (const CacheUnavailableException& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Redis"));
      ++unavailable;
    }
  });
  EXPECT_EQ(unavailable.load(), CALLS);
  // Forty calls taking turns on two connections would need 20 time-outs, 4 s; the limit here is 5,
  // 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5 * TIMEOUT);
}

// Replies a broken or hostile Redis may give: each is the cache's outage, told at once (well
// before the command time-out) and without taking in what a reply declares.
TEST(CacheServiceTest, RepliesBeyondBoundsOrOfTheWrongTypeAreUnavailable) {
  // One MiB of data, so that the oversized replies really send something but stay far short of the
  // 2147483648 bytes (2^31) they declare. Twice the filler without CR LF makes the endless line.
  const std::string filler(1024 * 1024, 'x');
  // The last case keeps within the bounds and is well formed; it fails because get expects a
  // string and not an array.
  const struct {
    const char* name;
    std::string reply;
    const char* cause;
  } cases[] = {
      {"huge array", "*100000000\r\n", "bound of 1000000 elements"},
      {"huge nested array", "*1\r\n*100000000\r\n", "bound of 1000000 elements"},
      {"huge string", "$2147483648\r\n" + filler, "size bound"},
      {"huge string in an array", "*2\r\n$1\r\nx\r\n$2147483648\r\n" + filler, "size bound"},
      {"endless line", "+" + filler + filler, "size bound"},
      {"array for a string", "*1\r\n$1\r\nx\r\n", "Unexpected Redis reply type"},
  };
  for (const auto& c : cases) {
    const kivo::test_support::ScriptedRedis redis(c.reply);
    // The long time-out leaves room for the bound or type check to be what fails; the expected
    // cause below tells such a failure from others.
    const auto cache = make_redis_cache_service(redis.url(), {.command_timeout = 10s});
    try {
      cache->get("k");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const CacheUnavailableException& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.cause)) << c.name;
      EXPECT_EQ(e.status_code(), 503) << c.name;
    }
  }
}

TEST(CacheServiceTest, WrongRedisPasswordIsRefusedWithoutShowingIt) {
  const char* url = std::getenv("KIVO_TEST_REDIS_URL");
  if (!url) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  const auto cache = make_cache_service("redis://:wrong-secret@" + std::string(url).substr(8));
  const auto error = error_of([&] { cache->get("k"); });
  EXPECT_THAT(error, ::testing::HasSubstr("Redis refused the credentials"));
  EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("wrong-secret")));
}

// Redis closes the pooled connection between two calls (as on a restart): the next call
// reconnects instead of failing. A test user of its own lets the test kill only its connections.
TEST(CacheServiceTest, RedisReconnectsAfterServerClosedConnection) {
  const char* env = std::getenv("KIVO_TEST_REDIS_URL");
  if (!env) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  const std::string address = std::string(env).substr(8, std::string(env).rfind('/') - 8);
  const auto colon = address.rfind(':');
  const std::unique_ptr<redisContext, decltype(&redisFree)> admin(
      redisConnect(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1))),
      &redisFree);
  ASSERT_TRUE(admin && admin->err == 0);
  // The text is used as hiredis's format string, in which spaces separate arguments and a percent
  // sign is special, so neither may occur inside a name. EXPECT, not ASSERT, lets the test go on
  // to remove its user.
  const auto admin_command = [&](const std::string& text) {
    const std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommand(admin.get(), text.c_str())), &freeReplyObject);
    EXPECT_TRUE(reply && reply->type != REDIS_REPLY_ERROR) << text;
  };
  const auto user = "kivo-test-" + std::to_string(std::random_device{}());
  admin_command("ACL SETUSER " + user + " on >pw ~* +@all");
  {
    // The inner scope destroys the cache before its user is deleted. With a pool of one, the get
    // after the kill has no other pooled connection to fall back on.
    const auto cache =
        make_redis_cache_service("redis://" + user + ":pw@" + address + "/0", {.pool_size = 1});
    const auto key = user + ":k";
    cache->set(key, "v");
    admin_command("CLIENT KILL USER " + user);
    EXPECT_EQ(cache->get(key), "v");
    cache->delete_(key);
  }
  admin_command("ACL DELUSER " + user);
}

}  // namespace
}  // namespace kivo_core
