#pragma once
// Markdown (CommonMark with the GFM table, strikethrough, autolink and tasklist extensions) to a
// WordprocessingML document in memory.
//   Headings: styles Heading1-Heading6. Lists: one w:num per list, bullet or ordered (decimal,
//   lowerLetter, lowerRoman by depth), w:ilvl the depth, levels past the ninth at the ninth; a
//   line opens at most nine list or quote levels, a further marker staying text (code keeps its
//   text as written). Tables: w:tbl directly in w:body, its w:tblPr holding only w:tblStyle and
//   w:tblW. Links: w:hyperlink to an External relationship,
//   blue single-underlined runs. Emphasis, strong, strike, code, quotes, line breaks.
//   Raw HTML: tags dropped, their text kept. Images: never fetched; the alt text is written,
//   linked to the image's address.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "platform/office/docx_document.h"
#include "platform/office/office.h"

namespace kivo::office {

// Markdown that parses into more than `max_nodes()` nodes: blocks, list items, quotes and inline
// elements (text, emphasis, links, code).
class TooManyNodesError : public ContentTooLargeError {
 public:
  explicit TooManyNodesError(std::size_t max_nodes)
      : ContentTooLargeError("the Markdown makes more than " + std::to_string(max_nodes) +
                             " nodes"),
        max_nodes_(max_nodes) {}
  std::size_t max_nodes() const noexcept { return max_nodes_; }

 private:
  std::size_t max_nodes_;
};

// Each node costs the parser and the document up to about a kilobyte; TooManyNodesError past
// `max_nodes`, before the list items and quotes are parsed when the lines open more of them.
docx::Document markdown_to_docx(std::string_view markdown,
                                std::size_t max_nodes = std::numeric_limits<std::size_t>::max());

}  // namespace kivo::office
