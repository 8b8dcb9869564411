// The broadcast server's request handling, end to end: the input is sent as it is over
// a loopback connection to a running server (the request parser, the Host check, the
// routes, the page files, the images and the event stream), then the sending side is
// closed and the whole answer read until the server closes. "PORT" in the input stands
// for the server's port, so seeds can pass the Host check.
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "framework/assets.h"
#include "fuzz_support.h"
#include "obs_server/hub.h"
#include "obs_server/server.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::vector<std::uint8_t> packed(std::string_view text) { return vz::fw::brotli_compress(text, 1); }

// One server for the whole run, driven by the fuzzing thread itself: no thread hops per
// input, and a hang shows as libFuzzer's timeout.
struct Harness {
    net::io_context io{1};
    std::shared_ptr<vz::obs::ObsHub> hub = std::make_shared<vz::obs::ObsHub>();
    vz::fw::AssetTable assets = vz::fw::AssetTable::from_files({
        {"/index.html", packed("<html>main</html>")},
        {"/obs.html", packed("<html>obs</html>")},
        {"/assets/engine-X.js", packed("export const engine = 1;")},
        {"/assets/caf\xC3\xA9.css", packed("body{}")},
    });
    std::shared_ptr<vz::obs::ObsServer> server;
    std::string port;

    Harness() {
        hub->set_project(R"({"name":"fuzz","layers":[]})");
        hub->put_image("a", "image/png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
        hub->put_image("b c", "image/svg+xml", {'<', 's', 'v', 'g', '/', '>'});
        hub->put_image("\xC3\xA9", "image/x;text/html", {'x'});
        std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> pick(20000, 60000);
        for (int attempt = 0; attempt < 20 && !server; ++attempt) {
            vz::obs::ServerOptions o;
            o.first_port = static_cast<std::uint16_t>(pick(rng));
            o.last_port = static_cast<std::uint16_t>(o.first_port + 50);
            o.assets = &assets;
            o.page_csp = "default-src 'self'";
            o.dev_url = "http://localhost:1420/";
            o.io = &io;
            server = vz::obs::run_obs_server(hub, o);
        }
        FUZZ_CHECK(server);
        port = std::to_string(server->port());
    }
};

Harness& harness() {
    static Harness* h = new Harness;  // lives to the end of the process
    return *h;
}

// One exchange: the whole input out, then everything the server answers until it closes.
class Exchange {
public:
    Exchange(net::io_context& io, std::string request) : socket_(io), request_(std::move(request)) {}

    void start(std::uint16_t port) {
        socket_.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), [this](auto ec) {
            if (ec) {
                read_done_ = write_done_ = true;
                return;
            }
            read();
            net::async_write(socket_, net::buffer(request_), [this](auto, std::size_t) {
                boost::system::error_code ignored;
                socket_.shutdown(tcp::socket::shutdown_send, ignored);
                write_done_ = true;
            });
        });
    }

    // Both handlers have run: nothing refers to this exchange any more.
    bool done() const { return read_done_ && write_done_; }
    const std::string& answer() const { return answer_; }

private:
    void read() {
        socket_.async_read_some(net::buffer(chunk_), [this](auto ec, std::size_t n) {
            if (answer_.size() < (1u << 20)) answer_.append(chunk_.data(), n);
            if (ec) {
                read_done_ = true;
                return;
            }
            read();
        });
    }

    tcp::socket socket_;
    std::string request_;
    std::array<char, 4096> chunk_{};
    std::string answer_;
    bool read_done_ = false;
    bool write_done_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    std::string request(vz::fuzz::text_of(data, size));
    for (auto at = request.find("PORT"); at != std::string::npos; at = request.find("PORT", at + h.port.size()))
        request.replace(at, 4, h.port);

    Exchange x(h.io, std::move(request));
    x.start(h.server->port());
    while (!x.done()) h.io.run_one();
    // Whatever the server still has to do for this connection, before the next one.
    h.io.poll();

    // Either nothing (the request was refused unread) or HTTP answers.
    const std::string& answer = x.answer();
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/"));
    return 0;
}
