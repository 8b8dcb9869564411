#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "commands/avatar_file.h"
#include "commands/dispatcher.h"
#include "fake_app.h"
#include "fake_call.h"
#include "test_env.h"

namespace fs = std::filesystem;
using vz::fw::Json;
using vz::test::Answers;
using vz::test::fake_call;
using vz::test::FakeApp;
namespace cmd = vz::commands;

namespace {

class AvatarFile : public ::testing::Test {
protected:
    // Runs one command through the program's table, as a page call would, and
    // waits for its answer.
    Answers::Answer call(const std::string& name, Json args = Json::object()) {
        auto answers = std::make_shared<Answers>();
        auto inv = fake_call(name, std::move(args), answers);
        inv.app = &app_;
        EXPECT_TRUE(vz::invoke_handler(table_, app_.rt, std::move(inv)));
        auto got = answers->wait_for(1);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Answers::Answer{false, "no answer"} : got[0];
    }

    static void write(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::set<std::string> entries() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }

    vz::test::TempDir tmp_{"vz-avatar"};
    const fs::path dir_ = tmp_.path();
    FakeApp app_;
    vz::CommandTable table_ = vz::default_command_table();
};

}  // namespace

TEST_F(AvatarFile, BothCommandsAreTasksOfTheProgram) {
    for (const char* name : {"import_avatar", "export_avatar"}) {
        ASSERT_NE(table_.find(name), nullptr) << name;
        EXPECT_EQ(table_.find(name)->kind, vz::CommandKind::task) << name;
    }
}

TEST_F(AvatarFile, CancellingEitherDialogAnswersNullAndTouchesNothing) {
    write(dir_ / "old.vozimbra.json", "old");
    EXPECT_EQ(call("import_avatar").payload, "null");
    auto a = call("export_avatar", {{"contents", "{}"}, {"suggestedName", ""}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.payload, "null");
    EXPECT_EQ(entries(), (std::set<std::string>{"old.vozimbra.json"}));

    // What the dialogs were asked to show; an empty suggested name stays empty.
    ASSERT_EQ(app_.dialogs.size(), 2u);
    const auto& open = app_.dialogs[0];
    const auto& save = app_.dialogs[1];
    EXPECT_EQ(open.kind, "open");
    EXPECT_EQ(open.title, "Importar avatar");
    EXPECT_EQ(save.kind, "save");
    EXPECT_EQ(save.title, "Exportar avatar");
    EXPECT_EQ(save.suggested_name, "");
    for (const auto* d : {&open, &save}) {
        ASSERT_EQ(d->filters.size(), 1u);
        EXPECT_EQ(d->filters[0].name, "Avatar do Vozimbra");
        EXPECT_EQ(d->filters[0].patterns, std::vector<std::string>{"*.json"});
    }
}

TEST_F(AvatarFile, ImportAnswersTheWholeTextUnchanged) {
    const std::string bom_text = "\xEF\xBB\xBF{\"format\":\"vozimbra\",\"nome\":\"Ação 🦜\"}\n";
    const struct {
        const char* name;
        std::string bytes;
        std::string json;
    } cases[] = {
        {"a.vozimbra.json", bom_text, Json(bom_text).dump()},
        {"vazio.json", "", "\"\""},  // empty text, not null: the page's parser reports it
    };
    for (const auto& c : cases) {
        write(dir_ / c.name, c.bytes);
        app_.picked_path = (dir_ / c.name).string();
        auto a = call("import_avatar");
        EXPECT_TRUE(a.ok) << c.name << ": " << a.payload;
        EXPECT_EQ(a.payload, c.json) << c.name;
    }
}

TEST_F(AvatarFile, ImportFailuresNameThePathAndTheCause) {
    write(dir_ / "latin1.json", "{\"nome\":\"a\xE7\xE3o\"}");
    fs::create_directory(dir_ / "pasta.json");
    ASSERT_EQ(::mkfifo((dir_ / "fila.json").c_str(), 0600), 0);
    const std::string d = dir_.string();
    const struct {
        std::string chosen;
        std::string error;
    } cases[] = {
        {d + "/nada.json", "não deu para abrir " + d + "/nada.json: No such file or directory"},
        {d + "/latin1.json", "não deu para ler " + d + "/latin1.json: o conteúdo não é texto UTF-8 válido"},
        {d + "/pasta.json", "não deu para ler " + d + "/pasta.json: Is a directory"},
        // Neither blocks the worker nor reads without end.
        {"/dev/zero", "não deu para ler /dev/zero: não é um arquivo comum"},
        {d + "/fila.json", "não deu para ler " + d + "/fila.json: não é um arquivo comum"},
        {"relativo.json", "Caminho inválido: relativo.json não é um caminho de arquivo local"},
        {"", "Caminho inválido: o diálogo não devolveu um caminho"},
    };
    for (const auto& c : cases) {
        app_.picked_path = c.chosen;
        auto a = call("import_avatar");
        EXPECT_FALSE(a.ok) << c.chosen;
        EXPECT_EQ(a.payload, c.error);
    }
}

TEST_F(AvatarFile, AFileOverTheLimitIsRefusedUnread) {
    EXPECT_EQ(cmd::kAvatarFileMaxBytes, 536870912u);
    // Sparse: one byte over 512 MiB costs nothing on disk, and is never read.
    const auto big = dir_ / "grande.vozimbra.json";
    write(big, "");
    fs::resize_file(big, cmd::kAvatarFileMaxBytes + 1);
    app_.picked_path = big.string();
    auto a = call("import_avatar");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "o arquivo é grande demais para ser um avatar");

    // The boundary itself, at a small limit: exactly the limit is read, one more is not.
    const auto f = dir_ / "dez.json";
    write(f, "0123456789");
    std::string text, error;
    EXPECT_TRUE(cmd::read_avatar_text(f, 10, text, error)) << error;
    EXPECT_EQ(text, "0123456789");
    EXPECT_FALSE(cmd::read_avatar_text(f, 9, text, error));
    EXPECT_EQ(error, cmd::kTooLargeText);
}

TEST_F(AvatarFile, OnlyWellFormedUtf8IsRead) {
    const struct {
        const char* what;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"every length", "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\xA6\x9C", true},
        {"long ASCII then multibyte", std::string(37, 'x') + "\xC3\xA3" + std::string(20, 'y'), true},
        {"NUL is text", std::string("a\0b", 3), true},
        {"overlong", "\xC0\x80", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut short", "abc\xE2\x82", false},
        {"lone continuation", std::string(9, 'a') + "\x80", false},
        {"bad continuation", "\xE2\x28\xA1", false},
    };
    for (const auto& c : cases) {
        const auto f = dir_ / "t.json";
        write(f, c.bytes);
        std::string text, error;
        EXPECT_EQ(cmd::read_avatar_text(f, 1000, text, error), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(text, c.bytes) << c.what;
        }
    }
}

TEST_F(AvatarFile, ExportReplacesTheFileWholeThroughARename) {
    const auto target = dir_ / "meu-avatar.vozimbra.json";
    write(target, std::string(5000, 'v'));
    // A second name for the old file: an in-place truncation would change it too.
    fs::create_hard_link(target, dir_ / "copia-antiga");
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    app_.saved_path = target.string();
    auto a = call("export_avatar", {{"contents", "{\"format\":\"vozimbra\"}"}, {"suggestedName", "meu-avatar.vozimbra.json"}});
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, Json(target.string()).dump());
    EXPECT_EQ(read(target), "{\"format\":\"vozimbra\"}");
    EXPECT_EQ(read(dir_ / "copia-antiga"), std::string(5000, 'v'));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(entries(), (std::set<std::string>{"meu-avatar.vozimbra.json", "copia-antiga"}));
    ASSERT_FALSE(app_.dialogs.empty());
    EXPECT_EQ(app_.dialogs.back().suggested_name, "meu-avatar.vozimbra.json");
}

TEST_F(AvatarFile, ExportKeepsTheNameAsChosenAndFollowsALink) {
    // No extension is added, and a name that is not UTF-8 comes back displayable.
    const std::string odd = dir_.string() + "/avatar\xFF";
    app_.saved_path = odd;
    auto a = call("export_avatar", {{"contents", "x"}, {"suggestedName", "a.vozimbra.json"}});
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, Json(dir_.string() + "/avatar\xEF\xBF\xBD").dump());
    EXPECT_EQ(read(odd), "x");

    // A chosen link stays a link; the file it names gets the text.
    write(dir_ / "real.json", "old");
    fs::create_symlink("real.json", dir_ / "link.json");
    app_.saved_path = (dir_ / "link.json").string();
    a = call("export_avatar", {{"contents", "new"}, {"suggestedName", ""}});
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(read(dir_ / "real.json"), "new");
}

TEST_F(AvatarFile, ExportFailuresLeaveNothingBehind) {
    // Renaming a file over a folder fails after the text was written out.
    fs::create_directory(dir_ / "pasta.json");
    write(dir_ / "arquivo", "");
    const std::string d = dir_.string();
    const struct {
        std::string chosen;
        std::string error;
    } cases[] = {
        {d + "/pasta.json", "não deu para gravar em " + d + "/pasta.json: Is a directory"},
        {d + "/arquivo/a.json", "não deu para gravar em " + d + "/arquivo/a.json: Not a directory"},
        {"a.json", "Caminho inválido: a.json não é um caminho de arquivo local"},
    };
    for (const auto& c : cases) {
        app_.saved_path = c.chosen;
        auto a = call("export_avatar", {{"contents", "{}"}, {"suggestedName", "x"}});
        EXPECT_FALSE(a.ok) << c.chosen;
        EXPECT_EQ(a.payload, c.error);
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"pasta.json", "arquivo"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "pasta.json"));
}

TEST_F(AvatarFile, ExportArgumentsAreCheckedBeforeAnyDialog) {
    app_.saved_path = (dir_ / "a.json").string();
    const Json cases[] = {
        {{"suggestedName", "a.json"}},
        {{"contents", "{}"}},
        {{"contents", 5}, {"suggestedName", "a.json"}},
        {{"contents", "{}"}, {"suggestedName", nullptr}},
    };
    for (const auto& args : cases) {
        auto a = call("export_avatar", args);
        EXPECT_FALSE(a.ok) << args;
        EXPECT_NE(a.payload.find("export_avatar"), std::string::npos) << a.payload;
    }
    EXPECT_TRUE(app_.dialogs.empty());
    EXPECT_TRUE(fs::is_empty(dir_));
}
