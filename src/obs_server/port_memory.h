// The broadcast port of the last run, kept in the configuration folder: a broadcasting
// program only ever reconnects to the address it was given, so a restarted app tries
// that port before the range. Without it, an app that had to take 7655 (7654 was held)
// would come back on 7654 once that was free, and the page would wait on 7655 for good.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vz::obs {

// Beside the window state, in the same folder.
inline constexpr const char* kPortFileName = ".obs-port.json";

// The port file of the application identifier's configuration folder; empty when no
// folder is known (no home folder): the port is then simply not remembered.
std::filesystem::path port_file_for(const std::string& identifier);

// The port that the file names, when it is one of [first, last]. The file is outside
// input: anything but a small regular file holding {"port": <integer in the range>} is
// ignored, and reading never waits on it (a pipe or a device is not read).
std::optional<std::uint16_t> read_remembered_port(const std::filesystem::path& file, std::uint16_t first,
                                                  std::uint16_t last);

// Writes {"port": port} atomically; false (the old file left as it was) on failure.
bool remember_port(const std::filesystem::path& file, std::uint16_t port, std::string* error = nullptr);

// The order in which the ports are tried: the remembered one first, then the range in
// ascending order without it.
std::vector<std::uint16_t> port_order(std::optional<std::uint16_t> remembered, std::uint16_t first,
                                      std::uint16_t last);

}  // namespace vz::obs
