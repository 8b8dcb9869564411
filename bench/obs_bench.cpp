// Broadcast output benchmark: printed figures, nothing asserted.
//
//   obs_bench [ASSETS_BLOB]
//
// 1. Fan-out: 100 event-stream clients (in a separate process, so the server's CPU is
//    measured alone) receive "levels" events published through the obs_levels command.
//    Latency is from the moment before the command call to the client's read, both on
//    CLOCK_MONOTONIC; send times are shared with the client process through shared memory.
//    Rates from 60 events/s up to unpaced publishing; "sustained" means every client got
//    every event and the publisher kept the pace.
// 2. HTTP: wrk against /assets/<engine module> and /api/img/<id>, with /api/project (a
//    four-byte answer) on the same server in the same run as the baseline. The engine
//    module is measured packed (Brotli clients), decompressed once, and on a second
//    server that decompresses on every request; the last line is the ratio of packed to
//    decompressed per request, measured with the bench's own client (see run_load).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>

#include "framework/assets.h"
#include "framework/command.h"
#include "framework/runtime.h"
#include "obs_server/commands.h"
#include "obs_server/hub.h"
#include "obs_server/server.h"
#include "tests/cpp/loopback.h"

extern char** environ;

namespace {

bool quick = false;  // only the low rates, for trying changes
constexpr int kClients = 100;
constexpr int kClientThreads = 3;
constexpr std::size_t kMaxSeq = 2'000'000;

std::int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool write_all(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        auto w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        auto r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// ---- the client process ---------------------------------------------------------------

struct PhaseReport {
    std::uint64_t received = 0;
    std::uint64_t p50_ns = 0, p99_ns = 0, max_ns = 0;
};

struct Connection {
    int fd = -1;
    std::string raw;        // bytes not yet decoded
    bool in_body = false;
    std::string body;       // decoded event-stream text not yet parsed
};

// Strips chunk framing from c.raw into c.body.
void dechunk(Connection& c) {
    std::size_t pos = 0;
    for (;;) {
        auto eol = c.raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::size_t size = 0;
        std::from_chars(c.raw.data() + pos, c.raw.data() + eol, size, 16);
        if (c.raw.size() < eol + 2 + size + 2) break;
        c.body.append(c.raw, eol + 2, size);
        pos = eol + 2 + size + 2;
    }
    c.raw.erase(0, pos);
}

void client_thread(std::vector<Connection>* conns, const std::atomic<std::int64_t>* send_times,
                   std::vector<std::uint32_t>* latencies, std::mutex* lock, std::atomic<bool>* stop) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < conns->size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, (*conns)[i].fd, &ev);
    }
    std::vector<std::uint32_t> local;
    std::vector<char> buf(1 << 16);
    epoll_event events[64];
    while (!stop->load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, events, 64, 50);
        for (int e = 0; e < n; ++e) {
            Connection& c = (*conns)[events[e].data.u64];
            auto r = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (r <= 0) continue;
            const std::int64_t t = now_ns();
            c.raw.append(buf.data(), static_cast<std::size_t>(r));
            if (!c.in_body) {
                auto end = c.raw.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                c.raw.erase(0, end + 4);
                c.in_body = true;
            }
            dechunk(c);
            std::size_t pos = 0;
            for (;;) {
                auto end = c.body.find("\n\n", pos);
                if (end == std::string::npos) break;
                std::string_view ev(c.body.data() + pos, end - pos);
                pos = end + 2;
                if (!ev.starts_with("event: levels\ndata: ")) continue;
                std::size_t seq = 0;
                ev.remove_prefix(20);
                std::from_chars(ev.data(), ev.data() + ev.size(), seq);
                if (seq >= kMaxSeq) continue;
                const std::int64_t sent = send_times[seq].load(std::memory_order_acquire);
                local.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(t - sent, 0, UINT32_MAX)));
            }
            c.body.erase(0, pos);
        }
        if (!local.empty()) {
            std::lock_guard g(*lock);
            latencies->insert(latencies->end(), local.begin(), local.end());
            local.clear();
        }
    }
    ::close(ep);
}

int connect_stream(std::uint16_t port) {
    const int fd = vz::test::connect_loopback(port);
    if (fd < 0) return -1;
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    write_all(fd, req.data(), req.size());
    return fd;
}

class ClientSet {
public:
    ClientSet(const std::atomic<std::int64_t>* send_times) : send_times_(send_times) {}
    ~ClientSet() { disconnect(); }

    bool connect(std::uint16_t port) {
        disconnect();
        groups_.assign(kClientThreads, {});
        for (int i = 0; i < kClients; ++i) {
            int fd = connect_stream(port);
            if (fd < 0) return false;
            groups_[i % kClientThreads].push_back(Connection{fd});
        }
        stop_ = false;
        for (auto& g : groups_) threads_.emplace_back(client_thread, &g, send_times_, &latencies_, &lock_, &stop_);
        return true;
    }

    void disconnect() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
        for (auto& g : groups_)
            for (auto& c : g) ::close(c.fd);
        groups_.clear();
    }

    void clear() {
        std::lock_guard g(lock_);
        latencies_.clear();
    }

    PhaseReport report() {
        std::vector<std::uint32_t> taken;
        {
            std::lock_guard g(lock_);
            taken.swap(latencies_);
        }
        PhaseReport rep;
        rep.received = taken.size();
        if (!taken.empty()) {
            std::sort(taken.begin(), taken.end());
            rep.p50_ns = taken[taken.size() / 2];
            rep.p99_ns = taken[std::min(taken.size() - 1, taken.size() * 99 / 100)];
            rep.max_ns = taken.back();
        }
        return rep;
    }

private:
    const std::atomic<std::int64_t>* send_times_;
    std::vector<std::vector<Connection>> groups_;
    std::vector<std::uint32_t> latencies_;
    std::mutex lock_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Runs in the forked child, holding one set of clients per side (server, baseline), both
// connected for the whole run so that rounds can alternate. Commands: 'C' + side + port
// (connect that side's clients; answers 'R' or 'F'), 'S' (phase starts: answers 'S'),
// 'E' (phase ends: answers a PhaseReport of whatever arrived on either side), 'Q'.
[[noreturn]] void client_process(int control, int results, const std::atomic<std::int64_t>* send_times) {
    ClientSet sides[2] = {ClientSet(send_times), ClientSet(send_times)};
    for (char cmd; read_all(control, &cmd, 1);) {
        if (cmd == 'C') {
            char side = 0;
            std::uint16_t port = 0;
            if (!read_all(control, &side, 1) || !read_all(control, &port, sizeof port) || side < 0 || side > 1) break;
            char ok = sides[static_cast<int>(side)].connect(port) ? 'R' : 'F';
            write_all(results, &ok, 1);
        } else if (cmd == 'S') {
            for (auto& c : sides) c.clear();
            write_all(results, &cmd, 1);
        } else if (cmd == 'E') {
            // Only one side is published to at a time; the other sees keep-alives at most.
            PhaseReport a = sides[0].report(), b = sides[1].report();
            write_all(results, a.received >= b.received ? &a : &b, sizeof a);
        } else if (cmd == 'Q') {
            break;
        }
    }
    for (auto& c : sides) c.disconnect();
    _exit(0);
}

// ---- wrk ----------------------------------------------------------------------------

struct WrkResult {
    double rps = 0;
    std::string p99 = "?";
    std::string transfer = "?";
    bool ok = false;
};

WrkResult run_wrk(const std::string& url, const std::string& header = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"wrk", "-t2", "-c16", "-d3s", "--latency", url};
    if (!header.empty()) args.insert(args.end() - 1, {"-H", header});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "wrk", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    WrkResult r;
    if (rc != 0) {
        ::close(out[0]);
        return r;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    auto field = [&](const std::string& key) -> std::string {
        auto at = text.find(key);
        if (at == std::string::npos) return {};
        at += key.size();
        while (at < text.size() && text[at] == ' ') ++at;
        auto end = text.find_first_of(" \n", at);
        return text.substr(at, end - at);
    };
    std::string rps = field("Requests/sec:");
    std::from_chars(rps.data(), rps.data() + rps.size(), r.rps);
    r.p99 = field(" 99%");
    r.transfer = field("Transfer/sec:");
    r.ok = !rps.empty();
    if (text.find("Non-2xx") != std::string::npos) r.p99 += " (non-2xx answers!)";
    return r;
}

// ---- a keep-alive client that keeps up with large answers ------------------------------

// wrk reads 8 KiB per call, so for the engine module (300-440 KiB an answer) each of its
// threads spends about twice the server's CPU per answer: with two threads the packed
// side measured wrk, not the server (docs/benchmarks.md). This client reads 1 MiB per
// call. Like wrk: keep-alive connections, one request in flight on each.
struct LoadResult {
    double rps = 0;
    double answers = 0;
    double client_cpu_ms = 0;  // this client's threads only
    std::size_t failures = 0;  // connections lost or answers that were not a whole 200
};

constexpr unsigned kLoadThreads = vz::fw::Runtime::kIoThreads;  // as many as the server's I/O threads
constexpr unsigned kLoadConnections = 16;
constexpr auto kLoadTime = std::chrono::seconds(3);

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double process_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

LoadResult run_load(std::uint16_t port, const std::string& path, const std::string& header) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                (header.empty() ? "" : header + "\r\n") + "\r\n";
    struct Conn {
        int fd = -1;
        std::string head;         // the answer's header as it arrives
        std::int64_t body = -1;   // body bytes still to come; -1 while reading the header
    };
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> answers{0}, failures{0};
    std::atomic<std::int64_t> cpu_us{0};
    auto worker = [&](unsigned count) {
        const double cpu_start = thread_cpu_ms();
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        std::vector<Conn> conns(count);
        auto ask = [&](Conn& c) {
            return ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        };
        auto drop = [&](Conn& c) {
            ++failures;
            ::close(c.fd);
            c.fd = -1;
        };
        for (std::size_t i = 0; i < conns.size(); ++i) {
            conns[i].fd = vz::test::connect_loopback(port);
            if (conns[i].fd < 0) {
                ++failures;
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
            if (!ask(conns[i])) drop(conns[i]);
        }
        std::vector<char> buf(1 << 20);
        std::int64_t done = 0;
        epoll_event events[32];
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(ep, events, 32, 50);
            for (int k = 0; k < n; ++k) {
                Conn& c = conns[events[k].data.u64];
                if (c.fd < 0) continue;
                const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got <= 0) {
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    drop(c);
                    continue;
                }
                std::size_t at = 0;
                const auto size = static_cast<std::size_t>(got);
                while (at < size && c.fd >= 0) {
                    if (c.body < 0) {
                        const std::size_t had = c.head.size();
                        c.head.append(buf.data() + at, size - at);
                        const auto end = c.head.find("\r\n\r\n");
                        if (end == std::string::npos) {
                            at = size;
                            break;
                        }
                        std::string lower = c.head.substr(0, end + 2);
                        std::transform(lower.begin(), lower.end(), lower.begin(),
                                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                        const auto length = lower.find("\r\ncontent-length:");
                        std::int64_t body = -1;
                        if (lower.starts_with("http/1.1 200 ") && length != std::string::npos) {
                            const char* from = lower.c_str() + length + 17;
                            while (*from == ' ') ++from;
                            std::from_chars(from, lower.c_str() + lower.size(), body);
                        }
                        if (body < 0) {
                            drop(c);
                            break;
                        }
                        at += end + 4 - had;
                        c.head.clear();
                        c.body = body;
                    }
                    const auto take = std::min<std::int64_t>(c.body, static_cast<std::int64_t>(size - at));
                    c.body -= take;
                    at += static_cast<std::size_t>(take);
                    if (c.body == 0) {
                        c.body = -1;
                        ++done;
                        if (at != size || !ask(c)) drop(c);  // nothing may follow an answer not asked for
                    }
                }
            }
        }
        for (auto& c : conns)
            if (c.fd >= 0) ::close(c.fd);
        ::close(ep);
        answers += done;
        cpu_us += static_cast<std::int64_t>((thread_cpu_ms() - cpu_start) * 1e3);
    };
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < kLoadThreads; ++t)
        threads.emplace_back(worker, kLoadConnections / kLoadThreads + (t < kLoadConnections % kLoadThreads ? 1 : 0));
    std::this_thread::sleep_for(kLoadTime);
    stop = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : threads) t.join();
    LoadResult r;
    r.answers = static_cast<double>(answers.load());
    r.rps = r.answers / seconds;
    r.client_cpu_ms = static_cast<double>(cpu_us.load()) / 1e3;
    r.failures = static_cast<std::size_t>(failures.load());
    return r;
}

std::vector<std::uint8_t> brotli(const std::string& text) { return vz::fw::brotli_compress(text); }

// The packed pages, plus an engine-sized module when the build has none: the real one
// is about 8.3 MB, nearly all of it base64 PNG data, which compresses little.
vz::fw::AssetTable load_assets(const char* blob_path, std::string& engine_path, std::vector<std::uint8_t>& blob) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    if (blob_path) {
        std::ifstream in(blob_path, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), {});
        auto table = vz::fw::AssetTable::from_blob(blob);
        for (const auto& p : table.paths()) {
            const auto* e = table.find(p);
            files.emplace_back(p, std::vector<std::uint8_t>(e->compressed.begin(), e->compressed.end()));
            if (p.starts_with("/assets/engine-") && p.ends_with(".js")) engine_path = p;
        }
    }
    if (engine_path.empty()) {
        static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::mt19937 rng(42);
        std::string module = "export const SHEETS = {papagaio: 'data:image/png;base64,";
        module.reserve(8'300'000);
        while (module.size() < 8'300'000) module += b64[rng() % 64];
        module += "'};\n";
        engine_path = "/assets/engine-bench.js";
        files.emplace_back(engine_path, brotli(module));
    }
    if (std::none_of(files.begin(), files.end(), [](auto& f) { return f.first == "/index.html"; }))
        files.emplace_back("/index.html", brotli("<!doctype html><title>main</title>"));
    return vz::fw::AssetTable::from_files(files);
}

void call_levels(vz::fw::StateRegistry& states, float level) {
    vz::fw::Invocation inv;
    inv.name = "obs_levels";
    inv.payload = vz::fw::Json{{"level", level}, {"centroid", 0.25}};
    inv.states = &states;
    inv.reply = std::make_shared<vz::fw::Reply>(nullptr);
    vz::obs::obs_levels(inv);
}

// Fixed-point text that does not depend on the locale.
std::string fx(double v, int decimals) {
    char b[64];
    auto [end, ec] = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, decimals);
    return std::string(b, end);
}

std::string us(std::uint64_t ns) { return fx(ns / 1000.0, 1) + " µs"; }

std::string pad(std::string s, std::size_t width) {
    // Width in characters for the table; "µ" is two bytes.
    std::size_t shown = 0;
    for (unsigned char c : s) shown += (c & 0xC0) != 0x80;
    if (shown < width) s.insert(0, width - shown, ' ');
    return s;
}

std::int64_t cpu_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The simplest fan-out there is, as the baseline: the publishing thread itself writes
// each event to 100 blocking sockets, with the same framing and the same number text.
class RawFanout {
public:
    ~RawFanout() {
        for (int fd : fds_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    std::uint16_t open() {
        listener_ = vz::test::listen_loopback(0, 128);
        return listener_ < 0 ? 0 : vz::test::local_port(listener_);
    }
    bool accept_all(int n) {
        const std::string header =
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
        for (int i = 0; i < n; ++i) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return false;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                auto r = ::recv(fd, buf, sizeof buf, 0);
                if (r <= 0) return false;
                req.append(buf, static_cast<std::size_t>(r));
            }
            write_all(fd, header.data(), header.size());
            fds_.push_back(fd);
        }
        return true;
    }
    void publish(std::size_t seq) {
        std::string event = "event: levels\ndata: " + vz::obs::format_levels(static_cast<float>(seq), 0.25f) + "\n\n";
        char hex[16];
        auto [end, ec] = std::to_chars(hex, hex + sizeof hex, event.size(), 16);
        std::string chunk = std::string(hex, end) + "\r\n" + event + "\r\n";
        for (int fd : fds_) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }

private:
    int listener_ = -1;
    std::vector<int> fds_;
};

struct Phase {
    double rate;     // events per second; 0: as fast as the publisher can
    double seconds;
};

struct Pipes {
    int control, results;
};

struct PhaseResult {
    PhaseReport rep;
    double sent_rate = 0;
    double delivered = 0;  // share of (events × clients) that arrived
    bool sustained = false;  // every client got every event and the publisher kept the pace
};

std::string table_header() {
    return pad("target/s", 10) + pad("sent/s", 10) + pad("delivered", 10) + pad("p50", 11) + pad("p99", 11) +
           pad("max", 11) + pad("publish", 11) + pad("CPU/event", 12);
}

// One phase at one rate against whatever `publish` feeds; prints its row unless it is a
// warm-up (`print` false).
PhaseResult run_phase(const std::function<void(std::size_t)>& publish, Pipes pipes,
                      std::atomic<std::int64_t>* send_times, std::size_t& seq, const Phase& ph, bool print,
                      const std::string& prefix = {}) {
    char cmd = 'S';
    write_all(pipes.control, &cmd, 1);
    read_all(pipes.results, &cmd, 1);
    const std::size_t first = seq;
    const std::size_t target = ph.rate > 0 ? static_cast<std::size_t>(ph.rate * ph.seconds) : 400000;
    std::vector<std::int64_t> call_ns;
    call_ns.reserve(std::min<std::size_t>(target, 400000));
    std::int64_t call_cpu = 0;
    const std::int64_t proc0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID), mine0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    const std::int64_t start = now_ns();
    const std::int64_t period = ph.rate > 0 ? static_cast<std::int64_t>(1e9 / ph.rate) : 0;
    const std::int64_t stop_at = start + static_cast<std::int64_t>(ph.seconds * 1e9);
    const auto clock_start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < target && seq < kMaxSeq; ++i) {
        // A publisher that cannot keep the pace still stops near the phase's length.
        if (now_ns() > stop_at + static_cast<std::int64_t>(ph.seconds * 0.2e9)) break;
        if (period >= 500'000) {
            std::this_thread::sleep_until(clock_start + std::chrono::nanoseconds(static_cast<std::int64_t>(i) * period));
        } else if (period > 0) {
            while (now_ns() < start + static_cast<std::int64_t>(i) * period) {}
        } else if (now_ns() > stop_at) {
            break;  // unpaced: as many as fit in the phase
        }
        const std::int64_t c0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        const std::int64_t t = now_ns();
        send_times[seq].store(t, std::memory_order_release);
        publish(seq);
        call_ns.push_back(now_ns() - t);
        call_cpu += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - c0;
        ++seq;
    }
    const std::int64_t end = now_ns();
    const std::int64_t mine1 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let every client drain
    const std::int64_t proc1 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    cmd = 'E';
    write_all(pipes.control, &cmd, 1);
    PhaseResult res;
    read_all(pipes.results, &res.rep, sizeof res.rep);
    const std::size_t sent = seq - first;
    res.sent_rate = sent / ((end - start) / 1e9);
    res.delivered = sent ? static_cast<double>(res.rep.received) / (sent * static_cast<double>(kClients)) : 0;
    const bool kept_pace = ph.rate == 0 || res.sent_rate >= 0.95 * ph.rate;
    res.sustained = res.delivered >= 0.99999 && kept_pace;
    if (!print) return res;
    // Every thread of this process except the publisher's pacing: the other threads'
    // CPU plus the publisher's CPU inside the publish calls.
    const double cpu = static_cast<double>((proc1 - proc0) - (mine1 - mine0) + call_cpu);
    std::sort(call_ns.begin(), call_ns.end());
    const std::uint64_t call_p50 = call_ns.empty() ? 0 : static_cast<std::uint64_t>(call_ns[call_ns.size() / 2]);
    std::puts((prefix + pad(ph.rate > 0 ? std::to_string(static_cast<int>(ph.rate)) : "unpaced", 10) +
               pad(fx(res.sent_rate, 0), 10) + pad(fx(res.delivered * 100, 2) + "%", 10) + pad(us(res.rep.p50_ns), 11) +
               pad(us(res.rep.p99_ns), 11) + pad(us(res.rep.max_ns), 11) + pad(us(call_p50), 11) +
               pad(fx(sent ? cpu / sent / 1000 : 0.0, 1) + " µs", 12))
                  .c_str());
    return res;
}

// Every rate in turn after one warm-up phase; returns the highest sustained rate.
double run_phases(const std::function<void(std::size_t)>& publish, Pipes pipes,
                  std::atomic<std::int64_t>* send_times, std::size_t& seq, const std::vector<Phase>& phases) {
    std::puts(table_header().c_str());
    double best = 0;
    bool warm_up = true;
    for (const auto& ph : phases) {
        if (quick && (ph.rate == 0 || ph.rate > 1000)) continue;
        const PhaseResult r = run_phase(publish, pipes, send_times, seq, ph, !warm_up);
        if (!warm_up && r.sustained) best = std::max(best, r.sent_rate);
        warm_up = false;
    }
    return best;
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void run_fanout(std::uint16_t port, vz::obs::ObsHub& hub, vz::fw::StateRegistry& states,
                std::atomic<std::int64_t>* send_times, int control_fd, int results_fd, pid_t child) {
    const Pipes pipes{control_fd, results_fd};
    const std::vector<Phase> phases = {{60, 0.5},  {60, 3},     {1000, 1},     {5000, 1}, {10000, 1},
                                       {20000, 1}, {50000, 1},  {100000, 0.5}, {0, 0.5}};
    std::size_t seq = 0;
    auto connect_clients = [&](char side, std::uint16_t to, const std::function<void()>& accept) {
        char cmd = 'C';
        write_all(pipes.control, &cmd, 1);
        write_all(pipes.control, &side, 1);
        write_all(pipes.control, &to, sizeof to);
        if (accept) accept();
        char ok = 0;
        read_all(pipes.results, &ok, 1);
        return ok == 'R';
    };

    std::printf("Broadcast fan-out to %d event-stream clients on loopback (clients in another process)\n", kClients);
    std::printf("server: obs_levels -> hub -> event streams, 4 worker threads\n");
    std::printf("baseline: the publishing thread writes to 100 blocking sockets itself\n");
    if (!connect_clients(0, port, nullptr)) {
        std::puts("the clients could not connect");
        return;
    }
    while (hub.clients.load() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RawFanout raw;
    const std::uint16_t raw_port = raw.open();
    bool accepted = false;
    if (!raw_port || !connect_clients(1, raw_port, [&] { accepted = raw.accept_all(kClients); }) || !accepted) {
        std::puts("the baseline could not be set up");
        return;
    }
    const std::function<void(std::size_t)> sides[2] = {
        [&](std::size_t s) { call_levels(states, static_cast<float>(s)); },
        [&](std::size_t s) { raw.publish(s); },
    };
    const char* names[2] = {"server", "baseline"};

    // Server and baseline rounds alternate (the order flips every round), so that both
    // meet the same moments of a busy machine; the figure is the median of the rounds'
    // ratios rather than one ratio of two runs far apart.
    constexpr int kRounds = 5;
    const Phase round_phases[] = {{60, 2}, {1000, 1}};
    for (int s = 0; s < 2; ++s) run_phase(sides[s], pipes, send_times, seq, {60, 0.5}, false);
    std::printf("\nInterleaved rounds, call -> receipt\n%s\n", (pad("round", 6) + pad("side", 10) + table_header()).c_str());
    std::vector<double> ratios[2];
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t p = 0; p < std::size(round_phases); ++p) {
            if (quick && p > 0) continue;
            std::uint64_t p99[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                const int s = (round % 2) ? 1 - k : k;
                p99[s] = run_phase(sides[s], pipes, send_times, seq, round_phases[p], true,
                                   pad(std::to_string(round + 1), 6) + pad(names[s], 10))
                             .rep.p99_ns;
            }
            if (p99[1] > 0) ratios[p].push_back(static_cast<double>(p99[0]) / static_cast<double>(p99[1]));
        }
    }
    auto list = [](const std::vector<double>& v) {
        std::string out;
        for (double r : v) out += (out.empty() ? "" : ", ") + fx(r, 2);
        return out;
    };
    std::printf("\np99 ratio server / baseline per round: 60 events/s %s; 1000 events/s %s\n", list(ratios[0]).c_str(),
                list(ratios[1]).c_str());
    std::printf("event-stream p99 ratio at 1000 events/s: %s (median of %zu interleaved rounds; goal <= 1.5)\n",
                ratios[1].empty() ? "not measured" : fx(median_of(ratios[1]), 2).c_str(), ratios[1].size());
    if (!ratios[0].empty())
        std::printf("summary: event-stream p99 ratio %s (server / baseline, 100 clients, 60 events/s, median of %zu "
                    "interleaved rounds)\n",
                    fx(median_of(ratios[0]), 2).c_str(), ratios[0].size());

    std::printf("\nEvery rate, the server\n");
    const double server_best = run_phases(sides[0], pipes, send_times, seq, phases);
    std::printf("\nEvery rate, the baseline\n");
    const double raw_best = run_phases(sides[1], pipes, send_times, seq, phases);

    std::printf("\nHighest sustained rate (every client got every event, pace kept): server %s events/s, "
                "baseline %s events/s\n", fx(server_best, 0).c_str(), fx(raw_best, 0).c_str());
    std::printf("(publish: median wall time of one publish call on the caller's thread; CPU/event: CPU of\n"
                " this process per published event without the publisher's pacing, clients excluded)\n");
    char quit = 'Q';
    write_all(pipes.control, &quit, 1);
    waitpid(child, nullptr, 0);
    while (hub.clients.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void run_http(std::uint16_t port, std::uint16_t uncached_port, vz::obs::ObsHub& hub_ref,
              const vz::fw::AssetTable& assets, const std::string& engine_path, std::mt19937& rng) {
    auto* hub = &hub_ref;
    std::vector<std::uint8_t> image(256 * 1024);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    hub->put_image("bench-img", "image/png", image);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto* engine = assets.find(engine_path);
    const auto engine_size = vz::fw::resolve_embedded_asset(assets, engine_path, "").asset->bytes.size();
    std::printf("\nHTTP under wrk (2 threads, 16 connections, 3 s each), same server\n");
    std::printf("%-44s%12s%12s%14s%10s\n", "route", "req/s", "p99", "transfer/s", "vs base");
    // The engine module three ways: packed bytes to a client that takes Brotli (what a
    // browser source gets), the kept decompressed copy to one that does not, and a server
    // that decompresses on every request (the old way), all in this run.
    const std::string uncached_base = "http://127.0.0.1:" + std::to_string(uncached_port);
    const std::string engine_label = engine_path + " (" + std::to_string(engine_size / 1024) + " KiB, " +
                                     std::to_string(engine ? engine->compressed.size() / 1024 : 0) + " KiB packed)";
    std::printf("engine module: %s\n", engine_label.c_str());
    struct Route { std::string label, url, header; };
    const Route routes[] = {
        {"/api/project (baseline, 4 bytes)", base + "/api/project", ""},
        {"engine, Brotli as packed", base + engine_path, "Accept-Encoding: gzip, deflate, br"},
        {"engine, decompressed once", base + engine_path, ""},
        {"engine, decompressed per request", uncached_base + engine_path, ""},
        {"/api/img/bench-img (256 KiB)", base + "/api/img/bench-img", ""},
    };
    double baseline = 0, served = 0, each = 0;
    for (const auto& r : routes) {
        auto w = run_wrk(r.url, r.header);
        if (!w.ok) {
            std::printf("%-44s wrk did not run\n", r.label.c_str());
            continue;
        }
        if (baseline == 0) baseline = w.rps;
        if (r.label == "engine, Brotli as packed") served = w.rps;
        if (r.label == "engine, decompressed per request") each = w.rps;
        std::printf("%-44s%12s%12s%14s%10s\n", r.label.c_str(), fx(w.rps, 1).c_str(), w.p99.c_str(),
                    w.transfer.c_str(), (fx(baseline > 0 ? w.rps / baseline : 0.0, 4) + "x").c_str());
    }
    std::printf("one run each under wrk: engine module throughput ratio %s (served / decompress-each-request)\n",
                served > 0 && each > 0 ? fx(served / each, 1).c_str() : "n/a");

    // The two runs above are seconds apart, and on a shared machine the load between them
    // moves the ratio more than the server does (docs/benchmarks.md). So the goal's figure
    // comes from rounds in which the two alternate (the order flips every round), as the
    // event-stream figure does: the median of the rounds' ratios. The client is this
    // bench's own (run_load): wrk, not the server, set the packed side's pace.
    constexpr int kEngineRounds = 5;
    struct Side { std::uint16_t port; std::string header; };
    const Side pair[2] = {{port, "Accept-Encoding: gzip, deflate, br"}, {uncached_port, ""}};
    // CPU per answer of the servers and of the client shows which of them a side's req/s
    // follows: the client keeps up while it spends less than the server.
    std::vector<double> engine_ratios, server_ms[2], client_ms[2];
    std::string per_round;
    std::size_t failures = 0;
    for (int round = 0; round < kEngineRounds; ++round) {
        double rps[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int side = (round % 2) ? 1 - k : k;
            const double cpu_before = process_cpu_ms();
            auto l = run_load(pair[side].port, engine_path, pair[side].header);
            const double cpu = process_cpu_ms() - cpu_before;
            failures += l.failures;
            rps[side] = l.rps;
            if (l.answers > 0) {
                server_ms[side].push_back((cpu - l.client_cpu_ms) / l.answers);
                client_ms[side].push_back(l.client_cpu_ms / l.answers);
            }
        }
        if (rps[0] > 0 && rps[1] > 0) {
            engine_ratios.push_back(rps[0] / rps[1]);
            per_round += (per_round.empty() ? "" : ", ") + fx(rps[0], 0) + "/" + fx(rps[1], 0) + " = " +
                         fx(rps[0] / rps[1], 1);
        }
    }
    std::printf("engine rounds (%u threads, %u connections, 3 s each), served / decompressed per request (req/s): %s\n",
                kLoadThreads, kLoadConnections, per_round.c_str());
    auto ms = [](const std::vector<double>& v) { return v.empty() ? std::string("n/a") : fx(median_of(v), 3); };
    std::printf("engine rounds, CPU per answer (ms, median): packed: server %s, client %s; decompressed per request: "
                "server %s, client %s%s\n",
                ms(server_ms[0]).c_str(), ms(client_ms[0]).c_str(), ms(server_ms[1]).c_str(), ms(client_ms[1]).c_str(),
                failures ? (" (" + std::to_string(failures) + " connections failed!)").c_str() : "");
    std::printf("summary: engine module throughput ratio %s (served / decompress-each-request, median of %zu "
                "interleaved rounds)\n",
                engine_ratios.empty() ? "n/a" : fx(median_of(engine_ratios), 1).c_str(), engine_ratios.size());
}

}  // namespace

int main(int argc, char** argv) {
    bool fanout = true, http = true;
    const char* blob_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--fanout-only") http = false;
        else if (a == "--http-only") fanout = false;
        else if (a == "--quick") quick = true;
        else blob_path = argv[i];
    }

    // Shared send times, then the client process, before any thread exists here.
    auto* send_times = static_cast<std::atomic<std::int64_t>*>(
        mmap(nullptr, kMaxSeq * sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (send_times == MAP_FAILED) return 1;
    int control[2], results[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) return 1;
    pid_t child = fanout ? fork() : -1;
    if (child == 0) {
        ::close(control[1]);
        ::close(results[0]);
        client_process(control[0], results[1], send_times);
    }
    ::close(control[0]);
    ::close(results[1]);

    if (std::ifstream load("/proc/loadavg"); load) {
        std::string avg;
        std::getline(load, avg);
        std::printf("Machine: %u hardware threads, load average %s\n\n", std::thread::hardware_concurrency(),
                    avg.c_str());
    }

    std::string engine_path;
    std::vector<std::uint8_t> blob;
    const auto assets = load_assets(blob_path, engine_path, blob);

    auto hub = std::make_shared<vz::obs::ObsHub>();
    vz::fw::StateRegistry states;
    states.manage(hub);
    vz::fw::Runtime runtime(4);  // as many workers as the app's run time
    vz::obs::ServerOptions options;
    options.assets = &assets;
    options.io = &runtime.io();
    std::shared_ptr<vz::obs::ObsServer> server;
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 50 && !server; ++i) {
        options.first_port = options.last_port = static_cast<std::uint16_t>(20000 + rng() % 40000);
        server = vz::obs::run_obs_server(hub, options);
    }
    if (!server) return 1;
    // The same server decompressing on every request: the engine module's baseline.
    vz::obs::ServerOptions uncached_options = options;
    uncached_options.cache_assets = false;
    std::shared_ptr<vz::obs::ObsServer> uncached;
    for (int i = 0; i < 50 && !uncached; ++i) {
        uncached_options.first_port = uncached_options.last_port = static_cast<std::uint16_t>(20000 + rng() % 40000);
        uncached = vz::obs::run_obs_server(hub, uncached_options);
    }
    if (!uncached) return 1;
    if (fanout) run_fanout(server->port(), *hub, states, send_times, control[1], results[0], child);
    if (http) run_http(server->port(), uncached->port(), *hub, assets, engine_path, rng);
    uncached.reset();
    server.reset();
    return 0;
}
