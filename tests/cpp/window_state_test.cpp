/*
 * Tests WindowStateStore, which keeps per-window geometry in a JSON file through load, record, get
 * and save, and the file helpers it writes with: write_file_atomically, which replaces a file
 * whole and keeps its mode, and remove_stale_temporaries, which clears temporaries a crash left.
 * Crash cases run the write in a forked child that the file-size limit kills partway, then inspect
 * what is left in the directory.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "framework/files.h"
#include "framework/window_state.h"
#include "test_env.h"

using vz::fw::WindowGeometry;
using vz::fw::WindowStateStore;
namespace fs = std::filesystem;

TEST(WindowState, RoundTripKeepsNormalGeometryAcrossMaximiseAndMinimise) {
    vz::test::TempDir tmp("vz-ws");
    // The sub directory does not exist beforehand, so save must create it for the assert below to
    // pass.
    auto file = tmp.path() / "sub" / ".window-state.json";
    {
        WindowStateStore s(file);
        s.load();  // missing file: no records
        EXPECT_FALSE(s.get("main"));
        s.record("main", {10, 20, 900, 700, false}, false);
        // The maximised size is not stored: after reload main still has 10, 20, 900, 700, only
        // with the flag set.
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
    // Unparsable text, a non-object top level, a string coordinate and a zero width each leave
    // main unrecorded.
    for (const char* text : {"{not json", "[]", "{\"main\": {\"x\": \"a\"}}", "{\"main\": {\"x\":1,\"y\":1,\"width\":0,\"height\":5}}"}) {
        std::ofstream(dir / "s.json") << text;
        WindowStateStore s(dir / "s.json");
        s.load();
        EXPECT_FALSE(s.get("main")) << text;
    }
}

TEST(WindowState, WrongTypedOrOutOfRangeMembersNeverThrow) {
    vz::test::TempDir tmp("vz-ws");
    const auto file = tmp.path() / "s.json";
    const WindowGeometry normal{0, 0, 800, 600, false};
    const std::string geometry = R"("x":0,"y":0,"width":800,"height":600)";
    struct Case {
        std::string record;
        std::optional<WindowGeometry> expected;
    };
    const Case cases[] = {
        // A flag of the wrong type counts as absent; the geometry stays.
        {"{" + geometry + R"(,"maximized":1})", normal},
        {"{" + geometry + R"(,"maximized":"yes"})", normal},
        {"{" + geometry + R"(,"maximized":null})", normal},
        {"{" + geometry + R"(,"maximized":true})", WindowGeometry{0, 0, 800, 600, true}},
        // Geometry that is not a small integer drops the record.
        {R"({"x":0.5,"y":0,"width":800,"height":600})", std::nullopt},
        {R"({"x":4294967296,"y":0,"width":800,"height":600})", std::nullopt},
        {R"({"x":-9223372036854775808,"y":0,"width":800,"height":600})", std::nullopt},
        {R"({"x":0,"y":0,"width":18446744073709551615,"height":600})", std::nullopt},
        {R"({"x":0,"y":0,"width":800,"height":-600})", std::nullopt},
        {R"({"x":0,"y":0,"width":800,"height":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        // palco is valid in every case, so each row also checks that one bad record does not drop
        // its neighbour.
        std::ofstream(file, std::ios::trunc) << R"({"main":)" << c.record << R"(,"palco":{"x":1,"y":2,"width":3,"height":4}})";
        WindowStateStore s(file);
        ASSERT_NO_THROW(s.load()) << c.record;
        EXPECT_EQ(s.get("main"), c.expected) << c.record;
        EXPECT_EQ(s.get("palco"), (WindowGeometry{1, 2, 3, 4, false})) << c.record;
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
    // Exactly one entry after two writes means the temporary used for each replace is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    fs::permissions(dir / "f.txt", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(vz::fw::write_file_atomically(dir / "f.txt", "third", &err)) << err;
    // The owner-only mode set on the existing file survives the replace.
    EXPECT_EQ(fs::status(dir / "f.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A path under /proc cannot be created, so the write fails and must report why in err.
    EXPECT_FALSE(vz::fw::write_file_atomically("/proc/no-such-dir/f.txt", "x", &err));
    EXPECT_FALSE(err.empty());
}

namespace {
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Runs a write in a child that the kernel kills midway: the file-size limit is below
// the contents, so the write raises SIGXFSZ.
void write_and_die_midway(const fs::path& target, bool unnamed_first) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        // 64 KiB limit against 1 MiB of contents guarantees the write crosses it.
        rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string err;
        vz::fw::detail::write_file_atomically(target, std::string(1 << 20, 'x'), &err, unnamed_first);
        ::_exit(0);  // not reached: the write is killed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Killed by SIGXFSZ means the write was cut off partway, not finished or failed cleanly.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "child status " << status;
}
}  // namespace

TEST(AtomicWrite, AWriteKilledMidwayLeavesNoTemporary) {
    vz::test::TempDir tmp("vz-ws");
    const auto dir = tmp.path();
    std::string err;
    ASSERT_TRUE(vz::fw::write_file_atomically(dir / "f.json", "old", &err)) << err;
    write_and_die_midway(dir / "f.json", /*unnamed_first=*/true);
    // With unnamed_first the killed write leaves no name in the directory and the old contents
    // stay whole.
    EXPECT_EQ(names_in(dir), std::set<std::string>{"f.json"});
    std::ifstream in(dir / "f.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old");
}

TEST(AtomicWrite, NamedTemporariesLeftByACrashAreClearedLater) {
    vz::test::TempDir tmp("vz-ws");
    const auto dir = tmp.path();
    // Without unnamed_first the temporary has a name, so the crash leaves exactly one file behind.
    write_and_die_midway(dir / "f.json", /*unnamed_first=*/false);
    auto left = names_in(dir);
    ASSERT_EQ(left.size(), 1u);
    const std::string temp = *left.begin();
    // The user's own files, hidden or not, and a write that may still be running stay.
    std::ofstream(dir / ".hidden") << "x";
    std::ofstream(dir / "f.json.vz-tmp-abc") << "x";
    // Nothing goes while the leftover is fresh: its recent time marks a write that may still be
    // running.
    EXPECT_EQ(vz::fw::remove_stale_temporaries(dir), 0u);
    // Ageing the leftover by two minutes makes it stale, so the next sweep removes it and returns
    // 1.
    fs::last_write_time(dir / temp, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    EXPECT_EQ(vz::fw::remove_stale_temporaries(dir), 1u);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{".hidden", "f.json.vz-tmp-abc"}));
    // A missing directory counts as nothing to remove rather than an error.
    EXPECT_EQ(vz::fw::remove_stale_temporaries(dir / "missing"), 0u);
}

TEST(AtomicWrite, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
    vz::test::TempDir tmp("vz-ws");
    const auto dir = tmp.path();
    // umask returns the previous mask, saved here to restore at the end.
    const mode_t saved = ::umask(022);
    struct Case {
        mode_t mask;
        fs::perms expected;
    };
    using P = fs::perms;
    // New files get 0666 less the mask: 077 gives 0600, 022 gives 0644, 002 gives 0664.
    const Case cases[] = {
        {077, P::owner_read | P::owner_write},
        {022, P::owner_read | P::owner_write | P::group_read | P::others_read},
        {002, P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read},
    };
    for (bool unnamed_first : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.mask) + (unnamed_first ? " unnamed" : " named"));
            ::umask(c.mask);
            const auto file = dir / ("new-" + std::to_string(c.mask) + (unnamed_first ? "u" : "n"));
            std::string err;
            ASSERT_TRUE(vz::fw::detail::write_file_atomically(file, "x", &err, unnamed_first)) << err;
            EXPECT_EQ(fs::status(file).permissions(), c.expected);
            // Replaced under another umask, it keeps what it had.
            fs::permissions(file, P::owner_read | P::owner_write | P::group_read);
            ::umask(0);
            ASSERT_TRUE(vz::fw::detail::write_file_atomically(file, "y", &err, unnamed_first)) << err;
            // Under umask 0 a fresh file would be 0666, so 0640 here shows the replaced file keeps
            // its old mode.
            EXPECT_EQ(fs::status(file).permissions(), P::owner_read | P::owner_write | P::group_read);
        }
    }
    ::umask(saved);
    // Three masks for each of the two write paths give six files.
    EXPECT_EQ(names_in(dir).size(), 6u);  // no temporaries
}
