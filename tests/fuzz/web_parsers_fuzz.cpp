// The web layer's parsers of request parts: query strings, cookies, url-encoded and multipart
// forms. Input: a Content-Type line, a Cookie line, a query line, then the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/web/multipart.h"
#include "platform/web/request.h"

namespace web = kivo::web;

namespace {

std::string_view next_line(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  web::Request request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", std::string(next_line(rest)));
  request.headers.emplace_back("Cookie", std::string(next_line(rest)));
  request.raw_query = std::string(next_line(rest));
  request.body = std::string(rest);

  // Decoded pairs written again read back the same.
  web::Params query = request.query();
  if (web::parse_urlencoded(web::encode_urlencoded(query)) != query) std::abort();
  (void)request.query_param("a");
  (void)request.cookies();
  (void)web::percent_decode(request.raw_query, false);
  try {
    (void)request.form();
  } catch (const web::BadRequest&) {
  }
  try {
    web::MultipartForm form = request.multipart();
    for (const web::UploadedFile& file : form.files) {
      std::string content = file.read_all();
      if (content.size() != file.size) std::abort();
      if (file.read_all() != content) std::abort();  // copies share one seekable stream
    }
    (void)form.field("a");
    (void)form.files_named("f");
  } catch (const web::BadRequest&) {
  }
  return 0;
}
