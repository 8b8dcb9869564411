#include "obs_server/port_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/files.h"
#include "framework/json_depth.h"
#include "platform/dirs.h"

namespace vz::obs {

namespace {

// What the app writes is about 15 bytes; anything much larger is not ours.
constexpr off_t kMaxPortFileSize = 1024;

// The file's bytes, or nullopt when it is missing, not a regular file or too large.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
    // Non-blocking, so that a pipe put in its place cannot hold start-up.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPortFileSize) {
        std::string text(static_cast<std::size_t>(kMaxPortFileSize) + 1, '\0');
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got += static_cast<std::size_t>(n);
            if (n == 0 || got == text.size()) {
                // Grown past the bound since the size was read: refused as well.
                if (got <= static_cast<std::size_t>(kMaxPortFileSize)) out = text.substr(0, got);
                break;
            }
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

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
    auto text = read_small_file(file);
    // The JSON reader would stop at a NUL byte and take what came before it.
    if (!text || text->find('\0') != std::string::npos) return std::nullopt;
    const nlohmann::json j = fw::parse_outside_json(*text);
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
