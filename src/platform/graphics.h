// What the machine offers the web views for drawing.
#pragma once

#include <filesystem>

namespace vz::platform {

// Whether a GPU can be reached for rendering: a DRM render node ("renderD*") under
// `dri` that this user may open for reading and writing. Without one, GL in the web
// views is the CPU's software rasterizer.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

// The hardware threads this process may run on (its CPU affinity), at least 1.
unsigned usable_cores();

// The software rasterizer's threads on a machine with more cores than this.
inline constexpr unsigned kRasterThreads = 4;

// Sets the drawing environment that the web processes inherit, before the first one
// starts; a variable the user set is left alone. `gpu` is has_gpu_render_node(),
// `cores` the machine's hardware threads.
void set_rendering_environment(bool gpu, unsigned cores);

}  // namespace vz::platform
