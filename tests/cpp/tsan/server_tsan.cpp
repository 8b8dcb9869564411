// Race check of the broadcast server's event streams, built with ThreadSanitizer: two
// threads publish (each publish wakes the waiting streams from the publishing thread),
// each on an event of its own and far more than the channel holds, while pages stay
// connected and others come and go. Each staying page must see the last message of each
// event, lagging or not. Any report fails the run (TSAN_OPTIONS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "obs_server/hub.h"
#include "obs_server/server.h"

namespace {

constexpr int kStaying = 6;
constexpr int kLeaving = 3;
constexpr int kPublishers = 2;
constexpr int kPerPublisher = 2000;
constexpr std::string_view kEvents[kPublishers] = {vz::obs::kEventLevels, vz::obs::kEventCamera};

int open_stream(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    timeval tv{60, 0};  // a ceiling for a hang, never a pace
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `done` holds for what arrived; false on a timeout or close.
template <class Done>
bool read_until(int fd, std::string& seen, Done done) {
    char buf[4096];
    while (!done(seen)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
        // Only the tail can hold a marker not yet seen.
        if (seen.size() > 65536) seen.erase(0, seen.size() - 4096);
    }
    return true;
}

// Remembers each end marker once seen: read_until keeps only the tail of what arrived.
struct SawEveryEnd {
    bool seen[kPublishers] = {};
    bool operator()(const std::string& text) {
        bool all = true;
        for (int p = 0; p < kPublishers; ++p) {
            seen[p] = seen[p] || text.find("data: " + std::to_string(p) + ":end") != std::string::npos;
            all = all && seen[p];
        }
        return all;
    }
};

}  // namespace

int main() {
    auto hub = std::make_shared<vz::obs::ObsHub>();
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> io_threads;
    for (int i = 0; i < 3; ++i) io_threads.emplace_back([&] { io.run(); });

    vz::obs::ServerOptions options;
    options.io = &io;
    options.first_port = 47100;
    options.last_port = 47199;
    auto server = vz::obs::run_obs_server(hub, options);
    const std::uint16_t port = server->port();
    if (port == 0) {
        std::fprintf(stderr, "server_tsan: no free port\n");
        return 1;
    }

    std::vector<int> staying;
    for (int i = 0; i < kStaying; ++i) {
        int fd = open_stream(port);
        if (fd < 0) {
            std::fprintf(stderr, "server_tsan: connect failed\n");
            return 1;
        }
        // A stream sees what is published after it subscribed; its first event says it has.
        std::string seen;
        if (!read_until(fd, seen, [](const std::string& s) { return s.find("event: project") != std::string::npos; })) {
            std::fprintf(stderr, "server_tsan: no first event\n");
            return 1;
        }
        staying.push_back(fd);
    }

    std::atomic<bool> publishing{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPublishers; ++p) {
        threads.emplace_back([&, p] {
            for (int n = 0; n < kPerPublisher; ++n) hub->broadcast(kEvents[p], std::to_string(p) + ":" + std::to_string(n));
            hub->broadcast(kEvents[p], std::to_string(p) + ":end");
        });
    }
    // Pages that come and go while the publishers run.
    for (int c = 0; c < kLeaving; ++c) {
        threads.emplace_back([&] {
            while (publishing.load()) {
                int fd = open_stream(port);
                if (fd < 0) continue;
                char buf[512];
                (void)::recv(fd, buf, sizeof buf, 0);
                ::close(fd);
            }
        });
    }

    int failures = 0;
    std::vector<std::thread> readers;
    std::atomic<int> ended{0};
    for (int fd : staying)
        readers.emplace_back([&, fd] {
            std::string seen;
            if (read_until(fd, seen, SawEveryEnd{})) ended.fetch_add(1);
        });
    for (int p = 0; p < kPublishers; ++p) threads[static_cast<std::size_t>(p)].join();
    for (auto& r : readers) r.join();
    publishing.store(false);
    for (std::size_t i = kPublishers; i < threads.size(); ++i) threads[i].join();
    if (ended.load() != kStaying) {
        std::fprintf(stderr, "server_tsan: %d of %d streams saw every publisher's last message\n", ended.load(),
                     kStaying);
        ++failures;
    }
    for (int fd : staying) ::close(fd);

    server.reset();
    work.reset();
    io.stop();
    for (auto& t : io_threads) t.join();
    if (failures == 0) std::printf("server_tsan: ok\n");
    return failures == 0 ? 0 : 1;
}
