// What the machine offers the web views for drawing.
#pragma once

#include <filesystem>

namespace vz::platform {

// Whether a GPU can be reached for rendering: a DRM render node ("renderD*") under
// `dri` that this user may open for reading and writing. Without one, GL in the web
// views is the CPU's software rasterizer.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

// Sets the drawing environment that the web processes inherit, before the first one
// starts; a variable the user set is left alone. `gpu` is has_gpu_render_node().
void set_rendering_environment(bool gpu);

}  // namespace vz::platform
