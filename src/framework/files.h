// Files the app writes.
#pragma once

#include <chrono>
#include <cstdint>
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

// A file read from outside, bounded: only a regular file (a pipe, socket or device put
// in its place would block the reader or never end) of at most `limit` bytes, opened
// without waiting and looked at again once open, since the name may have been replaced
// meanwhile. Never more than `limit` bytes are read, whatever the size said.
struct BoundedRead {
    enum class Status { ok, stat_failed, too_large, not_regular, open_failed, read_failed };
    Status status = Status::ok;
    int error = 0;          // errno, for stat_failed, open_failed and read_failed
    bool is_dir = false;    // for not_regular
    std::string bytes;      // for ok
};
BoundedRead read_regular_file(const std::filesystem::path& file, std::uintmax_t limit);

namespace detail {
// `unnamed_first` false forces the named temporary (tests of the fallback).
bool write_file_atomically(const std::filesystem::path& target, std::string_view contents, std::string* error,
                           bool unnamed_first);
}  // namespace detail

}  // namespace vz::fw
