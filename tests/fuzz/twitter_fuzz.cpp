// What Twitter sends back, read as the plugin reads it: a token answer through the stored-record
// rule, an error answer's text, a search page through the thread chain, and the same bytes as
// the bodies of the four routes.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/twitter/auth/auth.h"
#include "kivo_server_plugins/twitter/auth/token.h"
#include "kivo_server_plugins/twitter/exception/exception.h"
#include "kivo_server_plugins/twitter/helpers/tweets.h"
#include "kivo_server_plugins/twitter/requests/tweets.h"
#include "kivo_server_plugins/twitter/requests/users.h"
#include "platform/record/errors.h"

namespace json = boost::json;

namespace {

// Runs T's validation over the body and swallows ValidationError alone, so an exception of another
// type escapes to libFuzzer and is reported as a crash.
template <class T>
void validate(const json::value& body) {
  try {
    (void)kivo::record::validate<T>(body);
  } catch (const kivo::record::ValidationError&) {
  }
}

}  // namespace

// libFuzzer calls this once before the first input; turning logging off keeps messages about bad
// input from flooding the output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kivo::twitter::describe_error_answer(400, text);

  // With an error code passed in, malformed JSON comes back through ec instead of as an exception,
  // and the input ends at the check below.
  boost::system::error_code ec;
  json::parse_options options;
  // Deeper nesting than 64 levels is refused as a parse error, which bounds how deep the
  // validators can be led.
  options.max_depth = 64;
  const json::value answer = json::parse(text, ec, {}, options);
  if (ec) return 0;
  validate<kivo::twitter::TweetsRequest>(answer);
  validate<kivo::twitter::GetTweetsRequest>(answer);
  validate<kivo::twitter::GetThreadRequest>(answer);
  validate<kivo::twitter::GetUsersRequest>(answer);
  const auto* object = answer.if_object();
  if (object == nullptr) return 0;
  // Round trip: the auth_string that token_record built is parsed again and its expires_at handed
  // to has_expired.
  try {
    const auto tokens = kivo::twitter::token_record(*object, kivo::twitter::LocalTime{});
    (void)kivo::twitter::has_expired(
        std::string(json::parse(tokens.auth_string).as_object().at("expires_at").as_string()),
        kivo::twitter::LocalTime{});
  } catch (const std::runtime_error&) {
  }
  // The thread chain takes an array, so a "data" member of another kind is skipped.
  if (const auto* page = object->if_contains("data"); page && page->is_array()) {
    try {
      (void)kivo::twitter::chain_thread(json::object{{"id", "1"}}, "1", page->as_array());
    } catch (const kivo::twitter::TwitterException&) {
    }
  }
  return 0;
}
