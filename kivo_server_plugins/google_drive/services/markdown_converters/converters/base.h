#pragma once
// Markdown converters: one class per file type, each declaring the one MIME type it handles.
#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::google_drive::services {

class MarkdownConverter {
 public:
  virtual ~MarkdownConverter() = default;
  // The MIME type the converter handles, exactly as the registry matches it.
  virtual std::string_view mime_type() const = 0;
  // Markdown text of a whole file. std::invalid_argument "<prefix><reason>" when it fails
  // (the reason nested), ContentTooLargeError (413) when the package or the Markdown passes a
  // size limit, KivoException 422 when the document is nested too deeply.
  virtual std::string convert(std::string_view file_content) const = 0;
};

// The refusal of a converter class that declares no MIME type, for code that defines
// converters at run time; compiled converters are refused by MarkdownConverterOf.
// std::logic_error "{name} must specify a mime_type parameter. Usage: ...".
void require_mime_type(std::string_view class_name, std::optional<std::string_view> mime_type);

// clang-format off
template <class T>
concept DeclaresMimeType = requires {
  { T::MIME_TYPE } -> std::convertible_to<std::string_view>;
};
// clang-format on

// Base of the converters: `Derived` declares `static constexpr std::string_view MIME_TYPE`.
template <class Derived>
class MarkdownConverterOf : public MarkdownConverter {
 public:
  std::string_view mime_type() const final {
    static_assert(DeclaresMimeType<Derived>,
                  "a converter must declare static constexpr std::string_view MIME_TYPE");
    return Derived::MIME_TYPE;
  }
};

// Markdown of a file's bytes by the conversion facility, which recognises the content.
std::string convert_to_markdown(std::string_view file_content);

// convert() of the three converters: convert_to_markdown, failures as
// std::invalid_argument(prefix + reason) with the reason nested.
std::string convert_with_prefix(std::string_view file_content, std::string_view prefix);

}  // namespace kivo::google_drive::services
