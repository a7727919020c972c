/*
 * Reshapes parsed JSON: it rewrites member names to snake case, cuts a document down to selected
 * dotted paths, and supplies an arena for the results. Both transformations walk the value
 * recursively and build a new one in the storage the caller passes. Field paths are first compiled
 * into a tree of names, which a FieldSelection shares and can apply to many documents.
 */
#include "platform/kivo_core/json.h"

#include "platform/json_text/writer.h"

#include <algorithm>
#include <type_traits>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

namespace kivo_core {
namespace json = boost::json;

// glibc takes a request of 1,009 bytes or more from its large bins, and first consolidates its
// fast bins: the block that holds this arena, with its first room, stays below.
class RoomyArena final : public json::memory_resource {
 private:
  // Served from `room_` first and from further blocks once that is used up.
  void* do_allocate(std::size_t n, std::size_t align) override { return arena_.allocate(n, align); }
  // Single blocks are not given back; the memory goes all at once when the arena is destroyed.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  // Stands before `arena_`, which is built on it and must be destroyed first.
  unsigned char room_[768];
  json::monotonic_resource arena_{room_, sizeof room_};
};
// The reference count added by make_shared_resource shares the block, and 900 leaves at least 109
// bytes below the limit of 1,009 for it.
static_assert(sizeof(RoomyArena) <= 900);

}  // namespace kivo_core

// Lets Boost.JSON skip freeing values element by element, which is valid only while do_deallocate
// does nothing. It must be declared before the arena's first use below.
template <>
struct boost::json::is_deallocate_trivial<kivo_core::RoomyArena> : std::true_type {};

namespace kivo_core {

// Each call makes a separate arena, kept alive by the storage pointers of the values in it.
// Replaced or erased values keep occupying memory until the last of those goes.
json::storage_ptr json_arena() { return json::make_shared_resource<RoomyArena>(); }

namespace {

// Plain ASCII ranges, independent of the locale; bytes of multi-byte UTF-8 characters match none
// of them.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return is_upper(c) || is_lower(c) || is_digit(c) || c == '_' || c == '-' || c == ' ';
}

void snake_case_into(std::string_view key, std::string& out);

// `key` is the buffer the converted keys are written to, reused from member to member.
json::value convert(const json::value& data, const SnakeCaseOptions& options, bool keep_own_keys,
                    const json::storage_ptr& sp, std::string& key) {
  // Arrays pass `keep_own_keys` on, so a list of objects under a preserved name is treated like a
  // single object there.
  if (const auto* array = data.if_array()) {
    json::array out(sp);
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(convert(item, options, keep_own_keys, sp, key));
    return out;
  }
  const auto* object = data.if_object();
  if (object == nullptr) return json::value(data, sp);
  json::object out(sp);
  out.reserve(object->size());
  for (const auto& [json_key, value] : *object) {
    const std::string_view name(json_key.data(), json_key.size());
    // Looks up the name as it is in the input, before conversion. The exemption covers one level:
    // with "labels" preserved, {"labels": {"FooBar": {"BazQux": 1}}} keeps FooBar but turns BazQux
    // into baz_qux, unless preserve_whole_value copies everything below unchanged.
    const bool data_keyed = !keep_own_keys && options.preserve_keys_under.contains(name);
    if (keep_own_keys) {
      key.assign(name);
    } else {
      snake_case_into(name, key);
    }
    // Two names may convert to the same key, such as "fooBar" and "foo_bar"; the later value then
    // replaces the earlier one.
    auto& slot = out[key];  // before the conversion below reuses `key`
    slot = data_keyed && options.preserve_whole_value
               ? json::value(value, sp)
               : convert(value, options, data_keyed, sp, key);
  }
  return out;
}

using PathTree = FieldSelection::Node;

// Merges the paths by shared prefix: "a.b" and "a.c" give one node "a" with two whole children. An
// empty list gives a root without children, which reduces an object to {}.
PathTree path_tree(const std::vector<std::string>& paths) {
  PathTree root;
  for (const auto& path : paths) {
    PathTree* node = &root;
    std::string_view rest = path;
    // Stops at a node already taken whole, so "a.b" after "a" adds nothing.
    while (!node->whole) {
      const auto dot = rest.find('.');
      node = &node->children[std::string(rest.substr(0, dot))];
      if (dot == std::string_view::npos) {
        node->whole = true;
        // The reverse order: "a" after "a.b" drops the narrower choice, as the whole value
        // includes it.
        node->children.clear();
      } else {
        rest.remove_prefix(dot + 1);
      }
    }
  }
  return root;
}

// `V` is `const json::value&` (the input is copied) or `json::value` (it is consumed).
template <class V, class T>
decltype(auto) pass_on(T& part) {
  if constexpr (std::is_lvalue_reference_v<V>) {
    return static_cast<const T&>(part);
  } else {
    return std::move(part);
  }
}

template <class V>
json::value select(V&& data, const PathTree& tree, const json::storage_ptr& sp) {
  // A consumed value is moved only if it already lives in `sp`; otherwise Boost.JSON copies it.
  if (tree.whole) return json::value(std::forward<V>(data), sp);
  if (auto* array = data.if_array()) {
    json::array out(sp);
    out.reserve(array->size());
    // The tree is not descended for an array, so "items.name" picks `name` from each element of
    // `items`.
    for (auto& item : *array) out.push_back(select<V>(pass_on<V>(item), tree, sp));
    return out;
  }
  auto* object = data.if_object();
  // A scalar is kept even when the path goes deeper: "a.b" on {"a": 5} gives {"a": 5}.
  if (object == nullptr) return json::value(std::forward<V>(data), sp);
  // Each selected name is looked up (a member's key is read only when its length matches), and
  // the kept members stand in the data's order.
  using Member = decltype(object->begin());
  std::vector<std::pair<Member, const PathTree*>> kept;
  kept.reserve(tree.children.size());
  for (const auto& [name, child] : tree.children) {
    const auto member = object->find(name);
    if (member != object->end()) kept.emplace_back(member, &child);
  }
  // Iterators into one object compare by position, which restores the input order after the
  // lookups by name.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out(kept.size(), sp);
  for (const auto& [member, child] : kept)
    out.emplace(member->key(), select<V>(pass_on<V>(member->value()), *child, sp));
  return out;
}

}  // namespace

json::value to_dict(const json::value& data) { return data; }

json::value to_dict(const std::string& body_bytes) {
  boost::system::error_code error;
  auto parsed = json::parse(body_bytes, error);
  // A body that does not parse, an empty one included, is returned as a JSON string of its text
  // instead of raising an error.
  if (error) return json::string(body_bytes);
  return parsed;
}

namespace {

void snake_case_into(std::string_view key, std::string& out) {
  // `key` must not point into `out`, which is emptied before `key` is read.
  out.clear();
  // Keys that are not names ("$ref", GitHub's reaction counts "+1" and "-1", "2024-01") stay.
  if ((!key.empty() && !is_upper(key[0]) && !is_lower(key[0]) && key[0] != '_') ||
      !std::all_of(key.begin(), key.end(), is_name_char)) {
    out.assign(key);
    return;
  }
  // At most one "_" goes before each character: written through a pointer, trimmed once.
  out.resize(2 * key.size());
  // The doubled size is the upper bound: "aB" may use 4 characters and needs 3 for "a_b".
  char* w = out.data();
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '-' || c == ' ') {
      *w++ = '_';
      continue;
    }
    if (is_upper(c) && i > 0) {
      const char previous = key[i - 1];
      // Finds the last capital of a run that starts a new word: "HTMLParser" becomes
      // "html_parser", while "userID" becomes "user_id" because nothing follows the D.
      const bool ends_upper_run = is_upper(previous) && i + 1 < key.size() && is_lower(key[i + 1]);
      if (is_lower(previous) || is_digit(previous) || ends_upper_run) *w++ = '_';
    }
    *w++ = is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace

std::string to_snake_case(std::string_view key) {
  std::string out;
  snake_case_into(key, out);
  return out;
}

const SnakeCaseOptions& default_snake_case_options() {
  static const SnakeCaseOptions options;
  return options;
}

json::value convert_keys_to_snake_case(const json::value& data, const SnakeCaseOptions& options,
                                       const json::storage_ptr& sp) {
  std::string key;
  return convert(data, options, false, sp, key);
}

// Flattens the tree level by level. Default destruction would recurse once per level, and a path
// with very many dots could exhaust the stack.
FieldSelection::Node::~Node() {
  std::vector<decltype(children)> pending;
  if (!children.empty()) pending.push_back(std::move(children));
  while (!pending.empty()) {
    auto level = std::move(pending.back());
    pending.pop_back();
    for (auto& [name, child] : level)
      if (!child.children.empty()) pending.push_back(std::move(child.children));
  }
}

FieldSelection::FieldSelection(const std::vector<std::string>& paths)
    : root_(std::make_shared<const Node>(path_tree(paths))) {}

json::value FieldSelection::select(const json::value& data, const json::storage_ptr& sp) const {
  // Qualified because the member function hides the free template of the same name.
  return kivo_core::select<const json::value&>(data, *root_, sp);
}

json::value FieldSelection::select(json::value&& data, const json::storage_ptr& sp) const {
  return kivo_core::select<json::value>(std::move(data), *root_, sp);
}

json::value filter_json(const json::value& data, const std::vector<std::string>& paths) {
  // Compiles the paths on each call; for repeated use, a kept FieldSelection saves that work.
  return FieldSelection(paths).select(data);
}

json::value filter_json(json::value&& data, const std::vector<std::string>& paths,
                        const json::storage_ptr& sp) {
  return FieldSelection(paths).select(std::move(data), sp);
}

std::string write_json_spaced(const json::value& value) { return kivo::json_text::spaced(value); }

}  // namespace kivo_core
