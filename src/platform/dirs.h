// Per-user folders of the application.
#pragma once

#include <filesystem>
#include <string>

namespace vz::platform {

// The per-user local data folder of the application identifier: on Linux
// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME is
// unset, empty or not absolute. Throws std::runtime_error when no home folder is known.
// The folder is not created.
std::filesystem::path local_data_dir(const std::string& identifier);

// The per-user configuration folder of the identifier: $XDG_CONFIG_HOME/<identifier>,
// or ~/.config/<identifier>, by the same rules.
std::filesystem::path config_dir(const std::string& identifier);

}  // namespace vz::platform
