// Files the app writes, and where the XDG folders are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vz::fw {

// Writes to a temporary file in the target's folder (created if missing), flushes it,
// then renames it over the target: a crash never leaves a half-written file in place.
bool write_file_atomically(const std::filesystem::path& target, std::string_view contents, std::string* error);

std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();

// Per-user data folder of the application identifier (the web view's storage lives here).
std::filesystem::path local_data_dir(const std::string& identifier);

}  // namespace vz::fw
