#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/files.h"
#include "framework/window_state.h"
#include "test_env.h"

using vz::fw::WindowGeometry;
using vz::fw::WindowStateStore;
namespace fs = std::filesystem;

TEST(WindowState, RoundTripKeepsNormalGeometryAcrossMaximiseAndMinimise) {
    vz::test::TempDir tmp("vz-ws");
    auto file = tmp.path() / "sub" / ".window-state.json";
    {
        WindowStateStore s(file);
        s.load();  // missing file: no records
        EXPECT_FALSE(s.get("main"));
        s.record("main", {10, 20, 900, 700, false}, false);
        s.record("main", {0, 0, 1920, 1080, true}, false);   // maximised: size kept, flag set
        s.record("main", {5, 5, 100, 100, false}, true);     // minimised: nothing recorded
        s.record("palco", {300, 40, 540, 810, false}, false);
        ASSERT_TRUE(s.save());
    }
    WindowStateStore again(file);
    again.load();
    EXPECT_EQ(again.get("main"), (WindowGeometry{10, 20, 900, 700, true}));
    EXPECT_EQ(again.get("palco"), (WindowGeometry{300, 40, 540, 810, false}));
    // Leaving the maximised state records the normal geometry again.
    again.record("main", {12, 22, 901, 701, false}, false);
    EXPECT_EQ(again.get("main"), (WindowGeometry{12, 22, 901, 701, false}));
}

TEST(WindowState, DamagedFileIsIgnored) {
    vz::test::TempDir tmp("vz-ws");
    const auto dir = tmp.path();
    for (const char* text : {"{not json", "[]", "{\"main\": {\"x\": \"a\"}}", "{\"main\": {\"x\":1,\"y\":1,\"width\":0,\"height\":5}}"}) {
        std::ofstream(dir / "s.json") << text;
        WindowStateStore s(dir / "s.json");
        s.load();
        EXPECT_FALSE(s.get("main")) << text;
    }
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporaries) {
    vz::test::TempDir tmp("vz-ws");
    const auto dir = tmp.path();
    std::string err;
    ASSERT_TRUE(vz::fw::write_file_atomically(dir / "f.txt", "first", &err)) << err;
    ASSERT_TRUE(vz::fw::write_file_atomically(dir / "f.txt", "second", &err)) << err;
    std::ifstream in(dir / "f.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    fs::permissions(dir / "f.txt", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(vz::fw::write_file_atomically(dir / "f.txt", "third", &err)) << err;
    EXPECT_EQ(fs::status(dir / "f.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(vz::fw::write_file_atomically("/proc/no-such-dir/f.txt", "x", &err));
    EXPECT_FALSE(err.empty());
}
