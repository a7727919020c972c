// GitHub REST payloads and Projects V2 item nodes read into the entity records; a project item
// that is read must come back equal from its cached text.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/entities.h"
#include "kivo_server_plugins/github/entities/project.h"

namespace json = boost::json;
namespace gh = kivo::github;

// libFuzzer calls this once before the first input, so logging is off for the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

// Wraps each reader separately, so one refusing the payload does not keep the next from running. A
// failed check still stops the fuzzer, because std::abort is not an exception and passes through
// the catch.
template <class Fn>
void tolerate(Fn fn) {
  try {
    fn();
  } catch (const std::exception&) {  // refused payloads are errors, not crashes
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  const json::value payload =
      json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec, {}, options);
  if (ec || !payload.is_object()) return 0;
  const json::object& object = payload.get_object();
  // The records are discarded: these readers only have to finish or throw something derived from
  // std::exception. Each gets the same payload, as an object or as the enclosing value.
  tolerate([&] { (void)gh::Commit::from_dict(object); });
  tolerate([&] { (void)gh::Issue::from_dict(payload); });
  tolerate([&] { (void)gh::Collaborator::from_dict(object); });
  tolerate([&] { (void)gh::Contributor::from_dict(payload); });
  tolerate([&] { (void)gh::Release::from_dict(payload); });
  tolerate([&] { (void)gh::ProjectItem::from_dict(object); });
  // If from_github refuses the node, the throw leaves this lambda and the round trip is skipped.
  tolerate([&] {
    const gh::ProjectItem item = gh::ProjectItem::from_github(object);
    const std::string text = item.model_dump_json();
    // The record's direct JSON writer and the ASCII writer applied to its dumped form must produce
    // identical bytes.
    if (text != kivo::common::write_ascii_json(item.model_dump())) std::abort();
    const json::value cached = json::parse(text);
    // The text is read back by two routes, through a parsed object and straight from the string,
    // and both must equal the item.
    if (!(gh::ProjectItem::from_dict(cached.as_object()) == item)) std::abort();
    if (!(gh::ProjectItem::from_json(text) == item)) std::abort();
  });
  return 0;
}
