#include "obs_server/port_memory.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/files.h"
#include "framework/json_depth.h"
#include "platform/dirs.h"

namespace vz::obs {

// What the app writes is about 15 bytes; anything much larger is not ours.
constexpr std::uintmax_t kMaxPortFileSize = 1024;

std::filesystem::path port_file_for(const std::string& identifier) {
    try {
        return platform::config_dir(identifier) / kPortFileName;
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::uint16_t> read_remembered_port(const std::filesystem::path& file, std::uint16_t first,
                                                  std::uint16_t last) {
    if (file.empty()) return std::nullopt;
    // A pipe put in its place cannot hold start-up: only a small regular file is read.
    const fw::BoundedRead read = fw::read_regular_file(file, kMaxPortFileSize);
    // The JSON reader would stop at a NUL byte and take what came before it.
    if (read.status != fw::BoundedRead::Status::ok || read.bytes.find('\0') != std::string::npos) return std::nullopt;
    const nlohmann::json j = fw::parse_outside_json(read.bytes);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("port");
    // Integers only: 7655.0 or "7655" were not written by the app.
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto port = it->get<std::uint64_t>();
        if (port < first || port > last) return std::nullopt;
        return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;  // a negative number
}

bool remember_port(const std::filesystem::path& file, std::uint16_t port, std::string* error) {
    const nlohmann::json j = {{"port", port}};
    return fw::write_file_atomically(file, j.dump() + "\n", error);
}

std::vector<std::uint16_t> port_order(std::optional<std::uint16_t> remembered, std::uint16_t first,
                                      std::uint16_t last) {
    std::vector<std::uint16_t> order;
    if (first > last) return order;
    if (remembered && *remembered >= first && *remembered <= last) order.push_back(*remembered);
    for (unsigned p = first; p <= last; ++p) {
        if (!remembered || p != *remembered) order.push_back(static_cast<std::uint16_t>(p));
    }
    return order;
}

}  // namespace vz::obs
