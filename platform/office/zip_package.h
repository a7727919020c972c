#pragma once
// Read access to the parts of a ZIP package in memory (internal to the office library).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/office/office.h"

namespace kivo::office {

class ZipPackage {
 public:
  // ConversionError when the bytes are not a ZIP archive. Reads are held to the part and
  // package limits of `limits`.
  explicit ZipPackage(std::string_view content, const Limits& limits = {});
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  bool contains(const std::string& name) const;
  // The part uncompressed; nothing when absent. ContentTooLargeError as soon as the part passes
  // the part limit or all reads together pass the package limit; ConversionError when it cannot
  // be read.
  std::optional<std::string> read(const std::string& name) const;
  // Entry names in archive order.
  std::vector<std::string> names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t max_part_bytes_;
  std::size_t max_package_bytes_;
  mutable std::size_t read_bytes_ = 0;
};

// "64 MiB" for whole mebibytes, "1000 bytes" otherwise.
std::string byte_size_text(std::size_t bytes);

// A ZIP archive in memory holding `entries` (name, content) in that order, deflated.
std::string write_zip(const std::vector<std::pair<std::string, std::string>>& entries);
// The same of entries whose content comes in pieces, in order, read where they lie.
struct ZipEntry {
  std::string_view name;
  std::vector<std::string_view> pieces;
};
std::string write_zip(const std::vector<ZipEntry>& entries);

// Resolves a relationship target against the folder of the part that names it
// ("ppt/slides/slide1.xml" + "../notesSlides/n1.xml" -> "ppt/notesSlides/n1.xml").
std::string resolve_part(std::string_view source_part, std::string_view target);

}  // namespace kivo::office
