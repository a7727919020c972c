#pragma once
// Read access to the parts of a ZIP package in memory (internal to the office library).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::office {

class ZipPackage {
 public:
  // ConversionError when the bytes are not a ZIP archive.
  explicit ZipPackage(std::string_view content);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  bool contains(const std::string& name) const;
  // The part uncompressed; nothing when absent. ContentTooLargeError past MAX_PART_BYTES,
  // ConversionError when it cannot be read.
  std::optional<std::string> read(const std::string& name) const;
  // Entry names in archive order.
  std::vector<std::string> names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A ZIP archive in memory holding `entries` (name, content) in that order, deflated.
std::string write_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// Resolves a relationship target against the folder of the part that names it
// ("ppt/slides/slide1.xml" + "../notesSlides/n1.xml" -> "ppt/notesSlides/n1.xml").
std::string resolve_part(std::string_view source_part, std::string_view target);

}  // namespace kivo::office
