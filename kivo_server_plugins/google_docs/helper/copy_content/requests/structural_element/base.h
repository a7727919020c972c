#pragma once
// What the reader produces and the writer lays out: paragraphs, bullet groups and tables.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace kivo::google_docs::copy_content {

class StructuralElement;
// Owned elements in document order; the writer changes the list in place.
using StructuralElements = std::vector<std::unique_ptr<StructuralElement>>;

// The newline before a table, and each row start, cell start, cell newline and table end.
inline constexpr std::int64_t DEFAULT_STRUCTURAL_ELEMENT_LENGTH = 1;

class StructuralElement {
 public:
  virtual ~StructuralElement() = default;
  // Index units the content takes once its requests are applied.
  virtual std::int64_t length() const = 0;
  // Appends the requests that write the content from `index` of `segment_id`, in the order in
  // which they must be applied.
  virtual void paste_into(std::int64_t index, const SegmentId& segment_id,
                          boost::json::array& out) const = 0;
  // For each footnote the element's requests create, in request order, its content (owned by
  // the footnote's builder).
  virtual std::vector<StructuralElements*> get_footnotes_post_requests() const = 0;

  boost::json::array paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const {
    boost::json::array out;
    paste_into(index, segment_id, out);
    return out;
  }
};

}  // namespace kivo::google_docs::copy_content
