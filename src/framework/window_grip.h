// Borderless windows have no frame to grab: their outermost pixels resize them. Which
// edge a point is on is decided here, without GTK, so that it is tested on its own.
#pragma once

#include <optional>

namespace vz::fw {

enum class GripEdge { North, South, East, West, NorthWest, NorthEast, SouthWest, SouthEast };

// Pixels from the edge that resize; a corner reaches this far times kCornerReach
// along both of its sides, so corners are easy to hit.
inline constexpr int kGripWidth = 6;
inline constexpr int kCornerReach = 3;

// The edge under (x, y) in a window of width x height, or none inside.
std::optional<GripEdge> grip_edge(int width, int height, double x, double y);

// The cursor name (CSS names, as GDK takes them) for an edge.
const char* grip_cursor(GripEdge edge);

}  // namespace vz::fw
