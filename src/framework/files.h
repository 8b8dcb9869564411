// Files the app writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vz::fw {

// Writes to a temporary file in the target's folder (created if missing), flushes it,
// then renames it over the target: a crash never leaves a half-written file in place.
// The temporary is unnamed until it is complete, where the file system allows that.
// A new file follows the umask; a replaced one keeps its permissions.
bool write_file_atomically(const std::filesystem::path& target, std::string_view contents, std::string* error);

// Removes, from `folder`, the named temporaries that an interrupted write left there
// at least `min_age` ago. Returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::seconds min_age = std::chrono::seconds(60));

namespace detail {
// `unnamed_first` false forces the named temporary (tests of the fallback).
bool write_file_atomically(const std::filesystem::path& target, std::string_view contents, std::string* error,
                           bool unnamed_first);
}  // namespace detail

}  // namespace vz::fw
