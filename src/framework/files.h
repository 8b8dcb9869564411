// Files the app writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vz::fw {

// Writes to a temporary file in the target's folder (created if missing), flushes it,
// then renames it over the target: a crash never leaves a half-written file in place.
bool write_file_atomically(const std::filesystem::path& target, std::string_view contents, std::string* error);

}  // namespace vz::fw
