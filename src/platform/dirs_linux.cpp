#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vz::platform {

namespace {

// Only absolute values count: the XDG rules say relative ones are to be ignored.
bool usable(const char* value) { return value && value[0] == '/'; }

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); usable(home)) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && usable(found->pw_dir)) {
        return found->pw_dir;
    }
    throw std::runtime_error("unknown path: no home folder for the data folder");
}

std::filesystem::path xdg_dir(const char* variable, const std::filesystem::path& fallback) {
    if (const char* xdg = std::getenv(variable); usable(xdg)) return xdg;
    return home_dir() / fallback;
}

}  // namespace

std::filesystem::path local_data_dir(const std::string& identifier) {
    return xdg_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share") / identifier;
}

std::filesystem::path config_dir(const std::string& identifier) {
    return xdg_dir("XDG_CONFIG_HOME", ".config") / identifier;
}

}  // namespace vz::platform
