#include <map>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "commands/dispatcher.h"
#include "fake_call.h"

using namespace std::chrono_literals;
using vz::CommandKind;
using vz::CommandTable;
using vz::invoke_handler;
using vz::fw::Json;
using vz::test::Answers;
using vz::test::fake_call;

namespace {

struct Probe {
    std::atomic<int> bodies_past_args{0};
    std::atomic<bool> task_on_caller_thread{false};
    std::thread::id caller;
    std::promise<void> release;  // holds slow_task until the test has looked
    std::shared_future<void> go = release.get_future().share();
};

CommandTable sample_table(Probe& probe) {
    CommandTable t;
    t.add("echo_text", CommandKind::at_once, [&](vz::fw::Invocation& inv) {
        auto value = vz::fw::command_arg<std::string>(inv, "value");
        ++probe.bodies_past_args;
        vz::fw::resolve_command(inv, value);
    });
    t.add("set_flag", CommandKind::at_once, [&](vz::fw::Invocation& inv) {
        bool on = vz::fw::command_arg<bool>(inv, "onTop");
        ++probe.bodies_past_args;
        vz::fw::resolve_command(inv, on);
    });
    t.add("levels", CommandKind::at_once, [&](vz::fw::Invocation& inv) {
        float level = vz::fw::command_arg<float>(inv, "level");
        float centroid = vz::fw::command_arg<float>(inv, "centroid");
        ++probe.bodies_past_args;
        vz::fw::resolve_command(inv, Json::array({level, centroid}));
    });
    t.add("answers_twice", CommandKind::at_once, [](vz::fw::Invocation& inv) {
        vz::fw::resolve_command(inv, 1);
        vz::fw::reject_command(inv, "late");
        vz::fw::resolve_command(inv, 2);
    });
    t.add("forgets_to_answer", CommandKind::at_once, [](vz::fw::Invocation&) {});
    t.add("throws", CommandKind::at_once, [](vz::fw::Invocation&) { throw std::runtime_error("boom"); });
    t.add("slow_task", CommandKind::task, [&](vz::fw::Invocation& inv) {
        auto value = vz::fw::command_arg<std::string>(inv, "value");
        ++probe.bodies_past_args;
        if (std::this_thread::get_id() == probe.caller) probe.task_on_caller_thread = true;
        probe.go.wait_for(5s);  // bounded: a task run inline would otherwise hang the test
        vz::fw::resolve_command(inv, value);
        vz::fw::resolve_command(inv, "again");
    });
    t.add("task_throws", CommandKind::task, [](vz::fw::Invocation&) { throw std::runtime_error("task boom"); });
    t.add("task_forgets", CommandKind::task, [](vz::fw::Invocation&) {});
    return t;
}

struct Case {
    std::string name;
    Json args;
    bool handled;
    bool ok;
    std::string payload;
    bool body_ran;
};

}  // namespace

TEST(Dispatcher, AtOnceCallsAreAnsweredOnceBeforeReturning) {
    Probe probe;
    auto table = sample_table(probe);
    vz::fw::Runtime rt(1);
    const std::string missing_value =
        "invalid args `value` for command `echo_text`: command echo_text missing required key value";
    const std::vector<Case> cases = {
        {"echo_text", {{"value", "oi"}}, true, true, "\"oi\"", true},
        {"echo_text", {{"value", "oi"}, {"extra", 1}, {"url", nullptr}}, true, true, "\"oi\"", true},
        {"echo_text", Json::object(), true, false, missing_value, false},
        {"echo_text", Json::array({"oi"}), true, false, missing_value, false},
        {"echo_text", {{"Value", "oi"}}, true, false, missing_value, false},
        {"echo_text", {{"value", 5}}, true, false,
         "invalid args `value` for command `echo_text`: invalid type: integer `5`, expected a string", false},
        {"echo_text", {{"value", nullptr}}, true, false,
         "invalid args `value` for command `echo_text`: invalid type: null, expected a string", false},
        {"set_flag", {{"onTop", true}}, true, true, "true", true},
        {"set_flag", {{"onTop", "true"}}, true, false,
         "invalid args `onTop` for command `set_flag`: invalid type: string \"true\", expected a boolean", false},
        {"set_flag", {{"onTop", 1}}, true, false,
         "invalid args `onTop` for command `set_flag`: invalid type: integer `1`, expected a boolean", false},
        {"levels", {{"level", 0.5}, {"centroid", 2}, {"junk", {1, 2}}}, true, true, "[0.5,2.0]", true},
        // The second argument is read after the first: its error names it.
        {"levels", {{"level", 0.5}}, true, false,
         "invalid args `centroid` for command `levels`: command levels missing required key centroid", false},
        {"levels", {{"level", "0.5"}, {"centroid", 1}}, true, false,
         "invalid args `level` for command `levels`: invalid type: string \"0.5\", expected f32", false},
        {"answers_twice", Json::object(), true, true, "1", false},
        {"forgets_to_answer", Json::object(), true, false, "command ended without an answer", false},
        {"throws", Json::object(), true, false, "boom", false},
        // Names match byte for byte: no folding, no trimming.
        {"Echo_text", {{"value", "oi"}}, false, false, "Command Echo_text not found", false},
        {"echo_text ", {{"value", "oi"}}, false, false, "Command echo_text  not found", false},
        {" echo_text", {{"value", "oi"}}, false, false, "Command  echo_text not found", false},
        {"echo_textx", {{"value", "oi"}}, false, false, "Command echo_textx not found", false},
        {std::string("echo_text\0", 10), {{"value", "oi"}}, false, false,
         std::string("Command echo_text\0 not found", 28), false},
        {"", Json::object(), false, false, "Command  not found", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        auto answers = std::make_shared<Answers>();
        const int before = probe.bodies_past_args;
        EXPECT_EQ(invoke_handler(table, rt, fake_call(c.name, c.args, answers)), c.handled);
        auto got = answers->now();  // at-once: already answered
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ok, c.ok);
        EXPECT_EQ(got[0].payload, c.payload);
        EXPECT_EQ(probe.bodies_past_args - before, c.body_ran ? 1 : 0);
    }
}

TEST(Dispatcher, RawBytesPayloadHasNoNamedArguments) {
    Probe probe;
    auto table = sample_table(probe);
    vz::fw::Runtime rt(1);
    auto answers = std::make_shared<Answers>();
    auto inv = fake_call("echo_text", Json::object(), answers);
    inv.payload = vz::fw::Bytes{1, 2, 3};
    EXPECT_TRUE(invoke_handler(table, rt, std::move(inv)));
    auto got = answers->now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    EXPECT_NE(got[0].payload.find("missing required key value"), std::string::npos);
}

TEST(Dispatcher, TaskCommandsRunOffTheCallerAndAnswerOnce) {
    Probe probe;
    probe.caller = std::this_thread::get_id();
    auto table = sample_table(probe);
    auto answers = std::make_shared<Answers>();
    struct Expect {
        std::string name;
        Json args;
        bool ok;
        std::string payload;
    };
    const std::vector<Expect> calls = {
        {"slow_task", {{"value", "a"}, {"more", true}}, true, "\"a\""},
        {"slow_task", {{"value", 1}}, false,
         "invalid args `value` for command `slow_task`: invalid type: integer `1`, expected a string"},
        {"task_throws", Json::object(), false, "task boom"},
        {"task_forgets", Json::object(), false, "command ended without an answer"},
    };
    {
        vz::fw::Runtime rt(2);
        std::vector<std::shared_ptr<Answers>> each;
        for (const auto& c : calls) {
            each.push_back(std::make_shared<Answers>());
            EXPECT_TRUE(invoke_handler(table, rt, fake_call(c.name, c.args, each.back())));
        }
        // The slow task is still waiting, yet every call has returned: the caller was not held.
        EXPECT_TRUE(each[0]->now().empty());
        probe.release.set_value();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(calls[i].name);
            auto got = each[i]->wait_for(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].ok, calls[i].ok);
            EXPECT_EQ(got[0].payload, calls[i].payload);
        }
        std::this_thread::sleep_for(50ms);  // room for a stray second answer
        for (auto& a : each) EXPECT_EQ(a->now().size(), 1u);
    }
    EXPECT_EQ(probe.bodies_past_args, 1);
    EXPECT_FALSE(probe.task_on_caller_thread);
}

TEST(Dispatcher, TableRefusesDuplicatesAndLooksUpExactly) {
    CommandTable t;
    t.add("a_b", CommandKind::at_once, [](vz::fw::Invocation&) {});
    EXPECT_THROW(t.add("a_b", CommandKind::task, [](vz::fw::Invocation&) {}), std::logic_error);
    EXPECT_NE(t.find("a_b"), nullptr);
    EXPECT_EQ(t.find("a_b "), nullptr);
    EXPECT_EQ(t.find("A_B"), nullptr);
}

TEST(Dispatcher, DefaultTableMatchesTheCommandTable) {
    // Every command of the program, with how it runs.
    const std::map<std::string, CommandKind> all = {
        {"app_info", CommandKind::at_once},        {"open_link", CommandKind::at_once},
        {"open_system_settings", CommandKind::at_once}, {"open_data_folder", CommandKind::at_once},
        {"settings_open", CommandKind::task},      {"import_avatar", CommandKind::task},
        {"export_avatar", CommandKind::task},      {"stage_open", CommandKind::task},
        {"stage_close", CommandKind::at_once},     {"stage_is_open", CommandKind::at_once},
        {"stage_set_on_top", CommandKind::at_once}, {"obs_info", CommandKind::at_once},
        {"obs_set_project", CommandKind::at_once}, {"obs_put_image", CommandKind::at_once},
        {"obs_levels", CommandKind::at_once},      {"obs_camera", CommandKind::at_once},
        // The capture commands can wait (a start up to 5 s for its thread, a stop for
        // that start), so they stay off the main thread, one at a time in call order.
        {"input_start", CommandKind::serial},      {"input_stop", CommandKind::serial},
    };
    auto table = vz::default_command_table();
    std::vector<std::string> names;
    for (const auto& [name, kind] : all) {
        names.push_back(name);
        const auto* entry = table.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->kind, kind) << name;
    }
    EXPECT_EQ(table.names(), names);
}

TEST(CallerOrigin, OnlyOurOwnPagesOrAChannelThatNamesNoneAreAnswered) {
    const struct {
        std::optional<std::string> origin;
        bool allowed;
    } cases[] = {
        {std::nullopt, true},
        {"vozimbra://localhost", true},
        {"null", false},  // a sandboxed or opaque frame
        {"http://localhost:1420", false},
        {"http://127.0.0.1:7654", false},
        {"vozimbra://localhost.example", false},
        {"vozimbra://localhost/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        vz::fw::Invocation inv;
        if (c.origin) inv.headers["origin"] = *c.origin;
        EXPECT_EQ(vz::fw::called_from_own_origin(inv), c.allowed) << c.origin.value_or("<none>");
    }
}
