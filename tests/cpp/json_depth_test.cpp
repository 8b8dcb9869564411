// Outside JSON text nested deeper than kMaxJsonDepth is refused at every place it comes
// in, before anything is built, copied or written from it; up to the limit it is taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "app/startup.h"
#include "commands/dispatcher.h"
#include "fake_app.h"
#include "fake_call.h"
#include "framework/command.h"
#include "framework/files.h"
#include "framework/json_depth.h"
#include "framework/updater.h"
#include "framework/window_state.h"
#include "obs_server/commands.h"
#include "obs_test_support.h"
#include "test_env.h"

namespace fs = std::filesystem;
using vz::fw::Json;
using vz::fw::kMaxJsonDepth;

namespace {

// A JSON value `depth` arrays deep (depth >= 1).
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object holding `inner` under "deep": one level more than `inner`.
std::string with_deep(const std::string& object_members, std::size_t total_depth) {
    // The object adds one level and arrays(total_depth - 1) the rest: total_depth 3 with members
    // "x":1 gives {"x":1,"deep":[[]]}. total_depth must be at least 2, since arrays(0) is empty
    // and would leave "deep" with no value.
    return "{" + object_members + R"(,"deep":)" + arrays(total_depth - 1) + "}";
}

// Reads the whole file as bytes, with no newline translation.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates any missing parent directories and overwrites the file.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    struct Case { std::string text; std::size_t limit; bool within; };
    // {"a":[1,{"b":[]}]} reaches depth 4 (object, array, object, array), so a limit of 4 takes it
    // and 3 refuses it; empty text and a bare number have depth 0.
    const Case cases[] = {
        {"", 0, true},
        {"5", 0, true},
        {"{}", 1, true},
        {"{}", 0, false},
        {R"({"a":[1,{"b":[]}]})", 4, true},
        {R"({"a":[1,{"b":[]}]})", 3, false},
        {"[][][][]", 1, true},                        // siblings do not add up
        {R"(["[[[[", "{{{{"])", 1, true},             // brackets inside strings
        {R"(["\"[[[["])", 1, true},                   // an escaped quote does not end the string
        {R"(["\\", [[]]])", 2, false},                // an escaped backslash does
        {R"(["\\", [[]]])", 3, true},
        {"]]]]][[", 2, true},                         // not JSON: counted as it stands
        {arrays(kMaxJsonDepth), kMaxJsonDepth, true},
        {arrays(kMaxJsonDepth + 1), kMaxJsonDepth, false},
        {arrays(100000), kMaxJsonDepth, false},
    };
    for (const auto& c : cases) EXPECT_EQ(vz::fw::json_depth_within(c.text, c.limit), c.within) << c.text.substr(0, 40);
    // Checked word for word because each entry point below embeds this text in its own refusal.
    EXPECT_EQ(vz::fw::too_deep_text(), "nesting deeper than 256 levels");
    // Too-deep text gives a discarded value instead of throwing; text at the limit parses and
    // dumps back unchanged.
    EXPECT_TRUE(vz::fw::parse_outside_json(arrays(100000)).is_discarded());
    EXPECT_EQ(vz::fw::parse_outside_json(arrays(kMaxJsonDepth)).dump(), arrays(kMaxJsonDepth));
}

// Each place outside JSON text comes in, with a document nested exactly to the limit
// (taken), one level more, and 100,000 levels (refused, and nothing made from it).
TEST(JsonDepth, EveryEntryPointTakesTheLimitAndRefusesDeeper) {
    vz::test::TempDir tmp("vz-depth");
    const fs::path dir = tmp.path();

    struct EntryPoint {
        const char* name;
        // Gives the text at `depth` to the entry point; true when it was taken.
        std::function<bool(std::size_t depth)> taken;
    };
    const EntryPoint entries[] = {
        {"command arguments", [](std::size_t depth) {
             // A refusal comes back as error text, and the invocation's arguments stay an empty
             // object; when taken, the "x" member is readable.
             auto answers = std::make_shared<vz::test::Answers>();
             auto inv = vz::test::fake_call("app_info", Json::object(), answers);
             auto refused = vz::fw::take_command_args(inv, with_deep(R"("x":1)", depth));
             if (refused) {
                 EXPECT_EQ(*refused, "invalid args for command `app_info`: nesting deeper than 256 levels");
                 EXPECT_EQ(*inv.args(), Json::object());  // nothing was built
                 return false;
             }
             EXPECT_EQ(inv.args()->at("x"), 1);
             return true;
         }},
        {"project text", [](std::size_t depth) {
             // A refused project leaves the hub at "null" and yields no referenced image ids; a
             // taken one is stored as the same text and its id "a" is found.
             obs_test::CommandBench b;
             const std::string project = with_deep(R"("expressions":[{"layers":{"base":["a"]}}])", depth);
             auto answer = b.call(vz::obs::obs_set_project, "obs_set_project", Json{{"project", project}});
             if (!answer.ok) {
                 EXPECT_EQ(answer.payload,
                           "invalid args `project` for command `obs_set_project`: nesting deeper than 256 levels");
                 EXPECT_EQ(b.hub->project(), "null");  // the hub's project before any
                 EXPECT_TRUE(vz::obs::collect_referenced_image_ids(project).empty());
                 return false;
             }
             EXPECT_EQ(b.hub->project(), project);
             EXPECT_EQ(vz::obs::collect_referenced_image_ids(project).count("a"), 1u);
             return true;
         }},
        {"avatar file read", [&dir](std::size_t depth) {
             // The file dialog answers with the written file; import_avatar runs through the
             // default command table on the fake app's runtime, and its answer is awaited up to
             // the default 5 seconds.
             vz::test::FakeApp app;
             const auto table = vz::default_command_table();
             const fs::path file = dir / "in.json";
             write(file, with_deep(R"("version":2)", depth));
             app.picked_path = file.string();
             auto answers = std::make_shared<vz::test::Answers>();
             auto inv = vz::test::fake_call("import_avatar", Json::object(), answers);
             inv.app = &app;
             vz::invoke_handler(table, app.rt, std::move(inv));
             auto got = answers->wait_for(1);
             // No answer counts as taken, so at the two deeper levels the false expectation fails
             // and shows it.
             if (got.empty()) return true;  // reported by the expectation below
             if (!got[0].ok) {
                 EXPECT_EQ(got[0].payload, "não deu para ler " + file.string() + ": o conteúdo aninha mais de 256 níveis");
                 return false;
             }
             return true;
         }},
        {"avatar file write", [&dir](std::size_t depth) {
             vz::test::FakeApp app;
             const auto table = vz::default_command_table();
             const fs::path file = dir / "out.json";
             // Removed first so that its existence afterwards shows this call wrote it.
             fs::remove(file);
             app.saved_path = file.string();
             auto answers = std::make_shared<vz::test::Answers>();
             auto inv = vz::test::fake_call(
                 "export_avatar", Json{{"contents", with_deep(R"("version":2)", depth)}, {"suggestedName", "a.json"}},
                 answers);
             inv.app = &app;
             vz::invoke_handler(table, app.rt, std::move(inv));
             auto got = answers->wait_for(1);
             if (!got.empty() && !got[0].ok) {
                 EXPECT_EQ(got[0].payload,
                           "invalid args `contents` for command `export_avatar`: nesting deeper than 256 levels");
                 EXPECT_FALSE(fs::exists(file));
                 // The refusal comes before any save dialog opens, so no dialog was recorded.
                 EXPECT_TRUE(app.dialogs.empty());
                 return false;
             }
             // Without a refusal, taken means the file was written.
             return fs::exists(file);
         }},
        {"window state", [&dir](std::size_t depth) {
             const fs::path file = dir / "state" / ".window-state.json";
             // The outer {"main": ...} adds one level, so the window entry is built one level
             // shallower to make the whole file `depth` deep; a refused file leaves no "main"
             // entry.
             write(file, R"({"main":)" + with_deep(R"("x":1,"y":2,"width":300,"height":200)", depth - 1) + "}");
             vz::fw::WindowStateStore store(file);
             store.load();
             return store.get("main").has_value();
         }},
        {"update manifest", [](std::size_t depth) {
             namespace up = vz::fw::updater;
             up::Settings s{"", "", "0.2.11", "linux-x86_64", false};
             const std::string text =
                 with_deep(R"("version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://u/x","signature":"s"}})", depth);
             // Refusal comes as an UpdateError instead of an empty result; a taken manifest
             // offering "0.3.0" for the set platform gives a value.
             try {
                 return up::parse_manifest(text, s).has_value();
             } catch (const up::UpdateError& e) {
                 EXPECT_STREQ(e.what(), "the update manifest is refused: nesting deeper than 256 levels");
                 return false;
             }
         }},
        {"web view preferences", [&dir](std::size_t depth) {
             const fs::path prefs = dir / "prefs" / "Preferences";
             const std::string text = with_deep(
                 R"("profile":{"content_settings":{"exceptions":{"media_stream_mic":{"vozimbra://localhost:443,*":{"setting":2}}}}})",
                 depth);
             write(prefs, text);
             // The file is rewritten through write_file_atomically only when taken, so unchanged
             // content means it was refused, and a refusal reports nothing.
             const std::string said = vz::clear_saved_mic_blocks_at(prefs, vz::fw::write_file_atomically);
             if (read(prefs) == text) {
                 EXPECT_EQ(said, "");  // left as it is, silently
                 return false;
             }
             return true;
         }},
    };

    // Each entry is run at the limit, one level past it and at 100,000 levels.
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.taken(kMaxJsonDepth)) << entry.name << " at the limit";
        EXPECT_FALSE(entry.taken(kMaxJsonDepth + 1)) << entry.name << " one level deeper";
        EXPECT_FALSE(entry.taken(100000)) << entry.name << " at 100,000 levels";
    }
}
