#include <gtest/gtest.h>

#include "fake_app.h"
#include "app/startup.h"

using vz::fw::WindowEvent;

TEST(OnWindowEvent, OnlyTheDestructionOfMainEndsTheApp) {
    struct Case { const char* label; WindowEvent event; bool exits; };
    const Case cases[] = {
        {"main", WindowEvent::Destroyed, true},
        {"main2", WindowEvent::Destroyed, false},
        {"palco", WindowEvent::Destroyed, false},
        {"config", WindowEvent::Destroyed, false},
        {"Main", WindowEvent::Destroyed, false},
        {"main", WindowEvent::CloseRequested, false},
        {"main", WindowEvent::Focused, false},
    };
    for (const auto& c : cases) {
        vz::test::FakeApp app;
        vz::on_window_event(app, c.label, c.event);
        EXPECT_EQ(app.exits, c.exits ? std::vector<int>{0} : std::vector<int>{}) << c.label;
    }
}

TEST(OnWindowEvent, ExitWhenTheLoopCannotBeReachedCleansUpAndEndsWithZero) {
    EXPECT_EXIT(
        {
            vz::test::FakeApp app;
            app.accept_exit = false;
            vz::on_window_event(app, "main", WindowEvent::Destroyed);
            std::_Exit(3);  // not reached
        },
        ::testing::ExitedWithCode(0), "");
}
