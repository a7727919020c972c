// libFuzzer target: arbitrary bytes as JSON input to the record validator.
// Validation must never crash, and what it accepts must dump and validate again.
#include "tests/platform/record/models.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace testmodels;

namespace {

template <class T>
void check(const json::value& v, bool coerce) {
  try {
    T out = rec::validate<T>(v, rec::ValidateOptions{.coerce_text = coerce});
    json::value again = rec::dump(out);
    T back = rec::validate<T>(again);  // the written form reads back
    if (rec::dump(back) != again) std::abort();
  } catch (const rec::ValidationError& e) {
    if (e.errors().empty()) std::abort();
    (void)e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)rec::validate_json<BaseRequestModel>(text);
  } catch (const rec::ValidationError&) {
  }
  json::parse_options po;
  po.max_depth = 256;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, po);
  if (ec) return 0;
  for (bool coerce : {false, true}) {
    check<BaseRequestModel>(v, coerce);
    check<SearchFileRequest>(v, coerce);
    check<IntegrationBody>(v, coerce);
    check<CustomFieldFilter>(v, coerce);
    check<TreeNode>(v, coerce);
    check<ExposedDefaultHeaders>(v, coerce);
  }
  (void)rec::json_schema<SearchFileRequest>();
  return 0;
}
