/*
 * Checks the repair that rewrites a browser profile's Preferences JSON to drop saved microphone
 * blocks. Each test builds the file under a temporary folder with write, runs
 * clear_saved_mic_blocks_at through the fixture, and then checks both the returned status line and
 * the file's bytes via read. The cases cover which entries count as a block, inputs that must stay
 * untouched byte for byte, a missing file, read and write failures, and finding the profile
 * through LOCALAPPDATA.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "framework/files.h"
#include "app/startup.h"
#include "test_env.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Reads the whole file in binary mode, so comparisons are exact and no line endings are
// translated.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so the first write in a test builds the whole profile path.
// Binary mode writes the text exactly, including an empty string and bytes that are not UTF-8.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class MicRepair : public ::testing::Test {
protected:
    // Gives the owner full access to root_ again after each test, so a test that locked
    // permissions does not leave them locked.
    void TearDown() override { fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add); }
    // Runs the repair on the fixture's path with the real atomic writer. An empty result means
    // nothing was reported.
    std::string repair() { return vz::clear_saved_mic_blocks_at(prefs_, vz::fw::write_file_atomically); }
    // Counts the entries in the folder that holds Preferences. After an atomic rewrite the count
    // should be 1, meaning no temporary file was left behind.
    std::size_t files_in_profile() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(prefs_.parent_path()), {}));
    }

    vz::test::TempDir tmp_{"vz-mic"};
    const fs::path root_ = tmp_.path();
    // Follows the same layout that clear_saved_mic_blocks looks for under LOCALAPPDATA, so the
    // last test can point that variable at root_.
    const fs::path prefs_ = root_ / "dev.quib.vozimbra" / "EBWebView" / "Default" / "Preferences";
};

// Only the entries whose setting is the integer 2 count as blocks: the localhost entry and b. The
// values 1, 2.0, "2", -2 and 3, a missing setting, and a bare number are all kept. The members
// outside profile check key order, number form and non-ASCII text in the output.
const char* kMixed = R"({
  "zeta": {"ünïcode": "olá", "n": 1.5, "big": 12345678901234, "neg": -3, "f": 2.0},
  "profile": {
    "name": "Pessoa",
    "content_settings": {"exceptions": {
      "media_stream_mic": {
        "vozimbra://localhost:443,*": {"last_modified": "13350000000000000", "setting": 2},
        "https://a.example:443,*": {"setting": 1},
        "https://b.example:443,*": {"setting": 2},
        "https://c.example:443,*": {"setting": 2.0},
        "https://d.example:443,*": {"setting": "2"},
        "https://e.example:443,*": {"setting": -2},
        "https://f.example:443,*": {"setting": 3},
        "https://g.example:443,*": {"other": 2},
        "https://h.example:443,*": 2
      },
      "media_stream_camera": {"https://a.example:443,*": {"setting": 2}}
    }}
  },
  "alpha": [1, "two", null, true]
})";

}  // namespace

TEST_F(MicRepair, RemovesOnlyIntegerBlocksAndKeepsTheRestOfTheDocument) {
    write(prefs_, kMixed);
    // Two entries are removed: the localhost one and b, the only settings that are exactly the
    // integer 2.
    EXPECT_EQ(repair(), "Vozimbra: 2 bloqueio(s) de microfone salvos no WebView2 foram removidos");

    const std::string out = read(prefs_);
    Json expected = Json::parse(kMixed);
    // The expected document is the parsed input with the same two keys erased, so every other
    // member must survive with an equal value.
    auto& mic = expected["profile"]["content_settings"]["exceptions"]["media_stream_mic"];
    mic.erase("vozimbra://localhost:443,*");
    mic.erase("https://b.example:443,*");
    EXPECT_EQ(Json::parse(out), expected);
    // Compact, members by name, integers stay integers, floats keep their point, and
    // text stays UTF-8 rather than escapes.
    EXPECT_EQ(out.find(' '), std::string::npos) << out;
    // rfind at position 0 tests for a prefix. Keys are written sorted, so alpha comes first and
    // profile next, ahead of zeta.
    EXPECT_EQ(out.rfind("{\"alpha\":[1,\"two\",null,true],\"profile\":", 0), 0u) << out;
    EXPECT_NE(out.find(R"({"big":12345678901234,"f":2.0,"n":1.5,"neg":-3,"ünïcode":"olá"})"), std::string::npos)
        << out;
    // The camera's block is not ours to touch.
    EXPECT_NE(out.find(R"("media_stream_camera":{"https://a.example:443,*":{"setting":2}})"), std::string::npos);
    // No temporary file is left next to the profile's file.
    EXPECT_EQ(files_in_profile(), 1u);

    // A second run finds nothing left to do.
    EXPECT_EQ(repair(), "");
}

// Each case has no block in a mic object, has the wrong shape, or is not exactly one JSON
// document. Each one must produce no report and no rewrite.
TEST_F(MicRepair, SilentCasesLeaveTheFileByteForByte) {
    const char* cases[] = {
        R"({"profile":{"content_settings":{"exceptions":{"media_stream_mic":{}}}}})",
        R"({"profile":{"content_settings":{"exceptions":{"media_stream_mic":{"x":{"setting":1}}}}}})",
        R"({"profile":{"content_settings":{"exceptions":{}}}})",
        R"({"profile":{"content_settings":{}}})",
        R"({"profile":{"content_settings":{"exceptions":{"media_stream_mic":[{"setting":2}]}}}})",
        R"({"profile":[{"content_settings":1}]})",
        R"([1,2,3])",
        R"("text")",
        R"({"profile":{"content_settings":{"exceptions":{"media_stream_mic":{"x":{"setting":2}}}}})",  // cut short
        R"({"a":1} {"b":2})",
        R"({"a":1,})",
        "",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // The same path is reused, so each case overwrites the file before the repair runs.
        write(prefs_, text);
        EXPECT_EQ(repair(), "");
        EXPECT_EQ(read(prefs_), text);
    }
}

TEST_F(MicRepair, MissingFileOrFolderIsSilent) {
    // The repair creates no folders when the file is absent, which the next line confirms.
    EXPECT_EQ(repair(), "");  // not even the profile folder exists
    EXPECT_FALSE(fs::exists(prefs_.parent_path()));
}

TEST_F(MicRepair, ReadErrorsAreReported) {
    // Bytes that are not UTF-8 inside an otherwise fine document.
    write(prefs_, "{\"profile\":{\"name\":\"\xC3\x28\"}}");
    EXPECT_EQ(repair(), "Vozimbra: não deu para limpar o bloqueio de microfone salvo: o conteúdo do arquivo não é UTF-8 válido");

    // A folder where the file should be.
    fs::remove(prefs_);
    // A directory at the file's path makes the read fail with an OS error, and that error's number
    // appears in the line.
    fs::create_directories(prefs_);
    const std::string line = repair();
    EXPECT_EQ(line.rfind("Vozimbra: não deu para limpar o bloqueio de microfone salvo: ", 0), 0u) << line;
    EXPECT_NE(line.find("(código 21)"), std::string::npos) << line;  // EISDIR
}

TEST_F(MicRepair, AFailedWriteLeavesTheFileAsItWas) {
    write(prefs_, kMixed);
    // The writer is replaced by one that fails with a message. That message is appended to the
    // report prefix, and the original bytes stay in place.
    auto failing = [](const fs::path&, std::string_view, std::string* error) {
        *error = "Preferences: No space left on device";
        return false;
    };
    EXPECT_EQ(vz::clear_saved_mic_blocks_at(prefs_, failing),
              "Vozimbra: não deu para limpar o bloqueio de microfone salvo: Preferences: No space left on device");
    EXPECT_EQ(read(prefs_), kMixed);
}

TEST_F(MicRepair, AFolderThatTakesNoNewFileIsReported) {
    // Root ignores the folder's mode, so the write would succeed and the check would prove
    // nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    write(prefs_, kMixed);
    // Read and enter, but no write: a writer that must create a new file next to Preferences fails
    // here.
    fs::permissions(prefs_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string line = repair();
    // Restored right after the call, because TearDown only widens root_ itself.
    fs::permissions(prefs_.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(line.rfind("Vozimbra: não deu para limpar o bloqueio de microfone salvo: ", 0), 0u) << line;
    EXPECT_EQ(read(prefs_), kMixed);
}

// With LOCALAPPDATA unset or relative, the repair is skipped with nothing printed. With an
// absolute root it finds prefs_ and prints its line, followed by a newline, to stderr.
TEST_F(MicRepair, FollowsLocalAppDataAndIsSkippedWithoutIt) {
    write(prefs_, kMixed);

    vz::test::EnvVar unset("LOCALAPPDATA", std::nullopt);
    testing::internal::CaptureStderr();
    vz::clear_saved_mic_blocks();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read(prefs_), kMixed);

    // A relative path is ignored even though it is not empty, and it does not change the file.
    setenv("LOCALAPPDATA", "relative/folder", 1);
    testing::internal::CaptureStderr();
    vz::clear_saved_mic_blocks();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    setenv("LOCALAPPDATA", root_.c_str(), 1);
    testing::internal::CaptureStderr();
    vz::clear_saved_mic_blocks();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vozimbra: 2 bloqueio(s) de microfone salvos no WebView2 foram removidos\n");
    // This only checks that the file changed; the first test covers the exact rewrite.
    EXPECT_NE(read(prefs_), kMixed);
}
