#pragma once
// Private key files in the data folder.
#include <filesystem>
#include <string_view>

namespace kivo_core {

// Creates `path` holding `content` with mode 0600 exactly; the file appears complete or not at
// all. False when it exists already (another process may have won the race).
bool create_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kivo_core
