#include "platform/http_client/encoding.h"

#include "platform/codec/codec.h"

namespace kivo::http {
namespace {

std::string join(const Params& params, bool space_as_plus) {
  const auto encode = space_as_plus ? codec::form_encode : codec::percent_encode;
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += encode(name, {});
    out += '=';
    out += encode(value, {});
  }
  return out;
}

}  // namespace

std::string url_encode(std::string_view text) { return codec::percent_encode(text); }

std::string build_query(const Params& params) { return join(params, false); }

std::string form_body(const Params& params) { return join(params, true); }

std::string basic_auth_header(std::string_view user, std::string_view password) {
  return codec::basic_authorization(user, password);
}

}  // namespace kivo::http
