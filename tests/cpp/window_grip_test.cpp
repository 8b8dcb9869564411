/*
 * Checks two pointer helpers of the window frame: grip_edge, which maps a point in a window of a
 * given size to the resize edge or corner under it, and ViewPress, which remembers the last button
 * press so that move_drag starts a window move only while that press is still held. Both tests are
 * tables of boundary cases.
 */
#include <gtest/gtest.h>

#include <vector>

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
    // Traced boundaries: x below 6 is West, so 5.9 is and 6 is not; x from 534 (540 minus 6) is
    // East; a corner runs 18 px along each side, so (17, 2) is NorthWest but (18, 2) only North,
    // and on the east strip y from 792 (810 minus 18) is SouthEast.
    for (const auto& c : cases) EXPECT_EQ(grip_edge(540, 810, c.x, c.y), c.edge) << c.x << "," << c.y;
    EXPECT_EQ(grip_edge(0, 0, 0, 0), std::nullopt);
    // The minimum stage size still has an inside.
    EXPECT_EQ(grip_edge(120, 120, 60, 60), std::nullopt);
    // At 120 x 120 the 6 px bands leave the middle free, while y = 119 falls in the bottom band.
    EXPECT_EQ(grip_edge(120, 120, 60, 119), GripEdge::South);
}

TEST(WindowGrip, MoveOnlyWhileThePressIsHeld) {
    using vz::fw::MoveDrag;
    using vz::fw::ViewPress;
    // held is a mask with bit n-1 for button n, so button 1 is bit 0 and button 3 is bit 2.
    constexpr unsigned kLeft = 1u << 0, kRight = 1u << 2;
    struct Step { char kind; unsigned button; };  // 'p' press, 'r' release
    struct Case {
        const char* what;
        std::vector<Step> steps;
        unsigned held;
        std::optional<unsigned> moves;  // the button of the move, or none
    };
    const Case cases[] = {
        {"no press seen", {}, kLeft, std::nullopt},
        {"held", {{'p', 1}}, kLeft, 1},
        {"a click that has ended", {{'p', 1}, {'r', 1}}, 0, std::nullopt},
        {"released, though the server says held again (a later press not seen yet)", {{'p', 1}, {'r', 1}}, kLeft,
         std::nullopt},
        {"no release seen, but up (the window manager took it)", {{'p', 1}}, 0, std::nullopt},
        {"another button's release", {{'p', 1}, {'r', 3}}, kLeft | kRight, 1},
        {"only another button held", {{'p', 1}}, kRight, std::nullopt},
        {"pressed again after a click", {{'p', 1}, {'r', 1}, {'p', 1}}, kLeft, 1},
        {"the last press counts", {{'p', 1}, {'p', 3}}, kLeft | kRight, 3},
        {"a button the server cannot report", {{'p', 8}}, ~0u, std::nullopt},
    };
    for (const auto& c : cases) {
        ViewPress press;
        // t is bumped before each press, so after the loop it holds the time of the last press,
        // which the drag must carry.
        std::uint32_t t = 1000;
        for (const auto& s : c.steps) {
            if (s.kind == 'p') press.press(s.button, ++t, 300.4, 410.6);
            else press.release(s.button);
        }
        auto drag = press.move_drag(c.held);
        ASSERT_EQ(drag.has_value(), c.moves.has_value()) << c.what;
        if (!drag) continue;
        // The press's own button, place and time, not the pointer's now.
        EXPECT_EQ(drag->button, *c.moves) << c.what;
        // The press was at (300.4, 410.6); 300 and 411 show the root coordinates are rounded to
        // nearest, not truncated.
        EXPECT_EQ(drag->x_root, 300) << c.what;
        EXPECT_EQ(drag->y_root, 411) << c.what;
        EXPECT_EQ(drag->time, t) << c.what;
    }
}
