// The broadcast server's port across a restart: the connections of the run that ended
// linger in TIME-WAIT on its port, and the next run must still get that port, since the
// broadcast page only ever reconnects to the address it was given. The port of the last
// run is kept in a file and tried first, so a port freed meanwhile lower in the range
// does not draw the next run away. A port that another listener serves stays taken.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/runtime.h"
#include "loopback.h"
#include "obs_server/port_memory.h"
#include "obs_server/server.h"
#include "obs_test_support.h"
#include "test_env.h"

using namespace std::chrono_literals;

namespace {

// A block of ten ports that nothing listens on, found by trying; the test holds none of them.
std::uint16_t free_port_block() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 60000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<std::uint16_t>(pick(rng));
        bool free = true;
        for (int i = 0; i < 10 && free; ++i) {
            const int fd = vz::test::listen_loopback(static_cast<std::uint16_t>(base + i), 1);
            free = fd >= 0;
            if (fd >= 0) ::close(fd);
        }
        if (free) return base;
    }
    throw std::runtime_error("no block of ten free ports");
}

// Whether the kernel holds a TIME-WAIT connection whose local end is 127.0.0.1:port.
bool time_wait_on(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_addr, remote_addr, state;
        fields >> slot >> local_addr >> remote_addr >> state;
        if (local_addr == local && state == "06") return true;
    }
    return false;
}

struct ServerRun {
    obs_test::CommandBench commands;
    std::unique_ptr<vz::fw::Runtime> runtime = std::make_unique<vz::fw::Runtime>(2);
    std::shared_ptr<vz::obs::ObsServer> server;

    explicit ServerRun(std::uint16_t base, std::filesystem::path port_file = {}) {
        vz::obs::ServerOptions opts;
        opts.first_port = base;
        opts.last_port = static_cast<std::uint16_t>(base + 9);
        opts.port_file = std::move(port_file);
        opts.io = &runtime->io();
        server = vz::obs::run_obs_server(commands.hub, opts);
    }
    std::uint16_t port() const { return server ? server->port() : 0; }
    // The server ends first, as when the app quits with a broadcast page connected.
    void end() {
        server.reset();
        runtime.reset();
    }
};

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Sends a request on a kept-alive connection and reads until its answer has begun.
bool ask(int fd) {
    const std::string req = "GET /api/project HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    char buf[512];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
}

}  // namespace

TEST(ObsServerRestart, TheNextRunTakesThePortItsPredecessorsConnectionsStillHold) {
    const std::uint16_t base = free_port_block();
    ServerRun first(base);
    ASSERT_EQ(first.port(), base);
    const int client = vz::test::connect_loopback(base);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(ask(client));
    first.end();
    // The server closed first, so its end of the connection waits out TIME-WAIT.
    char buf[64];
    while (::recv(client, buf, sizeof buf, 0) > 0) {}
    ::close(client);
    ASSERT_TRUE(time_wait_on(base)) << "the case under test needs a lingering connection on " << base;

    ServerRun second(base);
    EXPECT_EQ(second.port(), base);
}

TEST(ObsServerRestart, ASecondRunningInstanceStillMovesToTheNextPort) {
    const std::uint16_t base = free_port_block();
    ServerRun first(base);
    ASSERT_EQ(first.port(), base);
    ServerRun second(base);
    EXPECT_EQ(second.port(), base + 1);
    ServerRun third(base);
    EXPECT_EQ(third.port(), base + 2);
}

// The case of the broadcasting program left behind: the first run found the first port
// held and took the next; by the restart the first port is free again, and the
// connections of the first run still linger on the port it took.
TEST(ObsServerRestart, TheNextRunTakesTheRememberedPortThoughALowerOneIsFreeAgain) {
    vz::test::TempDir config("vz-port");
    const auto file = config.path() / "dev.quib.vozimbra" / vz::obs::kPortFileName;
    const std::uint16_t base = free_port_block();
    const int holder = vz::test::listen_loopback(base, 1);
    ASSERT_GE(holder, 0);
    ServerRun first(base, file);
    ASSERT_EQ(first.port(), base + 1);
    EXPECT_EQ(vz::obs::read_remembered_port(file, base, static_cast<std::uint16_t>(base + 9)), base + 1);
    const int client = vz::test::connect_loopback(first.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(ask(client));
    first.end();
    char buf[64];
    while (::recv(client, buf, sizeof buf, 0) > 0) {}
    ::close(client);
    ::close(holder);

    ServerRun second(base, file);
    EXPECT_EQ(second.port(), base + 1);
    // A run without the file is what the app did before: the lowest free port.
    ServerRun unremembered(base);
    EXPECT_EQ(unremembered.port(), base);
}

TEST(ObsServerRestart, ARememberedPortThatAnotherProgramHoldsFallsBackToTheRange) {
    vz::test::TempDir config("vz-port");
    const auto file = config.path() / vz::obs::kPortFileName;
    const std::uint16_t base = free_port_block();
    ASSERT_TRUE(vz::obs::remember_port(file, static_cast<std::uint16_t>(base + 4)));
    const int holder = vz::test::listen_loopback(static_cast<std::uint16_t>(base + 4), 1);
    ASSERT_GE(holder, 0);
    ServerRun run(base, file);
    EXPECT_EQ(run.port(), base);
    // What is written is the port the server took.
    EXPECT_EQ(vz::obs::read_remembered_port(file, base, static_cast<std::uint16_t>(base + 9)), base);
    ::close(holder);
}

TEST(ObsServerRestart, APortFileThatCannotBeWrittenStopsNothing) {
    vz::test::TempDir config("vz-port");
    // Its folder would have to be made inside a regular file.
    write_text(config.path() / "plain", "x");
    const std::uint16_t base = free_port_block();
    ServerRun run(base, config.path() / "plain" / vz::obs::kPortFileName);
    EXPECT_EQ(run.port(), base);
}

TEST(ObsPortMemory, WritesAndReadsBackThePortAsSmallJson) {
    vz::test::TempDir config("vz-port");
    const auto file = config.path() / "sub" / vz::obs::kPortFileName;
    ASSERT_TRUE(vz::obs::remember_port(file, 7655));
    EXPECT_EQ(read_text(file), "{\"port\":7655}\n");
    EXPECT_EQ(vz::obs::read_remembered_port(file, 7654, 7663), 7655);
    ASSERT_TRUE(vz::obs::remember_port(file, 7663));
    EXPECT_EQ(vz::obs::read_remembered_port(file, 7654, 7663), 7663);
    // Nothing else is left in the folder: the write went through a temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(ObsPortMemory, AnythingButAPortOfTheRangeIsIgnored) {
    vz::test::TempDir config("vz-port");
    const auto file = config.path() / vz::obs::kPortFileName;
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"{\"port\":7654}", 7654},
        {" {\"port\" : 7660 , \"other\": [1, 2]}\n", 7660},
        {"{\"port\":7653}", std::nullopt},
        {"{\"port\":7664}", std::nullopt},
        {"{\"port\":0}", std::nullopt},
        {"{\"port\":-7655}", std::nullopt},
        {"{\"port\":72190}", std::nullopt},  // 7655 + 65536: would wrap to 7654 as 16 bits
        {"{\"port\":18446744073709551615}", std::nullopt},
        {"{\"port\":1e400}", std::nullopt},
        {"{\"port\":7655.0}", std::nullopt},
        {"{\"port\":7655.5}", std::nullopt},
        {"{\"port\":\"7655\"}", std::nullopt},
        {"{\"port\":true}", std::nullopt},
        {"{\"port\":null}", std::nullopt},
        {"{\"port\":[7655]}", std::nullopt},
        {"[7655]", std::nullopt},
        {"7655", std::nullopt},
        {"{\"Port\":7655}", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
        {"{\"port\":7655", std::nullopt},
        {"{\"port\":7655}garbage", std::nullopt},
        {std::string("{\"port\":7655}\0", 14), std::nullopt},
        {std::string(300, '[') + std::string(300, ']'), std::nullopt},
        // A huge file is not read, even when it would parse.
        {std::string(4096, ' ') + "{\"port\":7655}", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        write_text(file, text);
        EXPECT_EQ(vz::obs::read_remembered_port(file, 7654, 7663), want) << "file: " << text.substr(0, 60);
    }
}

TEST(ObsPortMemory, WhatIsNotAFileIsNotRead) {
    vz::test::TempDir config("vz-port");
    EXPECT_EQ(vz::obs::read_remembered_port(config.path() / "missing.json", 7654, 7663), std::nullopt);
    EXPECT_EQ(vz::obs::read_remembered_port({}, 7654, 7663), std::nullopt);
    EXPECT_EQ(vz::obs::read_remembered_port(config.path(), 7654, 7663), std::nullopt);  // a folder
    // A pipe with no writer: a blocking read would wait for one forever.
    const auto fifo = config.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(vz::obs::read_remembered_port(fifo, 7654, 7663), std::nullopt);
    EXPECT_EQ(vz::obs::read_remembered_port("/dev/zero", 7654, 7663), std::nullopt);
}

TEST(ObsPortMemory, TheRememberedPortComesFirstThenTheRangeInOrder) {
    using V = std::vector<std::uint16_t>;
    EXPECT_EQ(vz::obs::port_order(std::nullopt, 7654, 7657), (V{7654, 7655, 7656, 7657}));
    EXPECT_EQ(vz::obs::port_order(7656, 7654, 7657), (V{7656, 7654, 7655, 7657}));
    EXPECT_EQ(vz::obs::port_order(7654, 7654, 7657), (V{7654, 7655, 7656, 7657}));
    EXPECT_EQ(vz::obs::port_order(7700, 7654, 7657), (V{7654, 7655, 7656, 7657}));
    EXPECT_EQ(vz::obs::port_order(65535, 65534, 65535), (V{65535, 65534}));
    EXPECT_EQ(vz::obs::port_order(7654, 7654, 7654), (V{7654}));
}

TEST(ObsPortMemory, TheFileLivesInTheConfigurationFolderBesideTheWindowState) {
    vz::test::TempDir home("vz-port");
    vz::test::EnvVar xdg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(vz::obs::port_file_for("dev.quib.vozimbra"), home.path() / "cfg" / "dev.quib.vozimbra" / ".obs-port.json");
}
