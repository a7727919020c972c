#pragma once
// JSON helpers of the host: plain data, snake_case keys, field selection, the shared writer.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace kivo_core {

// An arena for a tree that is passed on and then dropped (an outside answer, a converted copy),
// its values never freed one by one. Its first room is in the one block that holds it, below
// the size from which each block glibc hands out first sweeps its fast bins; a tree that
// outgrows it goes on in blocks of its own, each twice the last.
boost::json::storage_ptr json_arena();

// Plain data of a handler result; a JSON value is already plain and passes through.
boost::json::value to_dict(const boost::json::value& data);
// Raw body bytes of a response object: the parsed JSON when they are JSON, else the text.
boost::json::value to_dict(const std::string& body_bytes);

// Key rule: "-" and " " become "_"; "_" goes before an upper-case letter that follows a
// lower-case letter or digit, or that ends an upper-case run before a lower-case letter; all is
// lower-cased ("HTTPResponse" -> "http_response", "userID" -> "user_id"). Keys that are data stay
// verbatim: those starting with "$" and those holding other characters than ASCII letters,
// digits, "_", "-" and " " (e-mails, logins with dots, URLs, paths).
struct SnakeCaseOptions {
  // Members whose object value is keyed by data (names, schema definitions): that object's own
  // keys stay as they are; its values are converted as usual.
  std::set<std::string, std::less<>> preserve_keys_under = {"languages", "properties", "$defs",
                                                            "patternProperties", "definitions"};
  // When true, nothing inside such a member's value is converted, at any depth.
  bool preserve_whole_value = false;
};
// The options above as declared, made once (a default-made set costs its nodes at each call).
const SnakeCaseOptions& default_snake_case_options();

std::string to_snake_case(std::string_view key);
// The copy is built in `sp` when one is given (an arena: one block for the whole copy instead
// of one per node).
boost::json::value convert_keys_to_snake_case(
    const boost::json::value& data, const SnakeCaseOptions& options = default_snake_case_options(),
    const boost::json::storage_ptr& sp = {});

// Keeps only the dot paths in `paths`: a top-level name keeps its whole value, "a.b" keeps only
// member "b" of "a"; arrays are reduced item by item. Missing members are left out; a value
// without members (text, number, null) inside a selected path is kept as it is.
boost::json::value filter_json(const boost::json::value& data,
                               const std::vector<std::string>& paths);
// The same on data the caller gives up: kept values are moved where their storage is `sp`, and
// the result is built in `sp`.
boost::json::value filter_json(boost::json::value&& data, const std::vector<std::string>& paths,
                               const boost::json::storage_ptr& sp);

// filter_json prepared once for many values.
class FieldSelection {
 public:
  struct Node {
    bool whole = false;  // the value is kept as it is
    std::map<std::string, Node, std::less<>> children;

    Node() = default;
    Node(Node&&) = default;
    Node& operator=(Node&&) = default;
    // Without a frame per level: a path's depth is the caller's.
    ~Node();
  };

  explicit FieldSelection(const std::vector<std::string>& paths);
  boost::json::value select(const boost::json::value& data,
                            const boost::json::storage_ptr& sp = {}) const;
  boost::json::value select(boost::json::value&& data, const boost::json::storage_ptr& sp) const;

 private:
  std::shared_ptr<const Node> root_;  // immutable
};

// Writes `value` with ", " and ": " separators, members in their order.
std::string write_json_spaced(const boost::json::value& value);

}  // namespace kivo_core
