/*
 * Reads and writes ZIP archives in memory through libzip and resolves part names inside a package.
 * A ZipPackage keeps one archive open for its lifetime, and its reads share a running byte count,
 * so the package limit holds across calls. Writing goes the other way: entries are added to an
 * archive over a memory buffer, closing it produces the bytes, and these are then copied out of
 * the buffer.
 */
#include "platform/office/zip_package.h"

#include <stdexcept>

#include <zip.h>

namespace kivo::office {

// Keeps libzip's types out of the header. The archive handle is owned here and released by the
// destructor.
struct ZipPackage::Impl {
  zip_t* archive = nullptr;
};

ZipPackage::ZipPackage(std::string_view content, const Limits& limits)
    : impl_(std::make_unique<Impl>()),
      max_part_bytes_(limits.max_part_bytes),
      max_package_bytes_(limits.max_package_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes. It reads them in place, so the memory behind
  // `content` must outlive the package.
  zip_source_t* source = zip_source_buffer_create(content.data(), content.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    throw ConversionError("the content cannot be read as a ZIP archive");
  }
  impl_->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (impl_->archive == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(source);
    throw ConversionError("the content is not a valid ZIP archive");
  }
}

ZipPackage::~ZipPackage() {
  // Closes without writing anything back and frees the source with the archive.
  if (impl_->archive != nullptr) zip_discard(impl_->archive);
}

bool ZipPackage::contains(const std::string& name) const {
  // Without flags the whole name must match, case included; a missing entry gives a negative
  // index.
  return zip_name_locate(impl_->archive, name.c_str(), 0) >= 0;
}

std::optional<std::string> ZipPackage::read(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(impl_->archive, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  const auto part_too_large = [&] {
    return ContentTooLargeError("the part " + name + " exceeds " + byte_size_text(max_part_bytes_) +
                                " uncompressed");
  };
  const auto package_too_large = [&] {
    return ContentTooLargeError("the parts of the package exceed " +
                                byte_size_text(max_package_bytes_) + " uncompressed together");
  };
  zip_stat_t stat;
  zip_stat_init(&stat);
  const bool sized =
      zip_stat_index(impl_->archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
      (stat.valid & ZIP_STAT_SIZE);
  // An honest size is refused before anything is unpacked. When the archive states none, the
  // checks in the loop do the work alone.
  if (sized) {
    if (stat.size > max_part_bytes_) throw part_too_large();
    // The subtraction cannot wrap, because read_bytes_ grows only after the same test in the loop.
    // With a limit of 256 and 250 already read, a part of 7 is refused.
    if (stat.size > max_package_bytes_ - read_bytes_) throw package_too_large();
  }
  zip_file_t* file = zip_fopen_index(impl_->archive, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) throw ConversionError("the part " + name + " cannot be opened");
  std::string out;
  if (sized) out.reserve(static_cast<std::size_t>(stat.size));  // within the limits checked above
  std::vector<char> buffer(64 * 1024);
  while (true) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    // Broken compressed data shows up here, not when the part is opened.
    if (n < 0) {
      zip_fclose(file);
      throw ConversionError("the part " + name + " is damaged");
    }
    if (n == 0) break;
    // The stated size may lie: count what really comes out.
    const auto size = static_cast<std::size_t>(n);
    if (out.size() + size > max_part_bytes_ || size > max_package_bytes_ - read_bytes_) {
      zip_fclose(file);
      // When both limits are passed, the part limit is the one reported.
      throw out.size() + size > max_part_bytes_ ? part_too_large() : package_too_large();
    }
    // Counted per chunk and never given back: a part read twice counts twice, and one that fails
    // midway keeps what it used.
    read_bytes_ += size;
    out.append(buffer.data(), size);
  }
  zip_fclose(file);
  return out;
}

std::vector<std::string> ZipPackage::names() const {
  std::vector<std::string> out;
  const zip_int64_t count = zip_get_num_entries(impl_->archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(impl_->archive, static_cast<zip_uint64_t>(i), 0);
    // Entries without a readable name are skipped, so a position in the result need not equal the
    // archive index.
    if (name != nullptr) out.emplace_back(name);
  }
  return out;
}

namespace {

// Does not return, so callers release their libzip handles before calling it.
[[noreturn]] void write_failed(const char* what) {
  throw std::runtime_error(std::string("cannot write the ZIP archive: ") + what);
}

}  // namespace

std::string write_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ZipEntry> pieces;
  pieces.reserve(entries.size());
  // The pieces are views into `entries`, which stays alive until the other overload has returned.
  for (const auto& [name, content] : entries) pieces.push_back({name, {content}});
  return write_zip(pieces);
}

std::string write_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty buffer that libzip can write to; zip_close puts the finished archive into it.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    zip_error_fini(&error);
    write_failed("no buffer");
  }
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    write_failed("cannot open");
  }
  // Closing or discarding the archive drops its own reference to the buffer. This second one keeps
  // the bytes alive, and from here on each exit must free it.
  zip_source_keep(buffer);  // read back after zip_close
  for (const auto& entry : entries) {
    const std::string name(entry.name);
    std::vector<zip_buffer_fragment_t> fragments;
    fragments.reserve(entry.pieces.size());
    // The const_cast only fits libzip's field type; the bytes are read, and the 0 passed below
    // keeps libzip from freeing them.
    for (const std::string_view piece : entry.pieces)
      fragments.push_back({reinterpret_cast<zip_uint8_t*>(const_cast<char*>(piece.data())),
                           static_cast<zip_uint64_t>(piece.size())});
    // The archive reads the bytes at zip_close; `entries` outlives it.
    zip_source_t* source =
        zip_source_buffer_fragment(archive, fragments.data(), fragments.size(), 0);
    // A repeated name replaces the earlier entry: "a" with "1" and then "a" with "2" leaves one
    // entry holding "2".
    const zip_int64_t index = source == nullptr ? -1
                                                : zip_file_add(archive, name.c_str(), source,
                                                               ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds, so here it must be freed
      // separately.
      if (source != nullptr) zip_source_free(source);
      zip_discard(archive);
      zip_source_free(buffer);
      write_failed(name.c_str());
    }
    // The fastest deflate level: XML shrinks nearly as much, in a fraction of the time.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  // Compression and writing happen here. On failure the archive stays open and has to be
  // discarded.
  if (zip_close(archive) < 0) {
    zip_discard(archive);
    zip_source_free(buffer);
    write_failed("close");
  }
  std::string out;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0)
    out.reserve(static_cast<std::size_t>(stat.size));
  if (zip_source_open(buffer) < 0) {
    zip_source_free(buffer);
    write_failed("read back");
  }
  std::vector<char> chunk(64 * 1024);
  while (true) {
    const zip_int64_t n = zip_source_read(buffer, chunk.data(), chunk.size());
    if (n < 0) {
      zip_source_close(buffer);
      zip_source_free(buffer);
      write_failed("read back");
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// Rounding would misstate a limit, so 1572864 (one and a half MiB) is given in bytes.
std::string byte_size_text(std::size_t bytes) {
  constexpr std::size_t MIB = std::size_t(1) << 20;
  if (bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string resolve_part(std::string_view source_part, std::string_view target) {
  // A leading slash means the package root, so the source folder plays no part and just the slash
  // is removed.
  if (target.starts_with("/")) return std::string(target.substr(1));
  std::vector<std::string> segments;
  const auto slash = source_part.rfind('/');
  std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : source_part.substr(0, slash);
  auto push_all = [&](std::string_view path) {
    while (!path.empty()) {
      const auto end = path.find('/');
      const std::string_view segment = path.substr(0, end);
      if (segment == "..") {
        // Going above the root is ignored: "a/b.xml" with "../../c.xml" gives "c.xml".
        if (!segments.empty()) segments.pop_back();
      } else if (!segment.empty() && segment != ".") {
        segments.emplace_back(segment);
      }
      if (end == std::string_view::npos) break;
      path.remove_prefix(end + 1);
    }
  };
  // The folder goes in first so that ".." in the target can remove its segments.
  // "ppt/presentation.xml" with "slides/slide1.xml" gives "ppt/slides/slide1.xml".
  push_all(folder);
  push_all(target);
  std::string out;
  for (const auto& segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

}  // namespace kivo::office
