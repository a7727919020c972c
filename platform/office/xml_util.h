#pragma once
// pugixml helpers that match element and attribute names by local name, whatever the prefix
// (internal to the office library).
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "platform/office/markdown_text.h"
#include "platform/office/office.h"
#include "platform/office/zip_package.h"

namespace kivo::office::xml {

inline std::string_view local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

inline bool is(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node.name()) == local;
}

inline pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (auto c : node.children())
    if (is(c, local)) return c;
  return {};
}

// Calls `visit(node, depth)` on each node below `root` in document order (its children at depth
// 1), without recursion, until it answers true; that node is returned, or an empty one.
template <class Visit>
pugi::xml_node find_below(const pugi::xml_node& root, Visit&& visit) {
  pugi::xml_node node = root.first_child();
  std::size_t depth = 1;
  while (node) {
    if (visit(node, depth)) return node;
    if (auto first = node.first_child()) {
      node = first;
      ++depth;
      continue;
    }
    while (node != root && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node == root) break;
    node = node.next_sibling();
  }
  return {};
}

// Calls `visit(node, enter)` on the children of `container` in order; `enter(n)` makes the
// children of `n` come next, before the siblings still due (called for several nodes, the last
// one's children come first). The open levels are held on the heap, not the stack.
template <class Visit>
void walk(const pugi::xml_node& container, Visit&& visit) {
  std::vector<pugi::xml_node> next{container.first_child()};  // per open level
  const auto enter = [&](const pugi::xml_node& n) { next.push_back(n.first_child()); };
  while (!next.empty()) {
    const pugi::xml_node node = next.back();
    if (!node) {
      next.pop_back();
      continue;
    }
    next.back() = node.next_sibling();
    visit(node, enter);
  }
}

// The first element below `node` (depth first) with that local name.
inline pugi::xml_node descendant(const pugi::xml_node& node, std::string_view local) {
  return find_below(node, [&](const pugi::xml_node& n, std::size_t) { return is(n, local); });
}

inline std::string attr(const pugi::xml_node& node, std::string_view local) {
  for (auto a : node.attributes())
    if (local_name(a.name()) == local) return a.value();
  return {};
}

// A prefixed attribute ("r:id"), beside an unprefixed one of the same local name.
inline std::string prefixed_attr(const pugi::xml_node& node, std::string_view local) {
  for (auto a : node.attributes()) {
    const std::string_view name(a.name());
    if (name.find(':') != std::string_view::npos && local_name(a.name()) == local) return a.value();
  }
  return {};
}

// pugixml parses without recursion; the nesting is checked before a reader walks the tree.
inline pugi::xml_document parse(const std::string& text, const std::string& part) {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata))
    throw ConversionError("the part " + part + " is not well-formed XML");
  if (find_below(doc,
                 [](const pugi::xml_node&, std::size_t depth) { return depth > MAX_XML_DEPTH; }))
    throw NestingTooDeepError("document too deeply nested: the part " + part + " nests beyond " +
                              std::to_string(MAX_XML_DEPTH) + " levels");
  return doc;
}

// Relationships of `part`: id -> target resolved against the part (external targets as given),
// or with `types` id -> relationship type.
inline std::map<std::string, std::string> relationships(const ZipPackage& package,
                                                        const std::string& part,
                                                        bool types = false) {
  std::map<std::string, std::string> out;
  const auto slash = part.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
  const auto text = package.read(folder + "_rels/" + name + ".rels");
  if (!text) return out;
  const auto doc = parse(*text, types ? name : folder + "_rels/" + name + ".rels");
  for (auto rel : child(doc, "Relationships").children()) {
    if (!is(rel, "Relationship")) continue;
    const std::string value = attr(rel, types ? "Type" : "Target");
    out[attr(rel, "Id")] =
        types || attr(rel, "TargetMode") == "External" ? value : resolve_part(part, value);
  }
  return out;
}

// The cells of a table element, row by row: `cell(tc, text)` appends a cell's text; their size
// together is checked against `limit` as they are read.
template <class Cell>
std::vector<std::vector<std::string>> table_rows(const pugi::xml_node& tbl, std::size_t limit,
                                                 Cell&& cell) {
  std::vector<std::vector<std::string>> rows;
  std::size_t size = 0;
  for (auto tr : tbl.children()) {
    if (!is(tr, "tr")) continue;
    std::vector<std::string> row;
    for (auto tc : tr.children()) {
      if (!is(tc, "tc")) continue;
      std::string text;
      cell(tc, text);
      size += text.size();
      check_markdown_size(size, limit);
      row.push_back(std::move(text));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kivo::office::xml
