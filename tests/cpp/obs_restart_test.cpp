// The broadcast server's port across a restart: the connections of the run that ended
// linger in TIME-WAIT on its port, and the next run must still get that port, since the
// broadcast page only ever reconnects to the address it was given. A port that another
// listener serves stays taken.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "framework/runtime.h"
#include "loopback.h"
#include "obs_server/server.h"
#include "obs_test_support.h"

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

    explicit ServerRun(std::uint16_t base) {
        vz::obs::ServerOptions opts;
        opts.first_port = base;
        opts.last_port = static_cast<std::uint16_t>(base + 9);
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
