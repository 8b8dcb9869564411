/*
 * Tests the stage window commands through the dispatcher against StageApp, a FakeApp that logs
 * each window operation as a string and can be made to fail builds. The open/closed state is
 * reported by the app's window-event handler. Closing through the fake feeds a Destroyed event
 * back into on_window_event, as the framework would, so the tests can check that "palco-estado"
 * goes out once when the window is built and once when it is destroyed. Arguments are checked
 * before any window operation runs.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "fake_app.h"
#include "fake_call.h"
#include "app/startup.h"
#include "windows/stage_window.h"

using vz::fw::Json;
using vz::fw::WindowEvent;
using vz::test::Answers;
using vz::test::fake_call;

namespace {

// Records the window operations in order; a build can be made to fail.
class StageApp : public vz::test::FakeApp {
public:
    std::vector<std::string> ops;
    std::optional<std::string> build_error;

    // Logs before checking build_error, so a failed build still shows in ops.
    std::optional<std::string> build_window(const vz::fw::WindowDesc& d) override {
        ops.push_back("build " + d.label);
        if (build_error) return build_error;
        return FakeApp::build_window(d);
    }
    void close_window(const std::string& label) override {
        ops.push_back("close " + label);
        // Like the framework: the window goes, and its destruction reaches the app's handler.
        FakeApp::close_window(label);
        // Destroyed arrives after FakeApp has removed the window, so the handler sees it already
        // gone.
        vz::on_window_event(*this, label, WindowEvent::Destroyed);
    }
    // Only logged; showing does not change FakeApp's window record.
    void show_window(const std::string& label) override { ops.push_back("show " + label); }
    void set_always_on_top(const std::string& label, bool on) override {
        ops.push_back(std::string("on_top ") + label + (on ? " true" : " false"));
        FakeApp::set_always_on_top(label, on);
    }
};

struct Call {
    bool ok;
    std::string payload;
};

Call call(StageApp& app, const std::string& name, Json args = Json::object()) {
    // static: built once and shared by every call in this file.
    static const vz::CommandTable table = vz::default_command_table();
    auto answers = std::make_shared<Answers>();
    auto inv = fake_call(name, std::move(args), answers);
    // The call carries the app, since these commands act on its windows.
    inv.app = &app;
    // A false return means the command was not dispatched; the test is marked failed but still
    // waits for an answer.
    EXPECT_TRUE(vz::invoke_handler(table, app.rt, std::move(inv))) << name;
    auto got = answers->wait_for(1);  // stage_open runs as a task
    // A timeout with no answer, or more than one answer, fails the test and returns a failed Call,
    // so the caller's checks fail too.
    if (got.size() != 1) {
        ADD_FAILURE() << name << " answered " << got.size() << " times";
        return {false, ""};
    }
    return {got[0].ok, got[0].payload};
}

using Events = std::vector<std::pair<std::string, Json>>;
// Events as FakeApp records them: an event name and its JSON payload.
const Events kOpened = {{"palco-estado", true}};
const Events kClosed = {{"palco-estado", false}};

}  // namespace

TEST(StageWindow, DescriptionIsBorderlessTransparentAndSized) {
    // For both values, only always_on_top follows the argument; every other field is fixed.
    for (bool on_top : {true, false}) {
        auto d = vz::stage_window_desc(on_top);
        EXPECT_EQ(d.label, "palco");
        EXPECT_EQ(d.url, "palco.html");
        EXPECT_EQ(d.title, "Vozimbra — palco");
        EXPECT_EQ(std::pair(d.width, d.height), std::pair(540, 810));
        EXPECT_EQ(std::pair(d.min_width, d.min_height), std::pair(120, 120));
        EXPECT_TRUE(d.resizable);
        EXPECT_FALSE(d.decorated);
        EXPECT_TRUE(d.transparent);
        EXPECT_EQ(d.always_on_top, on_top);
        EXPECT_FALSE(d.skip_taskbar);
        EXPECT_TRUE(d.focus);
        EXPECT_EQ(d.browser_args, vz::BROWSER_ARGS);
    }
}

TEST(StageWindow, OpenBuildsOnceThenBringsForward) {
    StageApp app;
    EXPECT_EQ(call(app, "stage_is_open").payload, "false");

    // Closed: built with the description, "palco-estado" true.
    auto first = call(app, "stage_open", {{"onTop", true}});
    EXPECT_TRUE(first.ok) << first.payload;
    EXPECT_EQ(first.payload, "null");
    // A first open only builds the window; it issues no show or on_top.
    EXPECT_EQ(app.ops, std::vector<std::string>{"build palco"});
    ASSERT_EQ(app.windows.count("palco"), 1u);
    EXPECT_TRUE(app.windows["palco"].always_on_top);
    EXPECT_FALSE(app.windows["palco"].decorated);
    EXPECT_EQ(app.events, kOpened);
    EXPECT_EQ(call(app, "stage_is_open").payload, "true");

    // Open: keep-above first, then forward; no second window, no event.
    app.ops.clear();
    auto second = call(app, "stage_open", {{"onTop", false}});
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(app.ops, (std::vector<std::string>{"on_top palco false", "show palco"}));
    EXPECT_FALSE(app.windows["palco"].always_on_top);
    // Events are unchanged, since bringing the window forward emits nothing.
    EXPECT_EQ(app.events, kOpened);
}

TEST(StageWindow, CloseAndOnTopWhenClosedDoNothing) {
    StageApp app;
    for (auto [name, args] : {std::pair<std::string, Json>{"stage_close", Json::object()},
                              {"stage_set_on_top", {{"onTop", true}}},
                              {"stage_set_on_top", {{"onTop", false}}}}) {
        auto r = call(app, name, args);
        EXPECT_TRUE(r.ok) << name;
        EXPECT_EQ(r.payload, "null") << name;
    }
    // With no window, none of the three commands touches the app, yet each answers null success.
    EXPECT_TRUE(app.ops.empty());
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(app.windows.empty());
}

TEST(StageWindow, OnTopChangesOnlyTheOpenWindow) {
    StageApp app;
    ASSERT_TRUE(call(app, "stage_open", {{"onTop", false}}).ok);
    app.ops.clear();
    EXPECT_TRUE(call(app, "stage_set_on_top", {{"onTop", true}}).ok);
    EXPECT_TRUE(app.windows["palco"].always_on_top);
    EXPECT_TRUE(call(app, "stage_set_on_top", {{"onTop", false}}).ok);
    EXPECT_FALSE(app.windows["palco"].always_on_top);
    EXPECT_EQ(app.ops, (std::vector<std::string>{"on_top palco true", "on_top palco false"}));
    EXPECT_EQ(app.events, kOpened);
}

TEST(StageWindow, DestructionReportsClosedOnceWhateverClosedIt) {
    // Closed by the command: the state comes from the destruction, exactly once.
    {
        StageApp app;
        ASSERT_TRUE(call(app, "stage_open", {{"onTop", true}}).ok);
        app.events.clear();
        auto r = call(app, "stage_close");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.payload, "null");
        EXPECT_EQ(app.events, kClosed);
        EXPECT_EQ(call(app, "stage_is_open").payload, "false");
        EXPECT_TRUE(call(app, "stage_close").ok);  // a second close: nothing
        EXPECT_EQ(app.events, kClosed);
        // Opened again: built anew, reported again.
        ASSERT_TRUE(call(app, "stage_open", {{"onTop", false}}).ok);
        // Reopening after a close appends true after the earlier false.
        EXPECT_EQ(app.events, (Events{{"palco-estado", false}, {"palco-estado", true}}));
    }
    // Closed by the user or the system: only the window's events arrive.
    {
        StageApp app;
        ASSERT_TRUE(call(app, "stage_open", {{"onTop", true}}).ok);
        app.events.clear();
        for (auto e : {WindowEvent::CloseRequested, WindowEvent::Focused, WindowEvent::Moved, WindowEvent::Resized})
            vz::on_window_event(app, "palco", e);
        EXPECT_TRUE(app.events.empty());
        // Erased by hand, as a close outside the commands would leave no window, before Destroyed
        // arrives.
        app.windows.erase("palco");
        vz::on_window_event(app, "palco", WindowEvent::Destroyed);
        EXPECT_EQ(app.events, kClosed);
        EXPECT_TRUE(app.exits.empty());  // only the main window ends the app
    }
}

TEST(StageWindow, FailuresAreTheFrameworksText) {
    StageApp app;
    app.build_error = "a window with label `palco` already exists";
    auto r = call(app, "stage_open", {{"onTop", true}});
    EXPECT_FALSE(r.ok);
    // The build error text is returned unchanged as the payload, and no opened event is sent.
    EXPECT_EQ(r.payload, "a window with label `palco` already exists");
    EXPECT_TRUE(app.events.empty());

    // A missing or mistyped onTop is refused before anything happens.
    app.build_error.reset();
    app.ops.clear();
    for (auto [name, args] : {std::pair<std::string, Json>{"stage_open", Json::object()},
                              {"stage_open", {{"onTop", "true"}}},
                              {"stage_set_on_top", {{"onTop", 1}}}}) {
        auto bad = call(app, name, args);
        EXPECT_FALSE(bad.ok) << name;
        // Only the key name is checked; the rest of the message comes from the dispatcher.
        EXPECT_NE(bad.payload.find("`onTop`"), std::string::npos) << bad.payload;
    }
    // Bad arguments stop each command before any window operation or event.
    EXPECT_TRUE(app.ops.empty());
    EXPECT_TRUE(app.events.empty());
}
