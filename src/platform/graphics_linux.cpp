#include "platform/graphics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vz::platform {

bool has_gpu_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
        // Non-blocking: opening a node never waits on a driver.
        int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

void set_rendering_environment(bool gpu) {
    // Without a GPU the web views paint their layers with the CPU's own 2-D painter
    // rather than through GL emulated on the CPU: the same page for less CPU and about
    // 40 MiB less memory. With a GPU the GL painter stays. (The software rasterizer's
    // thread count stays its own: fewer threads cost the stage less on air but made a
    // meshed head's frames late.)
    if (!gpu) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace vz::platform
