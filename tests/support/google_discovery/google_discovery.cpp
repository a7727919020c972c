/*
 * Checks recorded test requests, and single JSON values, against what a generated Go client source
 * says of an API. Loading scans that source once: structs become schemas of member names, and JSON
 * kept in comments becomes methods with paths, parameters and a body schema. A recorded request is
 * reduced to method, path, query and parsed body, matched to one method, then compared with its
 * description. Findings come back as a list of texts, empty when nothing was objected to.
 * Allowances and added methods change the loaded object, so they must come before the checks they
 * should affect.
 */
#include "tests/support/google_discovery/google_discovery.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kivo::testing {

namespace {

// Parameters every Google API method takes (the discovery document's top-level "parameters").
const std::set<std::string, std::less<>> STANDARD_PARAMETERS = {
    "$.xgafv",     "access_token", "alt",       "callback",        "fields",     "key",
    "oauth_token", "prettyPrint",  "quotaUser", "upload_protocol", "uploadType", "userIp"};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Drops the indentation and one leading "//". The space after the slashes stays, which the JSON
// parser ignores.
std::string strip_comment(std::string_view line) {
  while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
  if (line.starts_with("//")) line.remove_prefix(2);
  return std::string(line);
}

// Turns a path template into a regular expression: "{name}" matches one segment, "{+name}" may
// span slashes, and other characters stand for themselves. Each "{" must have its "}".
std::string path_pattern(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '{') {
      const auto end = path.find('}', i);
      out += path[i + 1] == '+' ? ".+" : "[^/]+";
      // Moves to the closing brace, so the loop's own step continues after the placeholder and its
      // name never reaches the pattern.
      i = end;
    } else if (std::string_view(".^$|()[]*+?\\").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// The whole path has to match: "/files/{id}" accepts "/files/a" but not "/files/a/copy".
bool path_matches(const std::string& templ, std::string_view path) {
  return std::regex_match(path.begin(), path.end(), std::regex(path_pattern(templ)));
}

// A missing member and one that is not a string both read as empty, which callers take as "not
// given".
std::string text_of(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Accepts a value only if the number uses up the whole text: "12x", "+5", an empty text and a
// number too large for long long all give nullopt.
std::optional<long long> to_integer(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns the first mismatch as a text, or an empty string when the value fits. The value is one
// occurrence from the query, so a repeated parameter is checked once per occurrence.
std::string check_value(const std::string& name, const boost::json::object& spec,
                        const std::string& value) {
  const std::string type = text_of(spec, "type");
  if (type == "boolean" && value != "true" && value != "false")
    return "parameter " + name + " is not a boolean: \"" + value + "\"";
  if (type == "integer") {
    const auto number = to_integer(value);
    if (!number) return "parameter " + name + " is not an integer: \"" + value + "\"";
    // The description holds its limits as strings, and both are inclusive: with maximum "1000",
    // 1000 passes and 1001 is reported. An empty limit means there is none.
    const std::string minimum = text_of(spec, "minimum");
    const std::string maximum = text_of(spec, "maximum");
    if (!minimum.empty() && *number < *to_integer(minimum))
      return "parameter " + name + " below its minimum " + minimum + ": " + value;
    if (!maximum.empty() && *number > *to_integer(maximum))
      return "parameter " + name + " above its maximum " + maximum + ": " + value;
  }
  if (const auto* values = spec.if_contains("enum"); values && values->is_array()) {
    bool found = false;
    for (const auto& v : values->as_array())
      found = found || (v.is_string() && v.as_string() == value);
    if (!found) return "parameter " + name + " has a value outside its enum: \"" + value + "\"";
  }
  return {};
}

std::optional<std::string> decoded_header(const RecordedRequest& request, std::string_view name) {
  return request.header(name);
}

}  // namespace

GoogleDiscovery GoogleDiscovery::load(std::string_view api, std::string_view version) {
  const char* dir = std::getenv("KIVO_GOOGLE_DISCOVERY_DIR");
  // A variable that is set but empty counts as unset. For "drive" and "v3" the file read is
  // drive/v3/drive-gen.go under this root.
  const std::string root = dir && *dir ? dir : "/usr/share/gocode/src/google.golang.org/api";
  return from_file(root + "/" + std::string(api) + "/" + std::string(version) + "/" +
                   std::string(api) + "-gen.go");
}

// Reads line by line in one of three states: inside a struct, inside a commented JSON entry, or
// between them looking for the start of either. The base path constant has to come before the
// entries, because each method path is joined to it as its entry ends.
GoogleDiscovery GoogleDiscovery::from_file(const std::string& path) {
  GoogleDiscovery discovery;
  std::istringstream in(read_text(path));
  std::string line;
  const std::regex base_re(R"re(^const basePath = "https?://[^/]+(/[^"]*)")re");
  const std::regex struct_re(R"(^type (\w+) struct \{$)");
  // Group 1 is the Go type, group 2 the JSON name without options such as omitempty. Fields tagged
  // "-" are never sent and are left out below.
  const std::regex field_re(R"re(^\t\w+ (\S+) `json:"([^",]+)[^`]*`)re");
  std::smatch m;
  std::string current_struct;
  bool in_entry = false;
  std::string entry;
  while (std::getline(in, line)) {
    if (!current_struct.empty()) {
      if (line == "}") {
        current_struct.clear();
      } else if (std::regex_search(line, m, field_re) && m[2] != "-") {
        std::string type = m[1];
        // Strips pointer and slice marks to reach the element type: "[]*User" becomes "*User",
        // then "User". That bare name is what check_members looks up in the schemas. A map type
        // starts with neither mark and stays as it is.
        while (!type.empty() && (type.front() == '*' || type.front() == '['))
          type.erase(0, type.front() == '[' ? type.find(']') + 1 : 1);
        discovery.schemas_[current_struct].push_back(Field{m[2], type});
      }
      continue;
    }
    if (std::regex_search(line, m, base_re)) discovery.base_path_ = m[1];
    if (std::regex_search(line, m, struct_re)) {
      current_struct = m[1];
      // Creates the entry even if no field follows, so an empty struct is a known schema without
      // members and not an unknown one.
      discovery.schemas_[current_struct];
      continue;
    }
    if (!in_entry) {
      // The start and end markers are compared with exactly one space after the slashes. Braces of
      // nested objects are indented further and so do not end the entry.
      if (line == "\t// {") {
        in_entry = true;
        entry = "{";
      }
      continue;
    }
    entry += strip_comment(line);
    entry += '\n';
    // The closing line has already been appended, so the entry is complete JSON here.
    if (line != "\t// }") continue;
    in_entry = false;
    boost::json::object object;
    try {
      object = boost::json::parse(entry).as_object();
    } catch (const std::exception&) {
      // A comment block that looks like an entry but does not parse is passed over, and the scan
      // goes on with the next line.
      continue;
    }
    Method method;
    method.id = text_of(object, "id");
    method.http_method = text_of(object, "httpMethod");
    if (method.id.empty() || method.http_method.empty()) continue;
    method.paths.push_back(discovery.base_path_ + text_of(object, "path"));
    if (const auto* upload = object.if_contains("mediaUpload"); upload && upload->is_object()) {
      if (const auto* protocols = upload->as_object().if_contains("protocols")) {
        // Each upload protocol has its own path, stored without the base path prefix. The method
        // then answers to any of its paths.
        for (const auto& [name, protocol] : protocols->as_object()) {
          (void)name;
          method.paths.push_back(text_of(protocol.as_object(), "path"));
        }
      }
    }
    if (const auto* params = object.if_contains("parameters"); params && params->is_object())
      method.parameters = params->as_object();
    if (const auto* req = object.if_contains("request"); req && req->is_object())
      method.request_schema = text_of(req->as_object(), "$ref");
    discovery.methods_.push_back(std::move(method));
  }
  // Fails at load time when nothing was recognised; otherwise each later request would be reported
  // as having no method.
  if (discovery.methods_.empty()) throw std::runtime_error("no method descriptions in " + path);
  return discovery;
}

// The method id "*" makes the name acceptable for every method, as check looks under both keys.
void GoogleDiscovery::allow_parameter(std::string method_id, std::string name) {
  allowed_parameters_[std::move(method_id)].insert(std::move(name));
}

void GoogleDiscovery::allow_member(std::string schema, std::string member) {
  allowed_members_[std::move(schema)].insert(std::move(member));
}

// The path is given relative to the base path, so this belongs after loading. Only path parameters
// are described here; a query parameter outside the standard ones needs allow_parameter.
void GoogleDiscovery::add_method(std::string id, std::string http_method, std::string path,
                                 std::string request_schema) {
  Method method;
  method.id = std::move(id);
  method.http_method = std::move(http_method);
  method.paths.push_back(base_path_ + path);
  method.request_schema = std::move(request_schema);
  // Path parameters of an added method are its {names}.
  for (std::size_t i = path.find('{'); i != std::string::npos; i = path.find('{', i + 1)) {
    // For "files/{+name}" the braces are at 6 and 12, so five characters from 7 give "+name", and
    // the plus is then dropped.
    std::string name = path.substr(i + 1, path.find('}', i) - i - 1);
    if (!name.empty() && name.front() == '+') name.erase(0, 1);
    method.parameters[name] = boost::json::object{{"location", "path"}, {"required", true}};
  }
  methods_.push_back(std::move(method));
}

bool GoogleDiscovery::has_method(std::string_view id) const {
  for (const auto& method : methods_)
    if (method.id == id) return true;
  return false;
}

// The result points into methods_, so a later add_method may invalidate it. It is null when no
// method fits.
const GoogleDiscovery::Method* GoogleDiscovery::find(const DiscoveryRequest& request) const {
  // Literal paths win over templates ("files/generateIds" over "files/{fileId}").
  const Method* best = nullptr;
  std::size_t best_literal = 0;
  for (const auto& method : methods_) {
    if (method.http_method != request.method) continue;
    for (const auto& path : method.paths) {
      if (!path_matches(path, request.path)) continue;
      // Scores a path by its length up to the first placeholder: "/drive/v3/files/generateIds"
      // scores 27 and "/drive/v3/files/{fileId}" 16. On a tie the method stored first stays.
      const std::size_t literal =
          path.find('{') == std::string::npos ? path.size() : path.find('{');
      if (!best || literal > best_literal) {
        best = &method;
        best_literal = literal;
      }
    }
  }
  return best;
}

std::optional<std::string> GoogleDiscovery::method_for(std::string_view http_method,
                                                       std::string_view path) const {
  const Method* method =
      find(DiscoveryRequest{std::string(http_method), std::string(path), {}, {}});
  if (!method) return std::nullopt;
  return method->id;
}

// Gathers all problems instead of stopping at the first, except when no method matches, since
// there is then nothing to compare with.
std::vector<std::string> GoogleDiscovery::check(const DiscoveryRequest& request) const {
  std::vector<std::string> problems;
  const Method* method = find(request);
  if (!method) {
    problems.push_back("no method " + request.method + " " + request.path);
    return problems;
  }
  const auto allowed = [&](const std::string& name) {
    for (const std::string_view key : {std::string_view(method->id), std::string_view("*")}) {
      const auto it = allowed_parameters_.find(key);
      if (it != allowed_parameters_.end() && it->second.contains(name)) return true;
    }
    return false;
  };
  std::map<std::string, int> counts;
  for (const auto& [name, value] : request.query) {
    // Counted before the exemptions below, so a standard or allowed parameter sent twice is still
    // reported unless the method describes it as repeated.
    ++counts[name];
    if (STANDARD_PARAMETERS.contains(name) || allowed(name)) continue;
    const auto* spec = method->parameters.if_contains(name);
    if (!spec) {
      problems.push_back(method->id + " has no parameter " + name);
      continue;
    }
    const auto& object = spec->as_object();
    if (text_of(object, "location") != "query") {
      problems.push_back(method->id + ": " + name + " belongs in the path, not the query");
      continue;
    }
    if (auto problem = check_value(name, object, value); !problem.empty())
      problems.push_back(method->id + ": " + problem);
  }
  for (const auto& [name, count] : counts) {
    const auto* spec = method->parameters.if_contains(name);
    const bool repeated = spec && spec->as_object().if_contains("repeated") &&
                          spec->as_object().at("repeated").is_bool() &&
                          spec->as_object().at("repeated").as_bool();
    if (count > 1 && !repeated)
      problems.push_back(method->id + ": parameter " + name + " sent " + std::to_string(count) +
                         " times");
  }
  // Only query parameters can be missing here: a path parameter must have had at least one
  // character for the path to match.
  for (const auto& [name, spec] : method->parameters) {
    const auto& object = spec.as_object();
    const auto* required = object.if_contains("required");
    if (text_of(object, "location") == "query" && required && required->is_bool() &&
        required->as_bool() && !counts.contains(std::string(name)))
      problems.push_back(method->id + ": required parameter " + std::string(name) + " missing");
  }
  if (request.body) {
    if (method->request_schema.empty())
      problems.push_back(method->id + " takes no request body");
    else
      check_members(method->request_schema, *request.body, method->id + " body", problems);
  }
  return problems;
}

std::vector<std::string> GoogleDiscovery::check(const RecordedRequest& request) const {
  // A chunk sent to a resumable session's address belongs to the upload it continues.
  if (request.query_param("upload_id")) return {};
  DiscoveryRequest plain;
  plain.method = request.method;
  // Without a "?" the search gives npos and substr keeps the whole target.
  plain.path = request.target.substr(0, request.target.find('?'));
  plain.query = request.query;
  const std::string content_type = decoded_header(request, "Content-Type").value_or("");
  const auto upload_type = request.query_param("uploadType");
  try {
    if (content_type.starts_with("multipart/related")) {
      const auto parts = parse_multipart_related(content_type, request.body);
      // The first part is taken as the JSON metadata; the parts after it are not parsed.
      if (!parts.empty()) plain.body = boost::json::parse(parts.front().data);
    } else if (upload_type == "media") {
      // The content itself.
    } else if (content_type.starts_with("application/json") && !request.body.empty()) {
      plain.body = boost::json::parse(request.body);
    }
  } catch (const std::exception& e) {
    // An unreadable body ends the check with this single problem, so parameters are not looked at.
    return {request.method + " " + request.target + ": unreadable body: " + e.what()};
  }
  auto problems = check(plain);
  // uploadType is a standard parameter, which the check above lets through with any value, so its
  // value is tested here.
  if (upload_type && *upload_type != "media" && *upload_type != "multipart" &&
      *upload_type != "resumable")
    problems.push_back("uploadType " + *upload_type + " is none of media, multipart, resumable");
  return problems;
}

std::vector<std::string> GoogleDiscovery::check_all(
    const std::vector<RecordedRequest>& requests) const {
  std::vector<std::string> problems;
  for (const auto& request : requests)
    for (auto& problem : check(request))
      problems.push_back(request.method + " " + request.target + ": " + problem);
  return problems;
}

std::vector<std::string> GoogleDiscovery::check_object(std::string_view schema,
                                                       const boost::json::value& value) const {
  std::vector<std::string> problems;
  check_members(schema, value, std::string(schema), problems);
  return problems;
}

// An unknown schema and one without members both give an empty set.
std::set<std::string> GoogleDiscovery::members(std::string_view schema) const {
  std::set<std::string> out;
  if (const auto it = schemas_.find(schema); it != schemas_.end())
    for (const auto& field : it->second) out.insert(field.name);
  return out;
}

// Compares member names at every depth, not the types of plain values. The where text grows on the
// way down, so an unknown member "nick" of a listed owner reads "File.owners[]: User has no member
// nick".
void GoogleDiscovery::check_members(std::string_view schema, const boost::json::value& value,
                                    const std::string& where,
                                    std::vector<std::string>& problems) const {
  const auto it = schemas_.find(schema);
  if (it == schemas_.end()) {
    problems.push_back(where + ": unknown schema " + std::string(schema));
    return;
  }
  if (value.is_array()) {
    // Field types keep no trace of being lists, so each item is checked against the same schema.
    for (const auto& item : value.as_array()) check_members(schema, item, where + "[]", problems);
    return;
  }
  if (!value.is_object()) {
    problems.push_back(where + ": " + std::string(schema) + " is not an object");
    return;
  }
  const auto allowed = allowed_members_.find(schema);
  for (const auto& [key, member] : value.as_object()) {
    const std::string name(key);
    const Field* field = nullptr;
    for (const auto& f : it->second)
      if (f.name == name) field = &f;
    if (!field) {
      // Allowances are looked up by exact schema name, with no "*" here. An allowed member's own
      // content is not examined.
      if (allowed == allowed_members_.end() || !allowed->second.contains(name))
        problems.push_back(where + ": " + std::string(schema) + " has no member " + name);
      continue;
    }
    // Types that are not schemas, such as string or a map, end the descent, and an explicit null
    // is accepted for any known member.
    if (schemas_.contains(field->type) && !member.is_null())
      check_members(field->type, member, where + "." + name, problems);
  }
}

}  // namespace kivo::testing
