// The broadcast server over real loopback sockets: a hub and a server on a run time,
// with the port range, keep-alive interval and asset table chosen by each test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <brotli/encode.h>

#include "obs_server/commands.h"
#include "loopback.h"
#include "obs_server/server.h"
#include "obs_test_support.h"

using namespace std::chrono_literals;
using vz::fw::AssetTable;
using vz::fw::Json;
using vz::obs::ObsHub;

namespace {

std::vector<std::uint8_t> brotli(const std::string& text) { return vz::fw::brotli_compress(text); }

AssetTable sample_assets() {
    return AssetTable::from_files({
        {"/index.html", brotli("<html>main</html>")},
        {"/obs.html", brotli("<html>obs</html>")},
        {"/assets/engine-X.js", brotli("export const engine = 1;")},
    });
}

// ---- ports ----------------------------------------------------------------------

// Ten consecutive free ports, all held by the test until released.
struct PortBlock {
    std::uint16_t base = 0;
    std::vector<int> held;

    PortBlock() {
        std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> pick(20000, 60000);
        for (int attempt = 0; attempt < 200 && held.empty(); ++attempt) {
            auto b = static_cast<std::uint16_t>(pick(rng));
            std::vector<int> fds;
            for (int i = 0; i < 10; ++i) {
                int fd = vz::test::listen_loopback(static_cast<std::uint16_t>(b + i), 4);
                if (fd < 0) break;
                fds.push_back(fd);
            }
            if (fds.size() == 10) {
                base = b;
                held = fds;
            } else {
                for (int fd : fds) ::close(fd);
            }
        }
        if (held.empty()) throw std::runtime_error("no block of ten free ports");
    }
    ~PortBlock() { release_from(0); }
    void release_from(std::size_t first) {
        for (std::size_t i = first; i < held.size(); ++i) {
            if (held[i] >= 0) ::close(held[i]);
            held[i] = -1;
        }
    }
    std::uint16_t last() const { return static_cast<std::uint16_t>(base + 9); }
};

// ---- the server under test --------------------------------------------------------

// The pages' policy names the app's command scheme, which a page over HTTP cannot use.
const std::string kPageCsp = "default-src 'self' ipc:; connect-src 'self' ipc:; img-src 'self' data:";
const std::string kHttpPageCsp = "default-src 'self'; connect-src 'self'; img-src 'self' data:";

struct ServerHarness {
    obs_test::CommandBench commands;  // owns the hub; calls command bodies on it
    std::shared_ptr<ObsHub> hub = commands.hub;
    AssetTable assets = sample_assets();
    PortBlock ports;
    std::unique_ptr<vz::fw::Runtime> runtime = std::make_unique<vz::fw::Runtime>(4);
    std::shared_ptr<vz::obs::ObsServer> server;
    std::uint16_t port = 0;

    struct Options {
        std::chrono::milliseconds keep_alive = 15s;
        bool with_assets = true;
        std::string dev_url = "http://localhost:1420/";
        std::chrono::milliseconds read_timeout = 30s;
        std::chrono::milliseconds write_timeout = 30s;
        std::size_t max_connections = 0;
        std::size_t max_event_streams = 0;
    };

    explicit ServerHarness(Options o) {
        ports.release_from(0);
        server = vz::obs::run_obs_server(hub, options(o));
        if (server) port = server->port();
    }
    ServerHarness() : ServerHarness(Options{}) {}

    vz::obs::ServerOptions options(const Options& o) {
        vz::obs::ServerOptions opts;
        opts.first_port = ports.base;
        opts.last_port = ports.last();
        opts.keep_alive = o.keep_alive;
        opts.assets = o.with_assets ? &assets : nullptr;
        opts.page_csp = kPageCsp;
        opts.dev_url = o.dev_url;
        opts.read_timeout = o.read_timeout;
        opts.write_timeout = o.write_timeout;
        opts.max_connections = o.max_connections;
        opts.max_event_streams = o.max_event_streams;
        opts.io = &runtime->io();
        return opts;
    }

    ~ServerHarness() {
        server.reset();
        runtime.reset();  // ends every connection before the hub goes
    }

    bool wait_clients(std::size_t n) const {
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (hub->clients.load() == n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return hub->clients.load() == n;
    }
};

// ---- a plain client -----------------------------------------------------------------

class Client {
public:
    explicit Client(std::uint16_t port, int rcvbuf = 0) : fd_(vz::test::connect_loopback(port, rcvbuf)) {
        if (fd_ < 0) throw std::runtime_error("connect");
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    void send(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            auto n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            off += static_cast<std::size_t>(n);
        }
    }
    // Appends what arrives within `timeout`; false on timeout, EOF or error.
    bool read_some(std::string& into, std::chrono::milliseconds timeout = 3000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[65536];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::string read_all() {
        std::string out;
        while (read_some(out)) {}
        return out;
    }

private:
    int fd_ = -1;
};

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string get(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : it->second;
    }
};

HttpAnswer parse_head(const std::string& raw, std::size_t& body_at) {
    HttpAnswer a;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) throw std::runtime_error("no header end in: " + raw);
    body_at = end + 4;
    std::istringstream lines(raw.substr(0, end));
    std::string line;
    std::getline(lines, line);
    a.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a.headers[name] = line.substr(colon + 2);
    }
    return a;
}

// One request on its own connection, closed by the client's "connection: close".
HttpAnswer request(std::uint16_t port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers = {}) {
    if (!headers.count("Host")) headers["Host"] = "127.0.0.1:" + std::to_string(port);
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) {
        if (!v.empty()) text += k + ": " + v + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    Client c(port);
    c.send(text);
    std::string raw = c.read_all();
    std::size_t body_at = 0;
    HttpAnswer a = parse_head(raw, body_at);
    a.body = raw.substr(body_at);
    return a;
}

// Decodes a chunked body as far as it has arrived; `pos` keeps the place between calls.
std::string dechunk(const std::string& raw, std::size_t& pos) {
    std::string out;
    for (;;) {
        auto eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        if (raw.size() < eol + 2 + size + 2) break;
        out += raw.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
        if (size == 0) break;
    }
    return out;
}

// An open event stream, read chunk by chunk.
struct EventClient {
    Client client;
    HttpAnswer head;
    std::string raw;
    std::size_t pos = 0;
    std::string body;

    explicit EventClient(std::uint16_t port, int rcvbuf = 0) : client(port, rcvbuf) {
        client.send("GET /api/events HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
        while (raw.find("\r\n\r\n") == std::string::npos) {
            if (!client.read_some(raw)) throw std::runtime_error("no event-stream header");
        }
        head = parse_head(raw, pos);
    }
    // Reads until the decoded body holds at least `n` bytes beyond what was taken.
    std::string take(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            body += dechunk(raw, pos);
            if (body.size() >= n) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !client.read_some(raw, left)) break;
        }
        std::string out = body.substr(0, std::min(n, body.size()));
        body.erase(0, out.size());
        return out;
    }
    // Everything up to and including `marker`, or what arrived before the timeout.
    std::string take_until(const std::string& marker, std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t found;
        for (;;) {
            body += dechunk(raw, pos);
            if ((found = body.find(marker)) != std::string::npos) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !client.read_some(raw, left)) return std::exchange(body, {});
        }
        std::string out = body.substr(0, found + marker.size());
        body.erase(0, out.size());
        return out;
    }
};

}  // namespace

// ---- ports ----------------------------------------------------------------------------

TEST(ObsServer, TakesTheNextPortWhenTheFirstIsHeld) {
    PortBlock ports;
    ports.release_from(1);  // the first stays taken by "another program"
    obs_test::CommandBench commands;
    vz::fw::Runtime runtime(2);
    vz::obs::ServerOptions opts;
    opts.first_port = ports.base;
    opts.last_port = ports.last();
    opts.io = &runtime.io();
    auto server = vz::obs::run_obs_server(commands.hub, opts);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->port(), ports.base + 1);
    auto info = commands.call(vz::obs::obs_info, "obs_info", Json::object());
    EXPECT_EQ(info.payload, R"({"url":"http://127.0.0.1:)" + std::to_string(ports.base + 1) + R"(/obs","clients":0})");
    EXPECT_EQ(request(server->port(), "GET", "/api/project").status, 200);
    server.reset();
}

TEST(ObsServer, StartsAsATaskWithoutHoldingUpItsCaller) {
    PortBlock ports;
    ports.release_from(0);
    obs_test::CommandBench commands;
    vz::fw::Runtime runtime(2);
    vz::obs::ServerOptions opts;
    opts.first_port = ports.base;
    opts.last_port = ports.last();
    vz::obs::spawn_obs_server(runtime, commands.hub, opts);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!commands.hub->port() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(commands.hub->port(), ports.base);
    EXPECT_EQ(request(ports.base, "GET", "/").status, 307);
}

TEST(ObsServer, WithEveryPortHeldThereIsNoServerAndOneLine) {
    PortBlock ports;  // all ten held
    obs_test::CommandBench commands;
    vz::fw::Runtime runtime(1);
    vz::obs::ServerOptions opts;
    opts.first_port = ports.base;
    opts.last_port = ports.last();
    opts.io = &runtime.io();
    testing::internal::CaptureStderr();
    auto server = vz::obs::run_obs_server(commands.hub, opts);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vozimbra: nenhuma porta livre para a saída do OBS\n");
    EXPECT_FALSE(server);
    EXPECT_FALSE(commands.hub->port());
    auto info = commands.call(vz::obs::obs_info, "obs_info", Json::object());
    EXPECT_EQ(info.payload, R"({"url":null,"clients":0,"error":"no_free_port","ports":[)" +
                                std::to_string(ports.base) + "," + std::to_string(ports.last()) + "]}");
}

// ---- routes ---------------------------------------------------------------------------

TEST(ObsServer, AnswersEveryRouteWithItsStatusAndHeaders) {
    ServerHarness h;
    ASSERT_TRUE(h.server);
    h.hub->put_image("a/b c", "image/svg+xml", {'<', 's', '>'});
    h.hub->put_image("odd", "image/png\x01", {1});
    const std::string dev = "http://localhost:1420";

    struct Case {
        std::string method, target;
        std::map<std::string, std::string> headers;
        int status;
        std::string type;  // "<absent>" when there must be none
        std::string body;
        bool obs_headers;  // cache-control no-store present
        std::string acao = "<absent>";
        std::string csp = "<absent>";
    };
    const std::string absent = "<absent>";
    const std::string sandbox = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";
    const std::string page = kHttpPageCsp;
    const Case cases[] = {
        {"GET", "/", {}, 307, absent, "", false},
        {"GET", "/obs", {}, 200, "text/html", "<html>obs</html>", true, absent, page},
        {"GET", "/obs?srv=x", {{"Origin", dev}}, 200, "text/html", "<html>obs</html>", true, dev, page},
        {"GET", "/obs/", {}, 404, absent, "", false},
        {"GET", "/assets/engine-X.js", {}, 200, "text/javascript", "export const engine = 1;", true},
        {"GET", "/assets/engine%2DX.js", {}, 200, "text/javascript", "export const engine = 1;", true},
        // A file that is not embedded is the main page, typed and guarded as the page it is.
        {"GET", "/assets/missing.png", {}, 200, "text/html", "<html>main</html>", true, absent, page},
        {"GET", "/assets/missing.js", {}, 200, "text/html", "<html>main</html>", true, absent, page},
        {"GET", "/assets/", {}, 404, absent, "", false},
        {"GET", "/assets/%FF.js", {}, 400, "text/plain; charset=utf-8", "Invalid URL: Cannot parse `%FF.js` as a UTF-8 string", false},
        {"GET", "/api/project", {}, 200, "application/json", "null", true},
        {"GET", "/api/project", {{"Origin", "http://evil.example"}}, 200, "application/json", "null", true},
        {"GET", "/api/project", {{"Origin", dev}}, 200, "application/json", "null", true, dev},
        {"GET", "/api/img/never", {}, 404, absent, "", true},
        {"GET", "/api/img/a%2Fb%20c", {{"Origin", dev}}, 200, "image/svg+xml", "<s>", true, dev, sandbox},
        {"GET", "/api/img/a/b%20c", {}, 404, absent, "", false},
        {"GET", "/api/img/odd", {}, 200, "application/octet-stream", "\x01", true, absent, sandbox},
        {"GET", "/api/img/%C3%28", {}, 400, "text/plain; charset=utf-8", "Invalid URL: Cannot parse `%C3%28` as a UTF-8 string", false},
        {"GET", "/nope", {}, 404, absent, "", false},
        {"POST", "/api/project", {}, 405, absent, "", false},
        {"DELETE", "/nope", {}, 404, absent, "", false},
        {"GET", "/api/project", {{"Host", "evil.example:" + std::to_string(h.port)}}, 403, absent, "", false},
        {"GET", "/api/project", {{"Host", "127.0.0.1:1"}}, 403, absent, "", false},
        {"GET", "/api/project", {{"Host", "LocalHost:" + std::to_string(h.port)}}, 200, "application/json", "null", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto a = request(h.port, c.method, c.target, c.headers);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.get("content-type"), c.type);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.get("x-content-type-options"), "nosniff");
        EXPECT_EQ(a.get("cache-control"), c.obs_headers ? "no-store" : absent);
        EXPECT_EQ(a.get("access-control-allow-origin"), c.acao);
        EXPECT_EQ(a.get("content-security-policy"), c.csp);
        EXPECT_EQ(a.get("content-length"), std::to_string(c.body.size()));
    }
    EXPECT_EQ(request(h.port, "GET", "/").get("location"), "/obs");
    EXPECT_EQ(request(h.port, "POST", "/api/img/x").get("allow"), "GET,HEAD");
}

TEST(ObsServer, HeadAnswersLikeGetWithoutABody) {
    ServerHarness h;
    h.hub->set_project(R"({"expressions":[]})");
    auto a = request(h.port, "HEAD", "/api/project");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.get("content-length"), "18");
    EXPECT_EQ(a.get("cache-control"), "no-store");
    EXPECT_EQ(a.body, "");
    auto e = request(h.port, "HEAD", "/api/events");
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.get("content-type"), "text/event-stream");
    EXPECT_EQ(e.body, "");
    EXPECT_EQ(h.hub->clients.load(), 0u);
}

TEST(ObsServer, SlowReadersOfALargeImageShareTheStoredBytes) {
    ServerHarness h;
    std::vector<std::uint8_t> bytes(8 * 1024 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    h.hub->put_image("big", "image/png", bytes);
    const auto stored = h.hub->image("big")->bytes;  // the hub's entry and this: two owners
    ASSERT_EQ(stored.use_count(), 2);

    // Readers that take almost nothing: each answer stays on its way, far larger than
    // what the sockets hold. Each must hold the stored bytes, not a copy of its own.
    constexpr int kReaders = 16;
    const std::string get = "GET /api/img/big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<Client>(h.port, /*rcvbuf=*/4096));
        readers.back()->send(get + (i == 0 ? "Connection: close\r\n\r\n" : "\r\n"));
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (stored.use_count() < 2 + kReaders && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stored.use_count(), 2 + kReaders) << "every answer in flight shares the one stored image";

    // What a reader gets is the image itself.
    std::string raw = readers[0]->read_all();
    std::size_t body_at = 0;
    const auto a = parse_head(raw, body_at);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.get("content-length"), std::to_string(bytes.size()));
    ASSERT_EQ(raw.size() - body_at, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const std::uint8_t*>(raw.data() + body_at)));

    // The answers let go of it when their readers go.
    readers.clear();
    const auto released = std::chrono::steady_clock::now() + 20s;
    while (stored.use_count() > 2 && std::chrono::steady_clock::now() < released) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stored.use_count(), 2);
}

TEST(ObsServer, AStoredImageIsAlwaysServedWhateverItsType) {
    ServerHarness h;
    const std::string huge = "image/" + std::string(100 * 1024, 'x');
    // Through the command, as the page sends it, and stored directly with a type the
    // command would never keep.
    auto put = h.commands.call(vz::obs::obs_put_image, "obs_put_image", vz::fw::Bytes{1, 2, 3},
                               {{"x-id", "sent"}, {"x-mime", huge}});
    ASSERT_TRUE(put.ok) << put.payload;
    h.hub->put_image("stored", huge, {1, 2, 3});
    h.hub->put_image("plain", "image/" + std::string(121, 'p'), {1, 2, 3});
    const std::pair<const char*, std::string> cases[] = {
        {"sent", "application/octet-stream"},
        {"stored", "application/octet-stream"},
        {"plain", "image/" + std::string(121, 'p')},
    };
    for (const auto& [id, type] : cases) {
        SCOPED_TRACE(id);
        auto a = request(h.port, "GET", std::string("/api/img/") + id);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.get("content-type"), type);
        EXPECT_EQ(a.body, "\x01\x02\x03");
    }
}

TEST(ObsServer, ObsPageWithoutEmbeddedPagesRedirectsToTheDevServerOrIsMissing) {
    {
        ServerHarness h({.with_assets = false, .dev_url = "http://localhost:1420"});
        auto a = request(h.port, "GET", "/obs");
        EXPECT_EQ(a.status, 307);
        EXPECT_EQ(a.get("location"), "http://localhost:1420/obs.html?srv=http://127.0.0.1:" + std::to_string(h.port));
        EXPECT_EQ(a.get("cache-control"), "<absent>");
        EXPECT_EQ(request(h.port, "GET", "/assets/engine-X.js").status, 404);
    }
    {
        ServerHarness h({.with_assets = false, .dev_url = ""});
        auto a = request(h.port, "GET", "/obs", {{"Origin", "http://localhost:1420"}});
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, "página do OBS não encontrada");
        EXPECT_EQ(a.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.get("access-control-allow-origin"), "<absent>");
    }
}

TEST(ObsServer, ServesSeveralRequestsOnOneConnection) {
    ServerHarness h;
    Client c(h.port);
    const std::string req = "GET /api/project HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n\r\n";
    c.send(req + req);
    std::string raw;
    while (raw.find("null", raw.find("null") + 1) == std::string::npos && c.read_some(raw)) {}
    std::size_t first = raw.find("HTTP/1.1 200"), second = raw.find("HTTP/1.1 200", first + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
}

// ---- the event stream -------------------------------------------------------------------

TEST(ObsServer, EventStreamBytesAndKeepAlive) {
    ServerHarness h({.keep_alive = 150ms});
    EventClient page(h.port);
    EXPECT_EQ(page.head.status, 200);
    EXPECT_EQ(page.head.get("content-type"), "text/event-stream");
    EXPECT_EQ(page.head.get("cache-control"), "no-store");
    EXPECT_EQ(page.head.get("transfer-encoding"), "chunked");
    EXPECT_EQ(page.head.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.head.get("access-control-allow-origin"), "<absent>");

    const std::string project = "event: project\ndata: 1\n\n";
    EXPECT_EQ(page.take(project.size()), project);
    ASSERT_TRUE(h.wait_clients(1));

    // On a busy machine a keep-alive may come between the events: only the events count.
    const auto events_until = [&page](const std::string& marker) {
        std::string got = page.take_until(marker);
        for (std::size_t at; (at = got.find(":\n\n")) != std::string::npos;) got.erase(at, 3);
        return got;
    };
    // No keep-alive can follow the events sooner than an interval after this.
    const auto before = std::chrono::steady_clock::now();
    auto answer = h.commands.call(vz::obs::obs_levels, "obs_levels", Json{{"level", 0.12345}, {"centroid", 0.5}});
    ASSERT_TRUE(answer.ok);
    h.commands.call(vz::obs::obs_set_project, "obs_set_project", Json{{"project", "null"}});
    const std::string levels = "event: levels\ndata: 0.123,0.500\n\n";
    EXPECT_EQ(events_until(project), levels + project);

    // Silence: only keep-alive comments, each after a quiet interval.
    EXPECT_EQ(page.take(3), ":\n\n");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    EXPECT_EQ(page.take(3), ":\n\n");

    // A data text with line breaks goes out as one data field per line.
    h.hub->broadcast(vz::obs::kEventInput, "a\nb");
    const std::string input = "event: input\ndata: a\ndata: b\n\n";
    EXPECT_EQ(events_until(input), input);
}

TEST(ObsServer, EventStreamCarriesTheDevOriginOnlyAndRefusesForeignHosts) {
    ServerHarness h;
    Client foreign(h.port);
    foreign.send("GET /api/events HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
    std::string raw;
    ASSERT_TRUE(foreign.read_some(raw));
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 403")) << raw;
    EXPECT_EQ(h.hub->clients.load(), 0u);

    Client dev(h.port);
    dev.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) +
             "\r\nOrigin: http://localhost:1420\r\n\r\n");
    raw.clear();
    while (raw.find("\r\n\r\n") == std::string::npos && dev.read_some(raw)) {}
    std::size_t at = 0;
    EXPECT_EQ(parse_head(raw, at).get("access-control-allow-origin"), "http://localhost:1420");
}

TEST(ObsServer, CountsClientsWhileTheirStreamsAreOpen) {
    ServerHarness h;
    EXPECT_EQ(h.hub->clients.load(), 0u);
    auto first = std::make_unique<EventClient>(h.port);
    auto second = std::make_unique<EventClient>(h.port);
    EXPECT_TRUE(h.wait_clients(2));
    auto info = h.commands.call(vz::obs::obs_info, "obs_info", Json::object());
    EXPECT_EQ(Json::parse(info.payload)["clients"], 2);

    // Both see the same messages in the same order.
    for (int i = 0; i < 5; ++i) h.hub->broadcast(vz::obs::kEventInput, std::to_string(i));
    std::string expected = "event: project\ndata: 1\n\n";
    for (int i = 0; i < 5; ++i) expected += "event: input\ndata: " + std::to_string(i) + "\n\n";
    EXPECT_EQ(first->take(expected.size()), expected);
    EXPECT_EQ(second->take(expected.size()), expected);

    // The count falls when the peer goes, with nothing published to notice it by.
    first.reset();
    EXPECT_TRUE(h.wait_clients(1));
    second.reset();
    EXPECT_TRUE(h.wait_clients(0));
}

TEST(ObsServer, SlowPageSkipsWhatItMissedAndCarriesOn) {
    ServerHarness h;
    EventClient slow(h.port, /*rcvbuf=*/4096);
    ASSERT_EQ(slow.take(24), "event: project\ndata: 1\n\n");
    ASSERT_TRUE(h.wait_clients(1));

    // Far more than the socket buffers and the 256 slots hold, while the page reads nothing.
    const int total = 20000;
    const std::string pad(1000, 'x');
    for (int i = 0; i < total; ++i) h.hub->broadcast(vz::obs::kEventInput, std::to_string(i) + pad);
    h.hub->broadcast(vz::obs::kEventInput, "end");

    std::string all = slow.take_until("event: input\ndata: end\n\n");
    ASSERT_TRUE(all.ends_with("event: input\ndata: end\n\n")) << "the stream goes on after the lag";
    int last = -1, received = 0, gaps = 0;
    std::size_t at = 0;
    while ((at = all.find("data: ", at)) != std::string::npos) {
        at += 6;
        if (all.compare(at, 3, "end") == 0) break;
        int n = std::stoi(all.substr(at));
        EXPECT_GT(n, last);
        if (n != last + 1) ++gaps;
        last = n;
        ++received;
    }
    EXPECT_LT(received, total) << "the page fell behind by more than the channel holds";
    EXPECT_GE(gaps, 1);
}

TEST(ObsServer, ASlowPageStillGetsTheNewestStateOfEachEventItMissed) {
    ServerHarness h;
    EventClient slow(h.port, /*rcvbuf=*/4096);
    ASSERT_EQ(slow.take(24), "event: project\ndata: 1\n\n");
    ASSERT_TRUE(h.wait_clients(1));

    // The page reads nothing while more than the socket buffers can hold (at most 4 MiB)
    // goes out, in fewer messages than the channel holds: the stream cannot get past them
    // without its write waiting (a flood of small messages let a stream that skipped
    // along keep up on a busy machine). Then a new project and the pose that ends camera
    // mode, and far more levels than the channel holds after them.
    const std::string fill(64 * 1024, 'f');
    for (int i = 0; i < 200; ++i) h.hub->broadcast(vz::obs::kEventLevels, fill);
    const std::string pad(1000, 'x');
    h.hub->broadcast(vz::obs::kEventCamera, "turned");
    h.hub->broadcast(vz::obs::kEventProject, "2");
    h.hub->broadcast(vz::obs::kEventCamera, "neutral");
    for (int i = 0; i < 5000; ++i) h.hub->broadcast(vz::obs::kEventLevels, "b" + std::to_string(i) + pad);
    h.hub->broadcast(vz::obs::kEventInput, "end");

    const std::string all = slow.take_until("event: input\ndata: end\n\n");
    ASSERT_TRUE(all.ends_with("event: input\ndata: end\n\n"));
    EXPECT_EQ(all.find("data: b0x"), std::string::npos) << "the page did fall behind past the states";
    EXPECT_NE(all.find("event: project\ndata: 2\n\n"), std::string::npos) << "the new project";
    const auto neutral = all.find("event: camera\ndata: neutral\n\n");
    ASSERT_NE(neutral, std::string::npos) << "the pose that ended camera mode";
    const auto turned = all.find("event: camera\ndata: turned\n\n");
    EXPECT_TRUE(turned == std::string::npos || turned < neutral) << "an older pose never comes after the newest";
    EXPECT_NE(all.find("data: b4999"), std::string::npos) << "and the stream carries on";
}

TEST(ObsServer, ASlowPageGetsTheStatesItMissedInTheOrderTheyWerePublished) {
    ServerHarness h;
    EventClient slow(h.port, /*rcvbuf=*/4096);
    ASSERT_EQ(slow.take(24), "event: project\ndata: 1\n\n");
    ASSERT_TRUE(h.wait_clients(1));

    // The page reads nothing while more than the socket buffers can hold (at most 4 MiB)
    // goes out, in fewer messages than the channel holds: the stream cannot get past
    // them without its write waiting. Then a pose and a project change, and more
    // than the channel holds after them: the page misses them all. Catching up, it must
    // apply the pose before it loads the new project, as a page that kept up did.
    const std::string fill(64 * 1024, 'f');
    for (int i = 0; i < 200; ++i) h.hub->broadcast(vz::obs::kEventLevels, fill);
    h.hub->broadcast(vz::obs::kEventCamera, "pose");
    h.hub->broadcast(vz::obs::kEventProject, "2");
    for (int i = 0; i < 300; ++i) h.hub->broadcast(vz::obs::kEventLevels, "b" + std::to_string(i));
    h.hub->broadcast(vz::obs::kEventInput, "end");

    const std::string all = slow.take_until("event: input\ndata: end\n\n");
    ASSERT_TRUE(all.ends_with("event: input\ndata: end\n\n"));
    EXPECT_EQ(all.find("data: b0\n"), std::string::npos) << "the page did fall behind past the states";
    const auto pose = all.find("event: camera\ndata: pose\n\n");
    const auto project = all.find("event: project\ndata: 2\n\n");
    ASSERT_NE(pose, std::string::npos);
    ASSERT_NE(project, std::string::npos);
    EXPECT_LT(pose, project) << "the pose was published before the project change";
}

TEST(ObsServer, NoStreamMissesTheLastEventOfABurst) {
    // Publishing at uneven intervals while streams go from writing to waiting and back:
    // a wake-up lost on the way would leave the final event stuck in the channel.
    ServerHarness h;
    std::vector<std::unique_ptr<EventClient>> pages;
    for (int i = 0; i < 20; ++i) pages.push_back(std::make_unique<EventClient>(h.port));
    ASSERT_TRUE(h.wait_clients(20));
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        const int burst = 1 + static_cast<int>(rng() % 20);
        for (int i = 0; i < burst; ++i) {
            h.hub->broadcast(vz::obs::kEventInput, std::to_string(round) + "." + std::to_string(i));
            if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        }
        const std::string last = "data: " + std::to_string(round) + "." + std::to_string(burst - 1) + "\n\n";
        for (auto& page : pages) ASSERT_TRUE(page->take_until(last, 2000ms).ends_with(last)) << "round " << round;
    }
}

// ---- origins, policies, encodings -------------------------------------------------------

TEST(ObsServer, TheBuildThatUsersRunGivesTheDevelopmentOriginNothing) {
#ifdef VZ_DEV_BUILD
    GTEST_SKIP() << "a development build allows the development origin on purpose";
#else
    PortBlock ports;
    ports.release_from(0);
    obs_test::CommandBench commands;
    vz::fw::Runtime runtime(2);
    const AssetTable assets = sample_assets();
    auto opts = vz::obs::server_options_from_config(runtime, &assets);
    opts.first_port = ports.base;
    opts.last_port = ports.last();
    auto server = vz::obs::run_obs_server(commands.hub, opts);
    ASSERT_TRUE(server);
    commands.hub->put_image("i", "image/png", {1});
    for (const char* target : {"/api/project", "/obs", "/assets/engine-X.js", "/api/img/i", "/api/events"}) {
        SCOPED_TRACE(target);
        Client c(server->port());
        c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nOrigin: http://localhost:1420\r\nConnection: close\r\n\r\n");
        std::string raw;
        while (raw.find("\r\n\r\n") == std::string::npos && c.read_some(raw)) {}
        std::size_t at = 0;
        auto a = parse_head(raw, at);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.get("access-control-allow-origin"), "<absent>");
    }
    server.reset();
#endif
}

TEST(ObsServer, PagePolicyOverHttpDropsOnlyTheCommandScheme) {
    EXPECT_EQ(vz::obs::http_page_csp(kPageCsp), kHttpPageCsp);
    EXPECT_EQ(vz::obs::http_page_csp("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'"),
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'");
}

TEST(ObsServer, BrotliIsAcceptedOnlyWhenAskedForWithAWeight) {
    const std::pair<const char*, bool> cases[] = {
        {"br", true}, {"gzip, deflate, br", true}, {"gzip,br;q=0.5", true}, {"BR", true}, {" br ;q=1", true},
        {"", false}, {"gzip", false}, {"br;q=0", false}, {"br;q=0.000", false}, {"brotli", false},
        {"gzip, br;q=0.0", false}, {"*", false},
    };
    for (const auto& [value, accepted] : cases) EXPECT_EQ(vz::obs::accepts_brotli(value), accepted) << value;
}

TEST(ObsServer, AssetsGoPackedToBrotliClientsAndDecompressedToOthers) {
    ServerHarness h;
    const auto packed = brotli("export const engine = 1;");
    const std::string packed_text(packed.begin(), packed.end());
    struct Case { std::string method, accept; std::string encoding, body, length; };
    const Case cases[] = {
        {"GET", "gzip, deflate, br", "br", packed_text, std::to_string(packed.size())},
        {"GET", "", "<absent>", "export const engine = 1;", "24"},
        {"GET", "br;q=0", "<absent>", "export const engine = 1;", "24"},
        {"GET", "", "<absent>", "export const engine = 1;", "24"},  // the kept copy, asked again
        {"HEAD", "br", "br", "", std::to_string(packed.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " accept " + c.accept);
        auto a = request(h.port, c.method, "/assets/engine-X.js", {{"Accept-Encoding", c.accept}});
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.get("content-encoding"), c.encoding);
        EXPECT_EQ(a.get("vary"), "Accept-Encoding");
        EXPECT_EQ(a.get("content-type"), "text/javascript");
        EXPECT_EQ(a.get("content-length"), c.length);
        EXPECT_EQ(a.body, c.body);
    }
}

// ---- deadlines and the connection cap --------------------------------------------------

namespace {

// True once the server has closed the connection (end of stream or reset).
bool closed_by_server(int fd, std::chrono::milliseconds ceiling) {
    const auto until = std::chrono::steady_clock::now() + ceiling;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;  // anything sent before (a response) is skipped
    }
}

}  // namespace

TEST(ObsServer, IdleAndHalfSentRequestsAreClosedAtTheReadDeadline) {
    ServerHarness h({.read_timeout = 300ms});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
    std::vector<std::unique_ptr<Client>> idle, half, kept;
    for (int i = 0; i < 25; ++i) {
        idle.push_back(std::make_unique<Client>(h.port));
        half.push_back(std::make_unique<Client>(h.port));
        half.back()->send("GET /api/project HTTP/1.1\r\n" + host);  // never finished
        kept.push_back(std::make_unique<Client>(h.port));
        kept.back()->send("GET /api/project HTTP/1.1\r\n" + host + "\r\n");  // answered, then kept alive
    }
    for (auto* group : {&idle, &half, &kept}) {
        for (std::size_t i = 0; i < group->size(); ++i) {
            EXPECT_TRUE(closed_by_server((*group)[i]->fd(), 20s)) << "connection " << i << " still open after 20 s";
        }
    }
}

TEST(ObsServer, APageThatStopsReadingIsDroppedAtTheWriteDeadline) {
    ServerHarness h({.write_timeout = 300ms});
    EventClient stuck(h.port, /*rcvbuf=*/4096);
    ASSERT_EQ(stuck.take(24), "event: project\ndata: 1\n\n");
    EventClient reading(h.port);
    ASSERT_EQ(reading.take(24), "event: project\ndata: 1\n\n");
    ASSERT_TRUE(h.wait_clients(2));
    // Far more than the socket buffers hold, while one page reads nothing at all.
    const std::string pad(64 * 1024, 'x');
    for (int i = 0; i < 400 && h.hub->clients.load() == 2; ++i) {
        h.hub->broadcast(vz::obs::kEventInput, pad);
        reading.take(pad.size() + 22, 100ms);
        reading.body.clear();
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (h.hub->clients.load() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.hub->clients.load(), 1u) << "the page that stopped reading should have been dropped";
    // The page that reads carries on.
    h.hub->broadcast(vz::obs::kEventInput, "after");
    EXPECT_TRUE(reading.take_until("data: after\n\n").ends_with("data: after\n\n"));
}

TEST(ObsServer, AtTheCapTheOldestIdleConnectionsMakeRoom) {
    ServerHarness h({.max_connections = 20});
    std::vector<std::unique_ptr<EventClient>> pages;
    for (int i = 0; i < 5; ++i) pages.push_back(std::make_unique<EventClient>(h.port));
    ASSERT_TRUE(h.wait_clients(5));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Client>(h.port));
    // A real request is answered though the cap was passed three times over.
    EXPECT_EQ(request(h.port, "GET", "/api/project").status, 200);
    // The first idle connections went; the event streams all stay.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(closed_by_server(idle[i]->fd(), 20s)) << "idle connection " << i;
    EXPECT_EQ(h.hub->clients.load(), 5u);
    h.hub->broadcast(vz::obs::kEventInput, "still");
    for (auto& p : pages) EXPECT_TRUE(p->take_until("data: still\n\n").ends_with("data: still\n\n"));
}

namespace {

// Raises this process's soft descriptor limit (towards 4,096) for a test that opens
// thousands of connections; restores it afterwards.
struct MoreDescriptors {
    rlimit before{};
    bool ok = false;
    explicit MoreDescriptors(rlim_t need) {
        if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return;
        if (before.rlim_max != RLIM_INFINITY && before.rlim_max < need) return;
        rlimit raised = before;
        raised.rlim_cur = before.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(before.rlim_max, 4096);
        raised.rlim_cur = std::max(raised.rlim_cur, before.rlim_cur);
        ok = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~MoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &before); }
};

// The server in a process of its own under a hard descriptor limit, with the product's
// deadlines; `max_connections` 0 takes the product's cap from the limit.
class ServerProcess {
public:
    ServerProcess(rlim_t hard_limit, std::size_t max_connections) {
        ports_.release_from(0);
        int to_parent[2], to_child[2];
        if (::pipe2(to_parent, O_CLOEXEC) != 0 || ::pipe2(to_child, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ < 0) return;
        if (child_ == 0) {
            ::close(to_parent[0]);
            ::close(to_child[1]);
            rlimit hard{hard_limit, hard_limit};
            if (::setrlimit(RLIMIT_NOFILE, &hard) != 0) ::_exit(2);
            auto hub = std::make_shared<ObsHub>();
            const AssetTable assets = sample_assets();
            vz::fw::Runtime runtime(4);
            vz::obs::ServerOptions opts;
            opts.first_port = ports_.base;
            opts.last_port = ports_.last();
            opts.assets = &assets;
            opts.page_csp = kPageCsp;
            opts.max_connections = max_connections;
            opts.io = &runtime.io();
            auto server = vz::obs::run_obs_server(hub, opts);
            std::uint16_t port = server ? server->port() : 0;
            if (::write(to_parent[1], &port, sizeof port) != sizeof port) ::_exit(3);
            char byte;
            while (::read(to_child[0], &byte, 1) > 0) {}  // until the test is done
            ::_exit(0);
        }
        ::close(to_parent[1]);
        ::close(to_child[0]);
        to_child_ = to_child[1];
        if (::read(to_parent[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = 0;
        ::close(to_parent[0]);
    }
    // The child's exit status once it was told to end.
    int stop() {
        if (child_ <= 0) return -1;
        ::close(to_child_);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = 0;
        return status;
    }
    ~ServerProcess() { stop(); }

    std::uint16_t port = 0;

private:
    PortBlock ports_;
    pid_t child_ = 0;
    int to_child_ = -1;
};

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

// A hard limit of 1,024 descriptors is a common desktop limit; the test holds 1,500 idle
// connections to the server and asks for the project. The cap acts before the
// descriptors run out.
TEST(ObsServer, AnswersARealRequestAtAHardLimitOf1024Descriptors) {
    MoreDescriptors mine(2000);
    if (!mine.ok) GTEST_SKIP() << "the test needs 2,000 descriptors";
    ServerProcess server(1024, 0);  // the product's cap
    ASSERT_NE(server.port, 0);

    std::vector<int> idle;
    for (int i = 0; i < 1500; ++i) {
        int fd = vz::test::connect_loopback(server.port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    const auto asked = std::chrono::steady_clock::now();
    auto a = request(server.port, "GET", "/api/project");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "null");
    std::printf("[ figure ] a real request beside 1,500 idle connections: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    for (int fd : idle) ::close(fd);
    const int status = server.stop();
    EXPECT_TRUE(exited_cleanly(status)) << "server process status " << status;
}

// With a cap above what the descriptors allow, accept runs out of descriptors first:
// the idle connections must make room then, or nothing new is ever answered.
TEST(ObsServer, OutOfDescriptorsBeforeTheCapIdleConnectionsMakeRoom) {
    MoreDescriptors mine(2000);
    if (!mine.ok) GTEST_SKIP() << "the test needs 2,000 descriptors";
    ServerProcess server(256, /*max_connections=*/100000);
    ASSERT_NE(server.port, 0);

    // More than the server can hold, fewer than it holds plus its accept queue (128),
    // so that every connection is made.
    std::vector<int> idle;
    for (int i = 0; i < 320; ++i) {
        int fd = vz::test::connect_loopback(server.port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    auto a = request(server.port, "GET", "/api/project");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "null");
    // The first idle connections were closed to make room.
    EXPECT_TRUE(closed_by_server(idle[0], 20s));

    for (int fd : idle) ::close(fd);
    const int status = server.stop();
    EXPECT_TRUE(exited_cleanly(status)) << "server process status " << status;
}

// Pages left open (or a program opening streams on purpose) must not take every
// connection: the broadcast page and its project still load beside 1,000 streams at a
// hard limit of 1,024.
TEST(ObsServer, StreamsLeaveRoomForThePageAtAHardLimitOf1024Descriptors) {
    MoreDescriptors mine(2000);
    if (!mine.ok) GTEST_SKIP() << "the test needs 2,000 descriptors";
    ServerProcess server(1024, 0);  // the product's cap
    ASSERT_NE(server.port, 0);

    const std::string ask = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n\r\n";
    std::vector<int> streams;
    for (int i = 0; i < 1000; ++i) {
        int fd = vz::test::connect_loopback(server.port);
        ASSERT_GE(fd, 0) << "stream " << i;
        ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        streams.push_back(fd);
    }
    // Every stream has been taken or turned away before the page comes: a stream begins
    // with its "project" event, one turned away says when to come back.
    int streaming = 0, refused = 0;
    for (int fd : streams) {
        std::string head;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (head.find("event: project") == std::string::npos && head.find("retry: ") == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[4096];
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        if (head.find("event: project") != std::string::npos) ++streaming;
        else ++refused;
    }
    EXPECT_GT(streaming, 100);
    std::printf("[ figure ] of 1,000 event streams at a limit of 1,024: %d streaming, %d refused\n", streaming, refused);

    auto obs = request(server.port, "GET", "/obs");
    EXPECT_EQ(obs.status, 200);
    EXPECT_EQ(obs.body, "<html>obs</html>");
    auto project = request(server.port, "GET", "/api/project");
    EXPECT_EQ(project.status, 200);
    EXPECT_EQ(project.body, "null");

    for (int fd : streams) ::close(fd);
    const int status = server.stop();
    EXPECT_TRUE(exited_cleanly(status)) << "server process status " << status;
}

TEST(ObsServer, ConnectionCapLeavesRoomForTheRestOfTheProgram) {
    EXPECT_EQ(vz::obs::connection_cap_for(1024), 768u);
    EXPECT_EQ(vz::obs::connection_cap_for(4096), 3840u);
    EXPECT_EQ(vz::obs::connection_cap_for(64), 48u);
    EXPECT_GE(vz::obs::connection_cap_for(0), 16u);
    // Streams never take the last quarter of the connections.
    EXPECT_EQ(vz::obs::event_stream_cap_for(768), 576u);
    EXPECT_EQ(vz::obs::event_stream_cap_for(3840), 2880u);
    EXPECT_EQ(vz::obs::event_stream_cap_for(16), 12u);
    EXPECT_EQ(vz::obs::event_stream_cap_for(3), 2u);
}

TEST(ObsServer, StreamsBeyondTheirShareAreTurnedAwayUntilOneCloses) {
    ServerHarness h({.max_connections = 20, .max_event_streams = 2});
    auto first = std::make_unique<EventClient>(h.port);
    EventClient second(h.port);
    ASSERT_TRUE(h.wait_clients(2));
    // A stream that ends at once and asks the page to come back later (an error status
    // would stop its EventSource from reconnecting).
    auto turned_away = request(h.port, "GET", "/api/events");
    EXPECT_EQ(turned_away.status, 200);
    EXPECT_EQ(turned_away.get("content-type"), "text/event-stream");
    EXPECT_EQ(turned_away.get("cache-control"), "no-store");
    EXPECT_EQ(turned_away.body, "retry: 5000\n\n");
    Client late(h.port);
    late.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n\r\n");
    EXPECT_TRUE(closed_by_server(late.fd(), 20s)) << "the connection of a stream turned away is closed";
    EXPECT_EQ(h.hub->clients.load(), 2u);
    EXPECT_EQ(request(h.port, "GET", "/api/project").status, 200);
    // A page that goes makes room for the next.
    first.reset();
    ASSERT_TRUE(h.wait_clients(1));
    EventClient third(h.port);
    EXPECT_EQ(third.head.status, 200);
    EXPECT_TRUE(h.wait_clients(2));
}

// ---- the run time ---------------------------------------------------------------------

TEST(ObsServer, BlockingTasksNeverHoldTheServer) {
    ServerHarness h;
    // More waiting tasks (dialogs left open, an update download, a capture start) than the
    // server has threads.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    for (int i = 0; i < 8; ++i) {
        h.runtime->spawn([released, &waiting] {
            ++waiting;
            released.wait();
        });
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (waiting.load() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(waiting.load(), 8) << "every task got a thread while the others wait";
    EXPECT_EQ(request(h.port, "GET", "/api/project").status, 200);
    std::promise<void> ran;
    h.runtime->spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready) << "a ninth task waited for the others";
    release.set_value();
}
