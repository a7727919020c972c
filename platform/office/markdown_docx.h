#pragma once
// Markdown (CommonMark with the GFM table, strikethrough, autolink and tasklist extensions) to a
// WordprocessingML document in memory.
//   Headings: styles Heading1-Heading6. Lists: one w:num per list, bullet or ordered (decimal,
//   lowerLetter, lowerRoman by depth), w:ilvl the depth, levels past the ninth at the ninth; a
//   line opens at most nine list or quote levels, a further marker staying text. Tables: w:tbl directly in w:body, its
//   w:tblPr holding only w:tblStyle and w:tblW. Links: w:hyperlink to an External relationship,
//   blue single-underlined runs. Emphasis, strong, strike, code, quotes, line breaks.
//   Raw HTML: tags dropped, their text kept. Images: never fetched; the alt text is written,
//   linked to the image's address.
#include <string_view>

#include "platform/office/docx_document.h"

namespace kivo::office {

docx::Document markdown_to_docx(std::string_view markdown);

}  // namespace kivo::office
