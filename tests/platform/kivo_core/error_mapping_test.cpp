/*
 * Checks how a thrown exception becomes an HTTP answer: a status, a JSON body with a detail text,
 * and headers where they apply. Each test passes an exception pointer and a context such as "POST
 * /x/y" to map_exception, then looks at the answer and, in several tests, at the log. The fixture
 * registers the logger "kivo_core.errors" on a string stream before each test and drops it
 * afterwards. The last test registers mappers of its own, which are asked before the built-in
 * mapping.
 */
#include "platform/kivo_core/error_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>
#include <sstream>

#include "platform/kivo_core/exceptions.h"

namespace kivo_core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A type unknown to the built-in mapping, so that an answer other than 500 must come from the
// mapper registered for it below.
struct TeapotError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sends the browser to `location`; an empty location cannot be made.
struct BackTo : KivoException, RedirectingException {
  // The 302 becomes the status of the answer, while the address reaches it through
  // redirect_location.
  explicit BackTo(std::string location)
      : KivoException("Sent back", 302), location_(std::move(location)) {}
  // Throws for an empty address, so that the mapping meets a failure while it is already building
  // an answer.
  std::string redirect_location() const override {
    if (location_.empty()) throw std::invalid_argument("no address");
    return location_;
  }
  std::string location_;
};

class ErrorMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // spdlog refuses a second logger of the same name, so each test relies on TearDown having
    // dropped this one.
    spdlog::register_logger(std::make_shared<spdlog::logger>(
        "kivo_core.errors", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)));
  }
  void TearDown() override { spdlog::drop("kivo_core.errors"); }

  std::ostringstream log_;
};

// make_exception_ptr stores a copy of the static type. Taking E as a template parameter keeps the
// concrete class; a parameter of a base type would cut the exception down to that base.
template <class E>
std::exception_ptr thrown(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST_F(ErrorMappingTest, BuiltInMappings) {
  // The runtime_error row carries a text that must stay out of the body, and the last two rows
  // hold no std::exception at all: an int and a null pointer. The 302 row is a plain KivoException
  // without an address, so it too comes without headers.
  const struct {
    const char* name;
    std::exception_ptr error;
    int status;
    const char* body;
  } cases[] = {
      {"unauthorized", thrown(UnauthorizedException("Invalid API key.")), 401,
       R"({"detail":"Invalid API key."})"},
      {"not found", thrown(NotFoundException()), 404, R"({"detail":"Not found"})"},
      {"already exists", thrown(UserAlreadyExistsException()), 409,
       R"({"detail":"Already exists"})"},
      {"custom status", thrown(KivoException("Moved", 302)), 302, R"({"detail":"Moved"})"},
      {"not implemented", thrown(NotImplementedError("No refresh")), 501,
       R"({"detail":"No refresh"})"},
      {"value error", thrown(std::invalid_argument("Bad page")), 400, R"({"detail":"Bad page"})"},
      {"other", thrown(std::runtime_error("db password=hunter2")), 500,
       R"({"detail":"Internal Server Error"})"},
      {"non-std", std::make_exception_ptr(42), 500, R"({"detail":"Internal Server Error"})"},
      {"null", nullptr, 500, R"({"detail":"Internal Server Error"})"},
  };
  for (const auto& row : cases) {
    const auto answer = map_exception(row.error, "POST /github/list_issues");
    EXPECT_EQ(answer.status, row.status) << row.name;
    EXPECT_EQ(boost::json::serialize(answer.body), row.body) << row.name;
    EXPECT_TRUE(answer.headers.empty()) << row.name;
  }
}

TEST_F(ErrorMappingTest, UnknownExceptionIsLoggedOnOneLine) {
  // An out_of_range is no invalid_argument, so it counts as unknown and is logged. The line break
  // in its text becomes a space, which leaves one '\n' in the log, the end of the line itself.
  map_exception(thrown(std::out_of_range("first\nsecond")), "POST /x/y");
  const auto line = log_.str();
  EXPECT_THAT(line, HasSubstr("POST /x/y"));
  EXPECT_THAT(line, HasSubstr("std::out_of_range: first second"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

  // Empties the stream, so that the next check sees what the second call logs and nothing older.
  log_.str("");
  map_exception(thrown(NotFoundException()), "GET /z");
  EXPECT_EQ(log_.str(), "");  // expected failures are not errors of the server
}

// A dependency that is down is no fault of the server: 503 naming it, with Retry-After, and a
// warning with the cause (never shown to the caller).
TEST_F(ErrorMappingTest, UnavailableDependencyAnswers503WithRetryAfter) {
  const struct {
    std::exception_ptr error;
    const char* body;
  } cases[] = {
      {thrown(CacheUnavailableException("Cannot connect to Redis at 10.0.0.7:6379: refused")),
       R"({"detail":"The cache is unavailable"})"},
      {thrown(TaskBrokerUnavailableException("Redis I/O error at 10.0.0.7:6379: reset")),
       R"({"detail":"The task broker is unavailable"})"},
  };
  for (const auto& row : cases) {
    // Each row must see its own log line, not the one of the row before.
    log_.str("");
    const auto answer = map_exception(row.error, "POST /google_drive/summarize");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(boost::json::serialize(answer.body), row.body);
    EXPECT_THAT(answer.headers,
                ::testing::ElementsAre(std::pair<std::string, std::string>("Retry-After", "5")));
    const std::string line = log_.str();
    EXPECT_THAT(line, HasSubstr("[warning]"));
    EXPECT_THAT(line, HasSubstr("POST /google_drive/summarize"));
    // The address is in the log but not in the body compared above.
    EXPECT_THAT(line, HasSubstr("10.0.0.7:6379"));
    EXPECT_THAT(line, Not(HasSubstr("Unhandled")));
  }
}

// A failure to try again later, as thrown or nested in the exception a caller made of it, gives
// its 503 answer Retry-After; other answers and other 503s have none.
TEST_F(ErrorMappingTest, RetryLaterGivesA503RetryAfterAlsoWhenNested) {
  // Two bases: runtime_error makes it an ordinary failure, and RetryLater carries the 7 expected
  // in the header.
  struct Busy : std::runtime_error, RetryLater {
    Busy() : std::runtime_error("no place"), RetryLater(7) {}
  };
  const auto nesting = [](KivoException outer) {
    try {
      throw Busy();
    } catch (...) {
      try {
        // Has to run inside the handler, because it attaches the exception being handled, here
        // Busy, to the new one. The inner handler then takes the pair as one pointer: a
        // KivoException outside with Busy within.
        std::throw_with_nested(outer);
      } catch (...) {
        return std::current_exception();
      }
    }
  };
  // The header needs both a 503 and a RetryLater somewhere in the chain. Busy in a 400 has the
  // second but not the first, a plain 503 has the first but not the second, and Busy thrown bare
  // answers 500.
  const struct {
    const char* name;
    std::exception_ptr error;
    int status;
    const char* retry_after;  // nullptr: none
  } cases[] = {
      {"nested in a 503", nesting(KivoException("at the limit", 503)), 503, "7"},
      {"nested in a 400", nesting(KivoException("refused", 400)), 400, nullptr},
      {"a 503 of its own", thrown(KivoException("not configured", 503)), 503, nullptr},
      {"thrown bare", thrown(Busy()), 500, nullptr},
  };
  for (const auto& c : cases) {
    const auto answer = map_exception(c.error, "GET /x");
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.retry_after) {
      EXPECT_THAT(answer.headers, ::testing::ElementsAre(std::pair<std::string, std::string>(
                                      "Retry-After", c.retry_after)))
          << c.name;
    } else {
      EXPECT_TRUE(answer.headers.empty()) << c.name;
    }
  }
}

TEST_F(ErrorMappingTest, RedirectingExceptionsAnswerWithLocation) {
  const auto sent = map_exception(thrown(BackTo("https://app.example/done?error=x")), "GET /cb");
  EXPECT_EQ(sent.status, 302);
  EXPECT_EQ(boost::json::serialize(sent.body), R"({"detail":"Sent back"})");
  ASSERT_EQ(sent.headers.size(), 1u);
  EXPECT_EQ(sent.headers[0].first, "Location");
  EXPECT_EQ(sent.headers[0].second, "https://app.example/done?error=x");

  // The address cannot be made, so the invalid_argument from redirect_location decides the answer:
  // 400 as for any value error, and no Location.
  const auto nowhere = map_exception(thrown(BackTo("")), "GET /cb");
  EXPECT_EQ(nowhere.status, 400);
  EXPECT_TRUE(nowhere.headers.empty());
}

TEST_F(ErrorMappingTest, RegisteredMappersComeFirst) {
  // A mapper finds out the type by throwing the exception again. Returning nullopt passes it on to
  // the next mapper or to the built-in mapping; letting it escape would count as a failure of the
  // mapper.
  register_exception_mapper([](std::exception_ptr error) -> std::optional<ErrorAnswer> {
    try {
      std::rethrow_exception(error);
    } catch (const TeapotError& e) {
      return ErrorAnswer{302, nullptr, {{"Location", e.what()}}};
    } catch (...) {
      return std::nullopt;
    }
  });
  register_exception_mapper([](std::exception_ptr) -> std::optional<ErrorAnswer> {
    throw std::logic_error("broken mapper");
  });
  // Without the mapper this would be a 500, since TeapotError is a runtime_error.
  const auto redirect = map_exception(thrown(TeapotError("https://cb.example/x")), "ctx");
  EXPECT_EQ(redirect.status, 302);
  ASSERT_EQ(redirect.headers.size(), 1u);
  EXPECT_EQ(redirect.headers[0].second, "https://cb.example/x");

  // The broken mapper is logged and skipped; the built-in mapping still answers.
  EXPECT_EQ(map_exception(thrown(NotFoundException("gone")), "ctx").status, 404);
  EXPECT_THAT(log_.str(), HasSubstr("broken mapper"));
}

}  // namespace
}  // namespace kivo_core
