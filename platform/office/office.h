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

// XML nested deeper than MAX_XML_DEPTH.
class NestingTooDeepError : public ConversionError {
 public:
  using ConversionError::ConversionError;
};

// A package part, the parts of a package together, or the Markdown, beyond its limit.
class ContentTooLargeError : public std::length_error {
 public:
  using std::length_error::length_error;
};

// Uncompressed size allowed for one part of a DOCX or PPTX package.
inline constexpr std::size_t MAX_PART_BYTES = std::size_t(64) << 20;
// Uncompressed bytes read from one package, all parts together.
inline constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t(256) << 20;
// Markdown produced by one conversion.
inline constexpr std::size_t MAX_MARKDOWN_BYTES = std::size_t(64) << 20;
// Element nesting allowed in a part; deeper XML is refused before it is read further.
inline constexpr std::size_t MAX_XML_DEPTH = 256;

struct Limits {
  std::size_t max_part_bytes = MAX_PART_BYTES;
  std::size_t max_package_bytes = MAX_PACKAGE_BYTES;
  std::size_t max_markdown_bytes = MAX_MARKDOWN_BYTES;
};

enum class ContentKind { pdf, docx, pptx, unknown };
ContentKind detect(std::string_view content);

// Detects the kind and converts; ConversionError for unrecognised content, NestingTooDeepError
// for XML nested too deep, ContentTooLargeError as soon as a limit is passed.
std::string convert_to_markdown(std::string_view content, const Limits& limits = {});

std::string pdf_to_markdown(std::string_view content, const Limits& limits = {});
std::string docx_to_markdown(std::string_view content, const Limits& limits = {});
std::string pptx_to_markdown(std::string_view content, const Limits& limits = {});

}  // namespace kivo::office
