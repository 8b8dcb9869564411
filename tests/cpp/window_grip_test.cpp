#include <gtest/gtest.h>

#include "framework/window_grip.h"

using vz::fw::grip_edge;
using vz::fw::GripEdge;

TEST(WindowGrip, EdgesCornersAndInside) {
    struct Case { double x, y; std::optional<GripEdge> edge; };
    // A 540 x 810 window: 6 px of grip, corners reaching 18 px along each side.
    const Case cases[] = {
        {270, 400, std::nullopt}, {6, 400, std::nullopt}, {533, 400, std::nullopt}, {270, 803, std::nullopt},
        {0, 400, GripEdge::West},       {5.9, 400, GripEdge::West},    {534, 400, GripEdge::East},
        {539, 400, GripEdge::East},     {270, 0, GripEdge::North},     {270, 809, GripEdge::South},
        {0, 0, GripEdge::NorthWest},    {17, 2, GripEdge::NorthWest},  {2, 17, GripEdge::NorthWest},
        {18, 2, GripEdge::North},       {2, 18, GripEdge::West},       {539, 0, GripEdge::NorthEast},
        {522, 3, GripEdge::NorthEast},  {0, 809, GripEdge::SouthWest}, {539, 809, GripEdge::SouthEast},
        {536, 792, GripEdge::SouthEast}, {536, 791, GripEdge::East},
        // Outside the window, or no window: nothing.
        {-1, 400, std::nullopt},        {540, 400, std::nullopt},      {270, 810, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(grip_edge(540, 810, c.x, c.y), c.edge) << c.x << "," << c.y;
    EXPECT_EQ(grip_edge(0, 0, 0, 0), std::nullopt);
    // The minimum stage size still has an inside.
    EXPECT_EQ(grip_edge(120, 120, 60, 60), std::nullopt);
    EXPECT_EQ(grip_edge(120, 120, 60, 119), GripEdge::South);
}
