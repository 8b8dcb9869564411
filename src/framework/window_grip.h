// Borderless windows have no frame to grab: their outermost pixels resize them, and
// the page moves them from a press. Which edge a point is on, and whether a press may
// still start a move, are decided here, without GTK, so that they are tested on their own.
#pragma once

#include <cstdint>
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

// A window-manager move as the press that asks for it began it: its button, its
// position on the screen and its time.
struct MoveDrag {
    unsigned button = 0;
    int x_root = 0;
    int y_root = 0;
    std::uint32_t time = 0;
};

// The last button press on a window's view, and whether its button came up since.
// The page asks for a move on its press, but the request arrives later: after a short
// click, or on a busy machine, the button may be up already, and a move begun then
// would follow the pointer until the next click.
class ViewPress {
public:
    void press(unsigned button, std::uint32_t time, double x_root, double y_root);
    void release(unsigned button);
    // The move for the last press, only while its button is still down: no release of
    // it seen, and held in `held_buttons` (bit n - 1 set while button n is down, as the
    // X server reports it now; buttons 1 to 5).
    std::optional<MoveDrag> move_drag(unsigned held_buttons) const;

private:
    std::optional<MoveDrag> last_;
    bool released_ = false;
};

}  // namespace vz::fw
