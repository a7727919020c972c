#pragma once
// An HTTP request as handlers see it, with parsers for its query, cookies and forms.
#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codec/codec.h"
#include "platform/request/context.h"

namespace kivo::web {

// A request the client got wrong (bad form, bad multipart body); answered 400 with its text.
class BadRequest : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Name/value pairs in the order received; names keep their original case.
using Headers = std::vector<std::pair<std::string, std::string>>;
// Last value of the header named `name` (case-insensitive), or nothing.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Replaces every header named `name` (case-insensitive) with one of this value.
void replace_header(Headers& headers, std::string_view name, std::string value);
// Decoded name/value pairs of a query string or url-encoded form, in order, repeats kept.
using Params = std::vector<std::pair<std::string, std::string>>;

// One uploaded file of a multipart form. `file` is shared: copies read the same stream.
struct UploadedFile {
  std::string field_name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;  // the part's Content-Type, when sent
  Headers headers;                          // the part's own headers
  std::size_t size = 0;
  std::shared_ptr<std::istream> file;  // seekable, positioned at the start

  // Whole content, read from the start; leaves the stream at its end.
  std::string read_all() const;

  // A file made by code from content in memory (no upload behind it).
  static UploadedFile from_memory(std::string field_name, std::optional<std::string> filename,
                                  std::string content, Headers headers = {});
};

struct MultipartForm {
  Params fields;                    // plain (non-file) parts, in order
  std::vector<UploadedFile> files;  // file parts, in order

  // Last value of a plain field, or nothing.
  std::optional<std::string> field(std::string_view name) const;
  // Every file sent under `name`, in order.
  std::vector<const UploadedFile*> files_named(std::string_view name) const;
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // raw request target, e.g. "/a%20b?x=1"
  std::string path;       // decoded path, relative to root_path inside a mounted app
  std::string raw_query;  // text after "?", undecoded, "" when none
  Headers headers;        // raw order, original case
  std::string body;
  std::map<std::string, std::string> path_params;
  std::string remote_address;  // peer IP, "" for in-process requests
  std::string scheme = "http";
  std::string root_path;  // prefixes consumed by mounts, e.g. "/github"
  // What the checks on the request learn, for the rest of its handling: the server gives the head
  // it checks before reading the body and the full request the same one. Made by dispatch when
  // the server gave none.
  std::shared_ptr<kivo::request::Context> state;

  std::optional<std::string> header(std::string_view name) const;  // as find_header
  void set_header(std::string_view name, std::string value);       // as replace_header

  Params query() const;
  // Last value of a query parameter, or nothing.
  std::optional<std::string> query_param(std::string_view name) const;
  // Cookies of every Cookie header; a repeated name keeps its last value.
  std::map<std::string, std::string> cookies() const;
  // Fields of an application/x-www-form-urlencoded body, or the plain fields of a
  // multipart body. Throws BadRequest for a malformed multipart body.
  Params form() const;
  // Parses a multipart/form-data body; throws BadRequest when it is malformed.
  MultipartForm multipart() const;
  // scheme "://" Host header, then root_path; "" host when no Host header was sent.
  std::string base_url() const;
};

// Percent-decoding that leaves invalid escapes as they stand. With `keep_separators`, "%2F" and
// "%25" stay as sent too: decoding once more then gives each segment's value.
std::string percent_decode(std::string_view text, bool plus_as_space, bool keep_separators = false);
// Splits "a=1&b&c=" into decoded pairs; blank values and bare names are kept as "".
Params parse_urlencoded(std::string_view text);
// The inverse: application/x-www-form-urlencoded text for the pairs.
std::string encode_urlencoded(const Params& params);
using codec::iequals;
// Without the spaces and tabs at either end.
inline std::string_view trim_ows(std::string_view text) { return codec::trim(text, " \t"); }

}  // namespace kivo::web
