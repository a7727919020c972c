#pragma once
// The shared resources of a source document, digested once per copy: named styles completed
// from NORMAL_TEXT, inline images, footnotes and a bullet preset per list.
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <boost/json/object.hpp>

namespace kivo::google_docs::helper {

inline constexpr std::string_view DEFAULT_BULLET_PRESET = "BULLET_DISC_CIRCLE_SQUARE";

struct DocumentResources {
  // namedStyleType -> {"text_style", "paragraph_style"}
  boost::json::object styles;
  // inline object id -> {"uri", "size"}, for images only
  boost::json::object inline_images;
  // footnote id -> the document's footnote
  boost::json::object footnotes;
  // list id -> bullet preset name
  boost::json::object list_bullet_formats;
};

// DocumentFormatError (a value error) for a missing member the digest needs and for a list
// with fewer than two nesting levels.
DocumentResources get_document_resources(const boost::json::object& document_data);

// Exposed for tests: the format of one nesting level (null when its glyph has no row) and the
// preset for the formats of the first two levels.
boost::json::value _get_bullet_format(const boost::json::object& bullet_data);
std::string _get_bullet_glyph_preset_name(const boost::json::array& bullet_formats);

}  // namespace kivo::google_docs::helper
