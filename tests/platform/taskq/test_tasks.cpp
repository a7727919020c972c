#include "tests/platform/taskq/test_tasks.h"

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <set>
#include <thread>

#include "platform/fiber/fiber.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/record/errors.h"

namespace kivo::taskq::testing {

namespace {

using boost::json::array;
using boost::json::object;

void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void register_test_tasks(TaskRegistry& registry) {
  registry.register_task({.name = "test.add"},
                         [](TaskContext&, const array& args, const object&) -> Json {
                           return args.at(0).as_int64() + args.at(1).as_int64();
                         });
  // Returns its arguments, member order kept.
  registry.register_task({.name = "test.echo"},
                         [](TaskContext&, const array& args, const object& kwargs) -> Json {
                           return object{{"args", args}, {"kwargs", kwargs}};
                         });
  // Throws the error kind named by args[0].
  registry.register_task(
      {.name = "test.fail"}, [](TaskContext&, const array& args, const object&) -> Json {
        const auto kind = std::string(args.at(0).as_string());
        if (kind == "kivo") throw kivo_core::KivoException("I am a teapot", 418);
        if (kind == "unauthorized") throw kivo_core::UnauthorizedException();
        if (kind == "not_found") throw kivo_core::NotFoundException("no such thing");
        if (kind == "validation")
          throw kivo::record::ValidationError(
              "SearchFilters", array{object{{"type", "extra_forbidden"},
                                            {"loc", array{"colour"}},
                                            {"msg", "Extra inputs are not permitted"},
                                            {"input", "red"}}});
        if (kind == "value") throw std::invalid_argument("bad value");
        if (kind == "not_implemented") throw kivo_core::NotImplementedError("not here");
        if (kind == "int") throw 42;
        throw std::runtime_error("plain failure");
      });
  // Asks for a retry until it has been retried args[0] times; then answers the retry count.
  registry.register_task(
      {.name = "test.flaky", .max_retries = 3, .default_retry_delay = 0.05},
      [](TaskContext& context, const array& args, const object&) -> Json {
        if (context.retries() < args.at(0).as_int64()) {
          try {
            throw std::invalid_argument("flaky " + std::to_string(context.retries()));
          } catch (...) {
            context.retry(std::current_exception());
          }
        }
        return context.retries();
      });
  // Works in small steps, checking the soft limit, for args[0] ms.
  registry.register_task({.name = "test.soft", .soft_time_limit = 0.2, .time_limit = 30},
                         [](TaskContext& context, const array& args, const object&) -> Json {
                           for (long long waited = 0; waited < args.at(0).as_int64();
                                waited += 20) {
                             context.check_soft_limit();
                             sleep_ms(20);
                           }
                           return "done";
                         });
  // Ignores the soft limit and sleeps args[0] ms.
  registry.register_task({.name = "test.hard", .soft_time_limit = 0.1, .time_limit = 0.5},
                         [](TaskContext&, const array& args, const object&) -> Json {
                           sleep_ms(args.at(0).as_int64());
                           return "woke";
                         });
  // The same, acknowledged at receipt.
  registry.register_task({.name = "test.hard_early_ack",
                          .soft_time_limit = 0.1,
                          .time_limit = 0.5,
                          .acks_late = false},
                         [](TaskContext&, const array& args, const object&) -> Json {
                           sleep_ms(args.at(0).as_int64());
                           return "woke";
                         });
  // Marks its start in the cache (key args[0]) with the worker's pid, sleeps args[1] ms and
  // answers the supervisor pid of the worker process that finished it.
  registry.register_task({.name = "test.marked_sleep"},
                         [](TaskContext& context, const array& args, const object&) -> Json {
                           context.cache_service().set(std::string(args.at(0).as_string()),
                                                       std::to_string(getppid()), 600);
                           sleep_ms(args.at(1).as_int64());
                           return static_cast<std::int64_t>(getppid());
                         });
  // Marks key args[0] with its worker supervisor's pid, then hands its end to a thread that
  // ends the run args[1] ms later; inline, it waits that long itself.
  registry.register_task({.name = "test.deferred"},
                         [](TaskContext& context, const array& args, const object&) -> Json {
                           context.cache_service().set(std::string(args.at(0).as_string()),
                                                       std::to_string(getppid()), 600);
                           const auto ms = args.at(1).as_int64();
                           if (auto done = context.defer())
                             std::thread([ms, done = std::move(done)] {
                               sleep_ms(ms);
                               done();
                             }).detach();
                           else
                             sleep_ms(ms);
                           return nullptr;
                         });
  // Waits (bounded) until two different worker supervisors run a task of barrier args[0], so a
  // chord's header spreads over both workers; answers its supervisor pid.
  registry.register_task(
      {.name = "test.barrier"}, [](TaskContext& context, const array& args, const object&) -> Json {
        const std::string key(args.at(0).as_string());
        const std::string me = std::to_string(getppid());
        context.cache_service().update(
            key,
            [&](const std::optional<std::string>& current) -> std::optional<std::string> {
              std::string value = current.value_or("");
              if (("," + value + ",").find("," + me + ",") == std::string::npos)
                value = value.empty() ? me : value + "," + me;
              return value;
            },
            600);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
          auto value = context.cache_service().get(key).value_or("");
          if (value.find(',') != std::string::npos) break;
          sleep_ms(10);
        }
        return static_cast<std::int64_t>(getppid());
      });
  // Chord body: args[0] the header results, args[1] a label; answers both.
  registry.register_task(
      {.name = "test.collect"}, [](TaskContext&, const array& args, const object& kwargs) -> Json {
        return object{{"results", args.at(0)}, {"label", args.at(1)}, {"kwargs", kwargs}};
      });
  // Answers whether the task runs in a fiber.
  registry.register_task(
      {.name = "test.in_fiber"},
      [](TaskContext&, const array&, const object&) -> Json { return kivo::fiber::in_fiber(); });
  // Answers whether the host services reached the task.
  registry.register_task({.name = "test.services"},
                         [](TaskContext& context, const array&, const object&) -> Json {
                           return object{{"cache", context.services().cache_service != nullptr},
                                         {"config", context.services().config_service != nullptr}};
                         });
}

}  // namespace kivo::taskq::testing
