// Inline backend and the pieces that need no broker.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "platform/kivo_core/config.h"
#include "platform/record/errors.h"
#include "platform/taskq/broker.h"
#include "platform/taskq/executor.h"
#include "platform/taskq/queue.h"
#include "tests/platform/taskq/test_tasks.h"

namespace kivo::taskq {
namespace {

using boost::json::array;
using boost::json::object;

// The registry is declared before the queue because members are built in that order: it exists
// when the queue's constructor receives it and is destroyed after the queue.
class InlineQueue : public ::testing::Test {
 protected:
  InlineQueue() : queue(TaskServices{}, TaskDefaults{}, registry) {
    testing::register_test_tasks(registry);
  }
  TaskRegistry registry;
  InlineTaskQueue queue;
};

TEST_F(InlineQueue, RunsInTheCallingThreadAndKeepsMemberOrder) {
  auto result =
      queue.send(Signature{"test.echo", array{3, "x"}, object{{"zeta", 1}, {"alpha", 2}}});
  // The task ran inside send(), so the result is there without any waiting.
  ASSERT_TRUE(result.ready());
  // The serialized text is compared because "zeta" before "alpha" shows that members stay in
  // insertion order; comparing objects would not notice a change of order.
  EXPECT_EQ(boost::json::serialize(result.get()),
            R"({"args":[3,"x"],"kwargs":{"zeta":1,"alpha":2}})");
}

// Each row: what the task throws, and how the caller must see it again.
TEST_F(InlineQueue, ErrorsComeBackAsTheirOwnKind) {
  // A check receives the result and calls get() itself, since that is where the task's error is
  // thrown again. Rows that look into the exception use try and catch, the others just its type.
  struct Case {
    const char* thrown;
    std::function<void(const AsyncResult&)> check;
  };
  const std::vector<Case> cases{
      {"kivo",
       [](const AsyncResult& r) {
         try {
           r.get();
           FAIL() << "no error";
         } catch (const kivo_core::KivoException& e) {
           EXPECT_EQ(e.status_code(), 418);
           EXPECT_EQ(e.message(), "I am a teapot");
         }
       }},
      {"unauthorized",
       [](const AsyncResult& r) {
         try {
           r.get();
           FAIL() << "no error";
         } catch (const kivo_core::KivoException& e) {
           EXPECT_EQ(e.status_code(), 401);
         }
       }},
      {"not_found",
       [](const AsyncResult& r) { EXPECT_THROW(r.get(), kivo_core::NotFoundException); }},
      {"validation",
       [](const AsyncResult& r) {
         try {
           r.get();
           FAIL() << "no error";
         } catch (const kivo::record::ValidationError& e) {
           EXPECT_EQ(e.title(), "SearchFilters");
           EXPECT_EQ(boost::json::serialize(e.errors()),
                     R"([{"type":"extra_forbidden","loc":["colour"],)"
                     R"("msg":"Extra inputs are not permitted","input":"red"}])");
         }
       }},
      {"value", [](const AsyncResult& r) { EXPECT_THROW(r.get(), std::invalid_argument); }},
      {"not_implemented",
       [](const AsyncResult& r) { EXPECT_THROW(r.get(), kivo_core::NotImplementedError); }},
      {"runtime",
       [](const AsyncResult& r) {
         // Handlers are tried from top to bottom, so the two kinds that would be wrong come first
         // and the general runtime_error takes what remains.
         try {
           r.get();
           FAIL() << "no error";
         } catch (const kivo_core::KivoException&) {
           FAIL() << "wrong kind";
         } catch (const std::invalid_argument&) {
           FAIL() << "wrong kind";
         } catch (const std::runtime_error& e) {
           EXPECT_STREQ(e.what(), "plain failure");
         }
       }},
      {"int", [](const AsyncResult& r) { EXPECT_THROW(r.get(), std::runtime_error); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thrown);
    auto result = queue.send(Signature{"test.fail", array{c.thrown}, {}});
    // send() itself does not throw for a failing task: the failure is stored in the outcome and
    // comes out with get().
    EXPECT_FALSE(result.outcome().value().success);
    c.check(result);
  }
}

TEST_F(InlineQueue, RetriesUntilSuccessAndUntilTheLimit) {
  // The argument is the retry on which the task succeeds, and also its result. Three retries are
  // allowed, so 2 and 3 still succeed while 4 would need one more.
  EXPECT_EQ(queue.send(Signature{"test.flaky", array{2}, {}}).get(), Json(2));
  EXPECT_EQ(queue.send(Signature{"test.flaky", array{3}, {}}).get(), Json(3));
  auto exhausted = queue.send(Signature{"test.flaky", array{4}, {}});
  try {
    exhausted.get();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "flaky 3");  // the error of the last allowed retry
  }
}

TEST_F(InlineQueue, TimeLimits) {
  // The first argument stays below the soft limit and the run completes; the second exceeds it and
  // the caller sees SoftTimeLimitExceeded.
  EXPECT_EQ(queue.send(Signature{"test.soft", array{50}, {}}).get(), Json("done"));
  EXPECT_THROW(queue.send(Signature{"test.soft", array{5000}, {}}).get(), SoftTimeLimitExceeded);
  // The calling thread cannot be killed: the run ends, its result is dropped.
  EXPECT_THROW(queue.send(Signature{"test.hard", array{700}, {}}).get(), TimeLimitExceeded);
}

TEST_F(InlineQueue, ChordPassesHeaderResultsInOrderAndFailsOnAHeaderFailure) {
  // The list of header results goes in front of the body's own arguments: 1+2 and 10+20 give
  // [3,30], followed by "sum". Keyword arguments are passed on as they are.
  auto chord = queue.chord(
      {Signature{"test.add", array{1, 2}, {}}, Signature{"test.add", array{10, 20}, {}}},
      Signature{"test.collect", array{"sum"}, object{{"k", true}}});
  EXPECT_EQ(boost::json::serialize(chord.get()),
            R"({"results":[3,30],"label":"sum","kwargs":{"k":true}})");

  auto failed = queue.chord(
      {Signature{"test.add", array{1, 2}, {}}, Signature{"test.fail", array{"value"}, {}}},
      Signature{"test.collect", array{"sum"}, {}});
  // The chord's result carries the error of the failed header task, with its kind kept, instead of
  // a value from the body.
  EXPECT_THROW(failed.get(), std::invalid_argument);

  // With nothing to wait for, the body still runs and receives an empty list.
  auto empty = queue.chord({}, Signature{"test.collect", array{"none"}, {}});
  EXPECT_EQ(empty.get().as_object().at("results"), Json(array{}));
}

TEST_F(InlineQueue, UnknownTaskAndNoWorkers) {
  EXPECT_THROW(queue.send(Signature{"test.missing", {}, {}}).get(), NotRegistered);
  // There are no worker processes behind this queue, so nobody answers and the list is empty.
  EXPECT_TRUE(queue.ping(std::chrono::seconds(3)).empty());
}

TEST(TaskQueueFactory, InlineWithoutBrokerUrl) {
  kivo_core::ConfigService config(std::map<std::string, std::string>{});
  // The temporary queue lives until the end of this statement, so the pointer from the cast is
  // compared with null here and not kept.
  EXPECT_NE(dynamic_cast<InlineTaskQueue*>(make_task_queue(config, {}).get()), nullptr);
}

TEST(TaskMessage, RoundTripKeepsOrderAndChordFields) {
  // The fields are given values that differ from one another, and the keys of both objects are out
  // of alphabetical order, so that swapped fields or sorted keys would show.
  detail::Message message;
  message.id = "id-1";
  message.task = "t";
  message.queue = "q";
  message.args = array{object{{"b", 1}, {"a", 2}}};
  message.kwargs = object{{"z", 1}, {"y", 2}};
  message.retries = 2;
  message.chord_id = "c";
  message.chord_index = 1;
  message.chord_size = 3;
  message.chord_body_id = "b";
  message.header = {"h1", "h2"};
  auto back = detail::Message::decode(message.encode());
  // Comparing the encoded texts covers every field that encode() writes: one that decode() lost or
  // altered would make the second text differ.
  EXPECT_EQ(back.encode(), message.encode());
  EXPECT_EQ(boost::json::serialize(back.kwargs), R"({"z":1,"y":2})");
  // Valid JSON of the wrong shape is refused with the same exception as text that is no JSON, so
  // callers have one kind to handle.
  EXPECT_THROW(detail::Message::decode("{\"task\": 1}"), std::invalid_argument);
  EXPECT_THROW(detail::Message::decode("not json"), std::invalid_argument);
}

// Version 4 UUID text: 8-4-4-4-12 lower-case hex digits, version 4, variant 1.
TEST(TaskIds, AreRandomUuidText) {
  const std::string id = detail::new_task_id();
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-') << id;
    else
      EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos) << id;
  }
  // The version digit opens the third group, after 8+1+4+1 = 14 characters; the variant digit
  // opens the fourth, five characters further at 19, and has to be 8, 9, a or b.
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  EXPECT_NE(detail::new_task_id(), id);
}

}  // namespace
}  // namespace kivo::taskq
