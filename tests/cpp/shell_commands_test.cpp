/*
 * Exercises the commands that hand a link or a folder to the desktop opener, plus app_info and the
 * data-folder lookup, by putting a recording shell script named xdg-open first on PATH. Each test
 * invokes a command through the dispatcher with a fake call and waits for its single answer. It
 * then reads the files the script wrote to learn which argv the opener got and which descriptors
 * it inherited. new_calls remembers which records it already returned, so successive calls in one
 * test yield only the new runs. Tests needing a different opener swap PATH through use_opener, and
 * open_in_shell is also driven directly to check how the opener's exit becomes a verdict.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/shell.h"
#include "config/app_config.h"
#include "fake_call.h"
#include "platform/dirs.h"
#include "platform/open_in_shell.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vz::fw::Json;
using vz::test::Answers;
using vz::test::fake_call;
using vz::test::EnvVar;
using vz::test::TempDir;

namespace {

// A temp folder with a fake xdg-open first on PATH. Each run leaves <pid>.call in
// calls/, holding its argv (without argv[0]) as NUL-terminated strings, and <pid>.fds,
// the targets of the descriptors it inherited.
class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "calls");
        const auto script = root_ / "bin" / "xdg-open";
        // The script writes argv to a .tmp file and renames it to .call only after printf
        // succeeds, so new_calls, which counts only .call files, never reads a half-written
        // record; the .fds listing is written before that, so it is complete once the .call
        // appears.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "out='" << (root_ / "calls").string() << "'\n"
                              << "ls -l /proc/$$/fd > \"$out/$$.fds\"\n"
                              << "printf '%s\\0' \"$@\" > \"$out/$$.tmp\" && mv \"$out/$$.tmp\" \"$out/$$.call\"\n";
        // owner_all replaces the file's permission bits so the script is executable; without the
        // execute bit the lookup through PATH cannot run it.
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // path_ owns the EnvVar, so the original PATH comes back when the test ends; if PATH was
        // unset, the fallback keeps the standard system folders reachable for sh, ls, printf and
        // mv inside the script.
        path_.emplace("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    // Resetting the optional runs EnvVar's destructor, restoring PATH as each test ends.
    void TearDown() override { path_.reset(); }

    // pid comes from the record's file name, which the script built from its own $$.
    struct Call {
        int pid;
        std::vector<std::string> argv;
    };

    // Waits until `n` runs have been recorded in all, and returns the ones not yet seen.
    std::vector<Call> new_calls(std::size_t n) {
        std::vector<Call> out;
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(5ms)) {
            std::size_t count = 0;
            // The bool adds as 0 or 1, so only finished records count, never .tmp or .fds files.
            for (const auto& e : fs::directory_iterator(root_ / "calls")) count += e.path().extension() == ".call";
            if (count >= n) break;
        }
        for (const auto& e : fs::directory_iterator(root_ / "calls")) {
            // seen_ is keyed by full path, so each record is returned once per fixture instance.
            if (e.path().extension() != ".call" || seen_.count(e.path())) continue;
            seen_.insert(e.path());
            std::ifstream in(e.path(), std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(in)), {});
            // The stem of "1234.call" is "1234", the opener's pid.
            Call c{std::stoi(e.path().stem().string()), {}};
            // Splits on NUL, since printf ends every argument with one: "a\0b\0" gives {"a", "b"},
            // and an empty file gives an empty argv.
            for (std::size_t at = 0; at < all.size();) {
                auto end = all.find('\0', at);
                c.argv.push_back(all.substr(at, end - at));
                at = end + 1;
            }
            out.push_back(std::move(c));
        }
        return out;
    }

    // Sends one command through the fixture's table and runtime and waits up to 10 s for one
    // answer; fewer answers means the command never replied.
    std::vector<Answers::Answer> run(const std::string& name, Json args) {
        auto answers = std::make_shared<Answers>();
        vz::invoke_handler(table_, rt_, fake_call(name, std::move(args), answers));
        return answers->wait_for(1, 10s);
    }

    // Puts an opener with this shell body first on PATH instead of the recording one.
    void use_opener(const std::string& body) {
        fs::create_directories(root_ / "other-bin");
        const auto script = root_ / "other-bin" / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        path_.emplace("PATH", (root_ / "other-bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    // root_ below is initialized from tmp_, which works only because members initialize in
    // declaration order and tmp_ comes first.
    TempDir tmp_{"vz-shell"};
    const fs::path root_ = tmp_.path();
    std::optional<EnvVar> path_;
    std::set<fs::path> seen_;
    vz::CommandTable table_ = vz::default_command_table();
    vz::fw::Runtime rt_{1};
};

// A process still in the table, running or a zombie, has /proc/<pid>/stat; once it has been reaped
// the open fails.
bool is_zombie_or_running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return stat.good();
}

}  // namespace

TEST_F(FakeOpener, OpenLinkChecksTheAddressAndPassesItAsOneInertArgument) {
    const std::string refused = "Endereço inválido.";
    const std::string marker = (root_ / "ran").string();
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::string base = "https://example.com/";
    // Lengths count bytes. base is 20 bytes, so 491 'a's make a 511-byte URL, which is accepted,
    // while 512 bytes is refused. The two-byte é cases show the limit is in bytes, not characters.
    // Only a lower-case https scheme passes. Whitespace, including Unicode White_Space, as well as
    // quote, caret, ampersand and invalid UTF-8 are refused. Shell metacharacters are accepted and
    // must reach the opener literally.
    const std::vector<Case> cases = {
        {"https://", true},  // 8 bytes, the shortest accepted
        {"https:/", false},
        {base + std::string(511 - base.size(), 'a'), true},
        {base + std::string(512 - base.size(), 'a'), false},
        {base + std::string(509 - base.size(), 'a') + "\xC3\xA9", true},   // 511 bytes, multi-byte end
        {base + std::string(510 - base.size(), 'a') + "\xC3\xA9", false},  // 512 bytes
        {"HTTPS://example.com", false},
        {"Https://example.com", false},
        {"http://example.com", false},
        {" https://example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/a\tb", false},
        {"https://example.com/a\nb", false},
        {"https://example.com/a\rb", false},
        {"https://example.com/a\xC2\x85" "b", false},      // U+0085
        {"https://example.com/a\xC2\xA0" "b", false},      // U+00A0
        {"https://example.com/a\xE1\x9A\x80" "b", false},  // U+1680
        {"https://example.com/a\xE2\x80\xA8" "b", false},  // U+2028
        {"https://example.com/a\xE3\x80\x80" "b", false},  // U+3000
        {"https://example.com/a\"b", false},
        {"https://example.com/a^b", false},
        {"https://example.com/?a=1&b=2", false},
        {"https://example.com/a\xFF" "b", false},             // not UTF-8
        {"https://example.com/\xED\xA0\x80", false},          // a surrogate
        {"https://example.com/a\xE2\x80\x8B" "b", true},      // U+200B is not White_Space
        {"https://example.com/x;touch${IFS}" + marker, true},  // a shell would run touch here
        {"https://example.com/$(touch${IFS}" + marker + ")", true},
        {"https://example.com/`touch${IFS}" + marker + "`|'x'<>", true},
    };
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(vz::commands::link_accepted(c.url), c.accepted);
        auto got = run("open_link", {{"url", c.url}});
        ASSERT_EQ(got.size(), 1u);
        if (!c.accepted) {
            EXPECT_FALSE(got[0].ok);
            EXPECT_EQ(got[0].payload, refused);
            continue;
        }
        EXPECT_TRUE(got[0].ok) << got[0].payload;
        EXPECT_EQ(got[0].payload, "null");
        // accepted is the running total, matching new_calls' cumulative count.
        auto calls = new_calls(++accepted);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv, std::vector<std::string>{c.url});
    }
    std::this_thread::sleep_for(100ms);  // room for a run that should not have happened
    // An extra record would mean some URL started a second run or a refused one got through. The
    // missing marker shows that no shell expanded the metacharacter cases.
    EXPECT_TRUE(new_calls(accepted).empty());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FakeOpener, TheOpenerIsReaped) {
    ASSERT_TRUE(run("open_link", {{"url", "https://example.com/"}})[0].ok);
    auto calls = new_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    bool gone = false;
    // Polls up to 200 × 10 ms = 2 s for the pid to leave the process table. A zombie still has its
    // /proc entry, so this passes only once the opener has been reaped, not merely exited.
    for (int i = 0; i < 200 && !gone; ++i, std::this_thread::sleep_for(10ms)) gone = !is_zombie_or_running(calls[0].pid);
    EXPECT_TRUE(gone) << "pid " << calls[0].pid << " still in the process table";
}

TEST_F(FakeOpener, TheOpenerInheritsOnlyTheStandardHandles) {
    // A descriptor without close-on-exec, as a library might leave one.
    const auto held = root_ / "held-by-the-app";
    std::ofstream(held) << "x";
    // open without O_CLOEXEC, so this descriptor stays out of the child only if the code that
    // starts the opener keeps it out.
    int fd = ::open(held.c_str(), O_RDONLY);
    // 0 to 2 are the standard streams, so a new descriptor is at least 3.
    ASSERT_GE(fd, 3);
    auto got = run("open_link", {{"url", "https://example.com/"}});
    ::close(fd);
    ASSERT_TRUE(got[0].ok) << got[0].payload;
    auto calls = new_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    std::ifstream in(root_ / "calls" / (std::to_string(calls[0].pid) + ".fds"));
    std::string fds((std::istreambuf_iterator<char>(in)), {});
    // ls -l lines read like " 2 -> target". Finding stderr shows the listing worked, and the held
    // file's name must not appear.
    EXPECT_NE(fds.find(" 2 -> "), std::string::npos) << fds;
    EXPECT_EQ(fds.find(held.filename().string()), std::string::npos) << fds;
}

TEST_F(FakeOpener, RefusalsStartNothing) {
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"open_link", {{"url", 5}}, "invalid args `url` for command `open_link`: invalid type: integer `5`, expected a string"},
        {"open_link", Json::object(), "invalid args `url` for command `open_link`: command open_link missing required key url"},
        // Passes the address test, but cannot travel as one argument.
        {"open_link", {{"url", std::string("https://a\0b", 11)}}, "não deu para abrir: Invalid argument"},
        {"open_system_settings", {{"kind", "microfone"}}, "Este sistema não tem essa tela de configurações."},
        {"open_system_settings", {{"kind", "Microfone"}}, "Este sistema não tem essa tela de configurações."},
        {"open_system_settings", {{"kind", "acessibilidade"}}, "Este sistema não tem essa tela de configurações."},
        {"open_system_settings", {{"kind", true}},
         "invalid args `kind` for command `open_system_settings`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        // The replace handler keeps dump from throwing if an argument string is not valid UTF-8.
        SCOPED_TRACE(c.name + " " + c.args.dump(-1, ' ', false, Json::error_handler_t::replace));
        auto got = run(c.name, c.args);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].ok);
        EXPECT_EQ(got[0].payload, c.error);
    }
    std::this_thread::sleep_for(100ms);
    // new_calls(0) returns at once and must find no record at all.
    EXPECT_TRUE(new_calls(0).empty());
}

TEST_F(FakeOpener, AppInfoAnswersVersionAndSystem) {
    auto got = run("app_info", {{"ignored", 1}});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ok);
    // The member order is part of the answer: checked on the bytes.
    EXPECT_EQ(got[0].payload, R"({"version":"0.2.11","os":"linux"})");
    // The answered version must equal the configuration's, so the two stay in step.
    EXPECT_EQ(vz::app_config().version, "0.2.11");
}

TEST_F(FakeOpener, OpenDataFolderCreatesOpensAndAnswersThePath) {
    const auto base = root_ / "data" / "nested";
    EnvVar xdg("XDG_DATA_HOME", base.string());
    const auto dir = base / "dev.quib.vozimbra";
    for (int round = 0; round < 2; ++round) {  // missing at first, then already there
        SCOPED_TRACE(round);
        auto got = run("open_data_folder", Json::object());
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(got[0].ok) << got[0].payload;
        // The payload is JSON text, so it is parsed before being compared with the path string.
        EXPECT_EQ(Json::parse(got[0].payload), dir.string());
        EXPECT_TRUE(fs::is_directory(dir));
        // round + 1 is the cumulative count, so the second round gets only its own new record.
        auto calls = new_calls(round + 1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv, std::vector<std::string>{dir.string()});
    }
}

TEST_F(FakeOpener, OpenDataFolderWithANameThatIsNotUtf8) {
    const auto base = root_ / "d\xFFx";
    EnvVar xdg("XDG_DATA_HOME", base.string());
    auto got = run("open_data_folder", Json::object());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ok) << got[0].payload;
    // The answer carries EF BF BD, the UTF-8 form of U+FFFD, in place of the invalid byte, while
    // the opener below receives the unaltered bytes.
    EXPECT_EQ(Json::parse(got[0].payload), (root_ / "d\xEF\xBF\xBDx" / "dev.quib.vozimbra").string());
    auto calls = new_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, std::vector<std::string>{(base / "dev.quib.vozimbra").string()});  // the real bytes
}

TEST_F(FakeOpener, OpenDataFolderFailures) {
    {
        std::ofstream(root_ / "plain-file") << "x";
        // XDG_DATA_HOME names a regular file, so creating the folder beneath it fails with
        // ENOTDIR.
        EnvVar xdg("XDG_DATA_HOME", (root_ / "plain-file").string());
        auto got = run("open_data_folder", Json::object());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].ok);
        EXPECT_EQ(got[0].payload, "Not a directory");  // the system's text, no prefix
    }
    {
        // No opener on PATH: the failure is reported and the folder stays created.
        fs::create_directories(root_ / "empty-bin");
        // PATH holds only an empty folder, so no xdg-open can be found and starting it fails with
        // ENOENT; the folder has already been created by then.
        EnvVar path("PATH", (root_ / "empty-bin").string());
        EnvVar xdg("XDG_DATA_HOME", (root_ / "data2").string());
        auto got = run("open_data_folder", Json::object());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].ok);
        EXPECT_EQ(got[0].payload, "não deu para abrir: No such file or directory");
        EXPECT_TRUE(fs::is_directory(root_ / "data2" / "dev.quib.vozimbra"));
    }
}

TEST_F(FakeOpener, AFailureTheOpenerReportsFailsTheCall) {
    // As on a desktop with no file manager and no browser.
    use_opener("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3");
    EnvVar xdg("XDG_DATA_HOME", (root_ / "data").string());
    const std::string none =
        "não deu para abrir: nenhum programa disponível para abrir isto (xdg-open saiu com o código 3)";
    // Both commands go through the same opener, so exit code 3 must give the same text for each.
    for (const auto& [name, args] : {std::pair<std::string, Json>{"open_data_folder", Json::object()},
                                     std::pair<std::string, Json>{"open_link", {{"url", "https://example.com/"}}}}) {
        auto got = run(name, args);
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_FALSE(got[0].ok) << name;
        EXPECT_EQ(got[0].payload, none) << name;
    }
}

TEST_F(FakeOpener, TheVerdictIsTheOpenersExitWithinTheWait) {
    struct Case {
        std::string body;
        std::optional<std::string> failure;
    };
    // Each listed exit code has its own text, 77 gets the generic one, and a signal is reported by
    // its number. The 300 ms passed below bounds how long the exit is awaited: "sleep 2; exit 3"
    // outlives it and counts as opened.
    const Case cases[] = {
        {"exit 0", std::nullopt},
        {"exit 1", "não deu para abrir: o abridor recusou o pedido (xdg-open saiu com o código 1)"},
        {"exit 2", "não deu para abrir: o arquivo não existe (xdg-open saiu com o código 2)"},
        {"exit 4", "não deu para abrir: a ação falhou (xdg-open saiu com o código 4)"},
        {"exit 77", "não deu para abrir: o abridor falhou (xdg-open saiu com o código 77)"},
        {"kill -TERM $$", "não deu para abrir: xdg-open terminou pelo sinal 15"},
        // Still running when the wait ends (a browser in the foreground): opened.
        {"sleep 2; exit 3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        use_opener(c.body);
        auto answers = std::make_shared<Answers>();
        // Called directly, with a callback that turns the optional failure into an answer, where
        // nullopt means opened.
        vz::platform::open_in_shell(
            "https://example.com/", [answers](std::optional<std::string> failure) { answers->add(!failure, failure.value_or("")); },
            300ms);
        auto got = answers->wait_for(1, 10s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ok, !c.failure);
        if (c.failure) {
            EXPECT_EQ(got[0].payload, *c.failure);
        }
    }
}

TEST_F(FakeOpener, TheCallerIsNotHeldWhileTheOpenerDecides) {
    // The commands run at once on the GTK thread: they return before the verdict.
    use_opener("read _ < \"$0.go\"; exit 3");
    const auto go = root_ / "other-bin" / "xdg-open.go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto answers = std::make_shared<Answers>();
    vz::invoke_handler(table_, rt_, fake_call("open_link", {{"url", "https://example.com/"}}, answers));
    // No answer yet: invoke_handler returned while the opener was still blocked, so the verdict
    // must arrive later.
    EXPECT_TRUE(answers->now().empty());
    // Opening the FIFO for writing waits until the opener has it open for reading; the line then
    // releases it.
    std::ofstream(go) << "go\n";  // the opener ends
    auto got = answers->wait_for(1, 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].payload,
              "não deu para abrir: nenhum programa disponível para abrir isto (xdg-open saiu com o código 3)");
}

TEST(LocalDataDir, FollowsXdgRules) {
    struct Case {
        std::optional<std::string> xdg;
        std::string expected;
    };
    // HOME is fixed so the fallback path is predictable.
    EnvVar home("HOME", "/home/ana");
    // An empty or relative XDG_DATA_HOME is ignored, just like an unset one, and the result falls
    // back to HOME/.local/share.
    const std::vector<Case> cases = {
        {"/srv/data", "/srv/data/dev.quib.vozimbra"},
        {std::nullopt, "/home/ana/.local/share/dev.quib.vozimbra"},
        {"", "/home/ana/.local/share/dev.quib.vozimbra"},
        {"relative/data", "/home/ana/.local/share/dev.quib.vozimbra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)"));
        // nullopt unsets the variable for this iteration, and each EnvVar restores it at the end
        // of the loop body.
        EnvVar xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(vz::platform::local_data_dir("dev.quib.vozimbra").string(), c.expected);
    }
}
