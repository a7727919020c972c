#pragma once
// Checks the requests a fake receives against Google's published description of the API: the
// discovery entry of each method, which golang-google-api-dev keeps as a comment above the
// method in its generated <api>/<version>/<api>-gen.go, and the members of the generated
// schema structs. Verb, path template, query names, types, bounds and enums, required
// parameters and the members of JSON bodies (nested schemas included) are checked.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/web/request.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::testing {

struct DiscoveryRequest {
  std::string method;  // "GET"
  std::string path;    // as sent (percent-encoded), from the host root: "/drive/v3/files/a%2Fb"
  web::Params query;   // decoded, repeats kept
  std::optional<boost::json::value> body;  // the JSON body, or the metadata part of an upload
};

class GoogleDiscovery {
 public:
  // Reads <dir>/<api>/<version>/<api>-gen.go; dir is $KIVO_GOOGLE_DISCOVERY_DIR or Debian's
  // /usr/share/gocode/src/google.golang.org/api. Throws std::runtime_error when absent.
  static GoogleDiscovery load(std::string_view api, std::string_view version);
  static GoogleDiscovery from_file(const std::string& path);

  // For what the packaged snapshot lacks. method_id "*" allows the parameter on every method.
  void allow_parameter(std::string method_id, std::string name);
  void allow_member(std::string schema, std::string member);
  // A method the snapshot lacks; path relative to the API's base path, as in discovery.
  void add_method(std::string id, std::string http_method, std::string path,
                  std::string request_schema = {});

  bool has_method(std::string_view id) const;
  // The method whose verb and path (or media upload path) match the request.
  std::optional<std::string> method_for(std::string_view http_method, std::string_view path) const;

  // Everything in the request that the description does not allow; empty when it conforms.
  std::vector<std::string> check(const DiscoveryRequest& request) const;
  // The same for a recorded request: the JSON body, or the metadata of a multipart upload.
  std::vector<std::string> check(const RecordedRequest& request) const;
  // Checks every request; each problem is prefixed with the request's verb and target.
  std::vector<std::string> check_all(const std::vector<RecordedRequest>& requests) const;
  // Members of `value` that `schema` (a struct name: "File", "Permission") does not declare.
  std::vector<std::string> check_object(std::string_view schema,
                                        const boost::json::value& value) const;
  // Declared members of a schema, empty when unknown.
  std::set<std::string> members(std::string_view schema) const;

 private:
  struct Method {
    std::string id;
    std::string http_method;
    std::vector<std::string> paths;  // from the host root: base path + path, upload paths
    boost::json::object parameters;
    std::string request_schema;
  };
  struct Field {
    std::string name;
    std::string type;  // struct name the member holds, when it is a schema
  };
  const Method* find(const DiscoveryRequest& request) const;
  void check_members(std::string_view schema, const boost::json::value& value,
                     const std::string& where, std::vector<std::string>& problems) const;

  std::string base_path_;  // "/drive/v3/"
  std::vector<Method> methods_;
  std::map<std::string, std::vector<Field>, std::less<>> schemas_;
  std::map<std::string, std::set<std::string>, std::less<>> allowed_parameters_;
  std::map<std::string, std::set<std::string>, std::less<>> allowed_members_;
};

}  // namespace kivo::testing
