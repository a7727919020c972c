/*
 * Digests the parts of a Docs document that its content refers to by name or id, so that later
 * steps can look them up directly. Four sections are read independently: named styles, inline
 * objects, footnotes and lists. Styles take two passes, first collected and then merged with
 * NORMAL_TEXT. Each list is reduced to one preset name by mapping the glyphs of its first two
 * levels to format names and walking a small tree with them. A malformed member ends the whole
 * digest with an exception.
 */
#include "kivo_server_plugins/google_docs/helper/document_resource.h"

#include <stdexcept>
#include <string>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/common/dict.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"

namespace kivo::google_docs::helper {

namespace json = boost::json;
using copy_content::as_object;
using copy_content::object_or_empty;
using copy_content::require_array;
using copy_content::require_object;
using copy_content::require_string;

namespace {

// Maps a glyph symbol or glyph type to the format name used as a key in the preset tree. Some
// names, such as CIRCLE, SQUARE and ROMAN, have no row at the top of that tree, so a list starting
// with them gets the default preset.
const json::object& nesting_format() {
  static const json::object table{
      {"\u2794", "ARROW"},
      {"\u27A2", "ARROW3D"},
      {"\u274F", "CHECKBOX"},
      {"\u25CB", "CIRCLE"},
      {"\u25C6", "DIAMOND"},
      {"\u2756", "DIAMONDX"},
      {"\u25C7", "HOLLOWDIAMOND"},
      {"\u25CF", "DISC"},
      {"\u25A0", "SQUARE"},
      {"\u2605", "STAR"},
      {"\u25C4", "LEFTTRIANGLE"},
      {"ALPHA", "ALPHA"},
      {"UPPER_ALPHA", "UPPER_ALPHA"},
      {"DECIMAL", "DECIMAL"},
      {"ZERO_DECIMAL", "ZERO_DECIMAL"},
      {"ROMAN", "ROMAN"},
      {"UPPER_ROMAN", "UPPER_ROMAN"},
  };
  return table;
}

// A string ends the walk whatever the second level is; an object branches on the second level.
// Each object here needs a "DEFAULT" string, since the walk reads it with at() when no row
// matches.
const json::object& glyph_preset_tree() {
  static const json::object tree{
      {"DEFAULT", DEFAULT_BULLET_PRESET},
      {"ARROW", "BULLET_ARROW_DIAMOND_DISC"},
      {"ARROW3D", "BULLET_ARROW3D_CIRCLE_SQUARE"},
      {"CHECKBOX", "BULLET_CHECKBOX"},
      {"DIAMOND", "BULLET_DIAMOND_CIRCLE_SQUARE"},
      {"DIAMONDX",
       {{"DEFAULT", "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
        {"HOLLOWDIAMOND", "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
        {"ARROW3D", "BULLET_DIAMONDX_ARROW3D_SQUARE"}}},
      {"DISC", DEFAULT_BULLET_PRESET},
      {"LEFTTRIANGLE", "BULLET_LEFTTRIANGLE_DIAMOND_DISC"},
      {"STAR", "BULLET_STAR_CIRCLE_SQUARE"},
      {"DECIMAL",
       {{"DEFAULT", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
        {"ALPHA", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
        {"DECIMAL", "NUMBERED_DECIMAL_NESTED"}}},
      {"UPPER_ALPHA", "NUMBERED_UPPERALPHA_ALPHA_ROMAN"},
      {"UPPER_ROMAN", "NUMBERED_UPPERROMAN_UPPERALPHA_DECIMAL"},
      {"ZERO_DECIMAL", "NUMBERED_ZERODECIMAL_ALPHA_ROMAN"},
  };
  return tree;
}

json::object get_styles(const json::object& document_data) {
  json::object styles;
  const json::object named_styles = object_or_empty(document_data, "namedStyles", "document");
  const auto* list = named_styles.if_contains("styles");
  // A missing or null list means no named styles, which the inheritance step accepts; any other
  // type than an array is an error.
  if (list == nullptr || list->is_null()) return styles;
  if (!list->is_array()) {
    throw copy_content::DocumentFormatError("Member \"styles\" of namedStyles must be an array");
  }
  for (const auto& item : list->get_array()) {
    const json::object& style = as_object(item, "namedStyles.styles");
    // A style without a string namedStyleType is stored under the empty name. Styles with the same
    // name overwrite each other, so the last one stays.
    std::string name;
    if (const auto* type = style.if_contains("namedStyleType"); type && type->is_string())
      name = std::string(type->get_string());
    json::object entry;
    entry["text_style"] = require_object(style, "textStyle", "named style");
    entry["paragraph_style"] = require_object(style, "paragraphStyle", "named style");
    styles[name] = std::move(entry);
  }
  return styles;
}

// Merges NORMAL_TEXT into each other style in place. An empty map is left alone, but styles
// without NORMAL_TEXT are an error, as there is nothing to inherit from.
void process_style_inheritance(json::object& styles) {
  const auto* normal = styles.if_contains("NORMAL_TEXT");
  if (normal == nullptr) {
    if (styles.empty()) return;
    throw copy_content::DocumentFormatError("Missing member \"NORMAL_TEXT\" in named styles");
  }
  // Copied out, so the base does not depend on the map whose values are replaced in the loop.
  const json::object base = normal->get_object();
  for (auto& member : styles) {
    if (member.key() == "NORMAL_TEXT") continue;
    // Entries share the shape {"text_style", "paragraph_style"}, so one recursive merge covers
    // both halves.
    member.value() = common::combine_dict_recursive(member.value().get_object(), base);
  }
}

json::object get_inline_images(const json::object& document_data) {
  json::object images;
  for (const auto& [id, value] : object_or_empty(document_data, "inlineObjects", "document")) {
    const json::object& inline_object = as_object(value, "inlineObjects");
    const json::object& properties =
        require_object(inline_object, "inlineObjectProperties", "inline object");
    const json::object& embedded =
        require_object(properties, "embeddedObject", "inlineObjectProperties");
    const auto* image = embedded.if_contains("imageProperties");
    // An embedded object without image properties is not an image and gets no entry; its id is
    // simply absent from the result.
    if (image == nullptr) continue;
    if (!image->is_object()) {
      throw copy_content::DocumentFormatError(
          "Member \"imageProperties\" of embeddedObject must be an object");
    }
    json::object entry;
    entry["uri"] = require_string(image->get_object(), "contentUri", "imageProperties");
    // The size sits on the embedded object itself, beside imageProperties, while the URI is inside
    // it.
    entry["size"] = copy_content::require_member(embedded, "size", "embeddedObject");
    images[id] = std::move(entry);
  }
  return images;
}

json::object get_list_bullet_formats(const json::object& document_data) {
  json::object formats;
  for (const auto& [id, value] : object_or_empty(document_data, "lists", "document")) {
    const json::object& list = as_object(value, "lists");
    const json::object& properties = require_object(list, "listProperties", "list");
    const json::array& levels = require_array(properties, "nestingLevels", "listProperties");
    // Guards the two unchecked reads below. Levels past the second are not looked at.
    if (levels.size() < 2) {
      throw copy_content::DocumentFormatError("List " + std::string(id) +
                                              " has fewer than two nesting levels");
    }
    // Levels with glyph types DECIMAL and ALPHA give ["DECIMAL", "ALPHA"], which leads to
    // NUMBERED_DECIMAL_ALPHA_ROMAN.
    const json::array bullet_formats{_get_bullet_format(as_object(levels[0], "nestingLevels")),
                                     _get_bullet_format(as_object(levels[1], "nestingLevels"))};
    formats[id] = _get_bullet_glyph_preset_name(bullet_formats);
  }
  return formats;
}

}  // namespace

json::value _get_bullet_format(const json::object& bullet_data) {
  const json::value* glyph = bullet_data.if_contains("glyphType");
  // The symbol is consulted only when glyphType is absent; a glyphType without a row gives null
  // even if a symbol is present.
  if (glyph == nullptr) glyph = bullet_data.if_contains("glyphSymbol");
  if (glyph == nullptr || !glyph->is_string()) return nullptr;
  const auto* format = nesting_format().if_contains(glyph->get_string());
  return format ? *format : json::value(nullptr);
}

// Walks the tree one format per level, from the outermost list level inwards, until it meets a
// preset name.
std::string _get_bullet_glyph_preset_name(const json::array& bullet_formats) {
  const json::object* current = &glyph_preset_tree();
  for (const auto& format : bullet_formats) {
    const json::value* entry =
        format.is_string() ? current->if_contains(format.get_string()) : nullptr;
    // A null or unknown format takes the default of the node reached so far: ["DECIMAL", null]
    // gives NUMBERED_DECIMAL_ALPHA_ROMAN, while ["SQUARE", "DISC"] stops at the root with
    // BULLET_DISC_CIRCLE_SQUARE.
    if (entry == nullptr) return std::string(current->at("DEFAULT").get_string());
    // ["STAR", "DISC"] ends here at the first step, and "DISC" is never read.
    if (entry->is_string()) return std::string(entry->get_string());
    if (!entry->is_object()) throw std::invalid_argument("Invalid bullet format tree");
    current = &entry->get_object();
  }
  // Reached when the formats run out on a branching node, as with ["DIAMONDX"] alone, or when the
  // array is empty.
  return std::string(current->at("DEFAULT").get_string());
}

DocumentResources get_document_resources(const json::object& document_data) {
  DocumentResources resources;
  resources.styles = get_styles(document_data);
  // Has to follow get_styles, as it completes the collected entries in place.
  process_style_inheritance(resources.styles);
  resources.inline_images = get_inline_images(document_data);
  resources.footnotes = object_or_empty(document_data, "footnotes", "document");
  resources.list_bullet_formats = get_list_bullet_formats(document_data);
  return resources;
}

}  // namespace kivo::google_docs::helper
