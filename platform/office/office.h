#pragma once
// Markdown text of PDF, DOCX and PPTX content held in memory. Recognised by content: "%PDF-"
// within the first KiB, or a ZIP holding word/document.xml or ppt/presentation.xml.
//   DOCX: paragraphs and tables in body order; headings (Title, "heading N", outline levels),
//         **bold**, *italic*, links, bulleted and numbered lists, pipe tables, image alt text.
//   PPTX: each slide opened by "<!-- Slide number: N -->", its title as "# ", body paragraphs
//         as "- " items, tables, image alt text, notes under "### Notes:".
//   PDF:  the text of each page, pages apart by a blank line.
// Not converted: images beyond their alt text, text of scanned PDFs, .doc/.ppt files.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::office {

// Content that cannot be converted (unrecognised, damaged, encrypted); the text says why.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A package part larger than the limit once uncompressed.
class ContentTooLargeError : public std::length_error {
 public:
  using std::length_error::length_error;
};

// Uncompressed size allowed for one part of a DOCX or PPTX package.
inline constexpr std::size_t MAX_PART_BYTES = std::size_t(64) << 20;

enum class ContentKind { pdf, docx, pptx, unknown };
ContentKind detect(std::string_view content);

// Detects the kind and converts; ConversionError for unrecognised content.
std::string convert_to_markdown(std::string_view content);

std::string pdf_to_markdown(std::string_view content);
std::string docx_to_markdown(std::string_view content);
std::string pptx_to_markdown(std::string_view content);

}  // namespace kivo::office
