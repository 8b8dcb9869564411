#include "framework/window_grip.h"

#include <cmath>

namespace vz::fw {

std::optional<GripEdge> grip_edge(int width, int height, double x, double y) {
    if (width <= 0 || height <= 0 || x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    const double g = kGripWidth, c = kGripWidth * kCornerReach;
    const bool west = x < g, east = x >= width - g, north = y < g, south = y >= height - g;
    if (!west && !east && !north && !south) return std::nullopt;
    const bool near_w = x < c, near_e = x >= width - c, near_n = y < c, near_s = y >= height - c;
    if ((north && near_w) || (west && near_n)) return GripEdge::NorthWest;
    if ((north && near_e) || (east && near_n)) return GripEdge::NorthEast;
    if ((south && near_w) || (west && near_s)) return GripEdge::SouthWest;
    if ((south && near_e) || (east && near_s)) return GripEdge::SouthEast;
    if (north) return GripEdge::North;
    if (south) return GripEdge::South;
    if (west) return GripEdge::West;
    return GripEdge::East;
}

const char* grip_cursor(GripEdge edge) {
    switch (edge) {
        case GripEdge::North: return "n-resize";
        case GripEdge::South: return "s-resize";
        case GripEdge::East: return "e-resize";
        case GripEdge::West: return "w-resize";
        case GripEdge::NorthWest: return "nw-resize";
        case GripEdge::NorthEast: return "ne-resize";
        case GripEdge::SouthWest: return "sw-resize";
        case GripEdge::SouthEast: return "se-resize";
    }
    return "default";
}

void ViewPress::press(unsigned button, std::uint32_t time, double x_root, double y_root) {
    last_ = MoveDrag{button, static_cast<int>(std::lround(x_root)), static_cast<int>(std::lround(y_root)), time};
    released_ = false;
}

void ViewPress::release(unsigned button) {
    if (last_ && last_->button == button) released_ = true;
}

std::optional<MoveDrag> ViewPress::move_drag(unsigned held_buttons) const {
    if (!last_ || released_ || last_->button < 1 || last_->button > 5) return std::nullopt;
    if (!(held_buttons & (1u << (last_->button - 1)))) return std::nullopt;
    return last_;
}

}  // namespace vz::fw
