#include "platform/graphics.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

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

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

void set_rendering_environment(bool gpu, unsigned cores) {
    // Read only by the software rasterizer. By default it starts a thread per core and
    // splits every frame among them; a stage frame is a few layer-sized quads, so past
    // a few threads they spend more on meeting than on drawing. Four keep a meshed head
    // at full rate (two did not: a third of the stage's frames came late).
    if (cores > kRasterThreads) setenv("LP_NUM_THREADS", std::to_string(kRasterThreads).c_str(), 0);
    // Without a GPU the web views paint their layers with the CPU's own 2-D painter
    // rather than through emulated GL: the same page for less CPU and about 40 MiB
    // less memory. With a GPU the GL painter stays.
    if (!gpu) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace vz::platform
