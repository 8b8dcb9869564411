#include "obs_server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include <unistd.h>

#include "config/app_config.h"
#include "framework/utf8.h"
#include "obs_server/connections.h"
#include "obs_server/event_stream.h"
#include "obs_server/listener.h"
#include "obs_server/port_memory.h"
#include "obs_server/server_context.h"

// The public face of the broadcast server. Its parts, each in its own file:
// listener.cpp (the accepting socket), connections.cpp (the connection cap),
// http_session.cpp (one connection: routes and answers), event_stream.cpp (the event
// streams and their waker) and asset_cache.cpp (the decompressed assets).

namespace vz::obs {

using namespace detail;

namespace {

#ifdef VZ_DEV_BUILD
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

std::string port_text(std::uint16_t port) {
    std::array<char, 8> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), port);
    return std::string(buf.data(), end);
}

}  // namespace

std::string origin_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return {};
    auto end = url.find_first_of("/?#", scheme + 3);
    auto origin = url.substr(0, end);
    if (origin.size() == scheme + 3) return {};
    return lower_ascii(origin);
}

std::size_t raise_descriptor_limit(std::size_t ceiling) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    rlim_t want = lim.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(ceiling) : std::min<rlim_t>(lim.rlim_max, ceiling);
    if (want > lim.rlim_cur) {
        rlimit raised = lim;
        raised.rlim_cur = want;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t connection_cap_for(std::size_t descriptor_limit) {
    // A quarter of the descriptors, at most 256, stay for the windows, web processes and files.
    const std::size_t reserve = std::min<std::size_t>(256, descriptor_limit / 4);
    return std::max<std::size_t>(16, descriptor_limit - reserve);
}

std::size_t event_stream_cap_for(std::size_t connection_cap) {
    if (connection_cap < 2) return connection_cap;
    return connection_cap - std::max<std::size_t>(1, connection_cap / 4);
}

std::string http_page_csp(std::string_view page_csp) {
    std::string out;
    std::size_t start = 0;
    while (start <= page_csp.size()) {
        std::size_t end = page_csp.find(' ', start);
        if (end == std::string_view::npos) end = page_csp.size();
        std::string_view token = page_csp.substr(start, end - start);
        // "ipc:" names the app's command scheme, which a page over HTTP cannot reach;
        // a directive's last source ends in ";".
        if (token == "ipc:;") {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += ';';
        } else if (!token.empty() && token != "ipc:") {
            if (!out.empty() && out.back() != ' ') out += ' ';
            out += token;
        }
        start = end + 1;
    }
    return out;
}

bool accepts_brotli(std::string_view accept_encoding) {
    std::size_t start = 0;
    while (start < accept_encoding.size()) {
        std::size_t end = accept_encoding.find(',', start);
        if (end == std::string_view::npos) end = accept_encoding.size();
        std::string item = lower_ascii(accept_encoding.substr(start, end - start));
        start = end + 1;
        std::erase_if(item, [](char c) { return c == ' ' || c == '\t'; });
        auto semi = item.find(';');
        if (item.substr(0, semi) != "br") continue;
        if (semi == std::string::npos) return true;
        // "q=0", "q=0.0", "q=0.000": refused; any other weight accepts.
        std::string_view params = std::string_view(item).substr(semi + 1);
        if (params.starts_with("q=")) {
            std::string_view q = params.substr(2, params.find(';', 2) == std::string_view::npos ? std::string_view::npos
                                                                                                 : params.find(';', 2) - 2);
            bool zero = !q.empty() && q.front() == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos;
            return !zero;
        }
        return true;
    }
    return false;
}

std::optional<std::string> percent_decode_utf8(std::string_view in) {
    std::string out = fw::percent_decode(in);
    if (!fw::is_valid_utf8(out)) return std::nullopt;
    return out;
}

ServerOptions server_options_from_config(fw::Runtime& rt, const fw::AssetTable* assets) {
    ServerOptions o;
    o.assets = assets;
    o.page_csp = app_config().csp;
    // Another page's origin may read the answers only while the pages are developed:
    // any program can serve that port, so a build that users run allows none.
    o.dev_url = kDevBuild ? app_config().dev_url : std::string();
    o.io = &rt.io();
    return o;
}

std::shared_ptr<ObsServer> run_obs_server(std::shared_ptr<ObsHub> hub, ServerOptions options) {
    if (!hub || !options.io) throw std::invalid_argument("run_obs_server needs a hub and an io_context");
    int fd = -1;
    std::uint16_t port = 0;
    // The page a broadcasting program holds points at the last run's port: that one
    // first. Held by another program, it is passed over like any taken port.
    const auto remembered = read_remembered_port(options.port_file, options.first_port, options.last_port);
    for (std::uint16_t p : port_order(remembered, options.first_port, options.last_port)) {
        fd = open_listener(p);
        if (fd >= 0) {
            port = p;
            break;
        }
    }
    tcp::acceptor acceptor(*options.io);
    if (fd >= 0) {
        beast::error_code ec;
        acceptor.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        std::fputs("Vozimbra: nenhuma porta livre para a saída do OBS\n", stderr);
        hub->set_no_free_port(options.first_port, options.last_port);
        return nullptr;
    }
    hub->set_port(port);

    auto ctx = std::make_shared<ServerContext>();
    std::size_t cap = options.max_connections;
    if (cap == 0) {
        rlimit lim{};
        cap = connection_cap_for(::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<std::size_t>(lim.rlim_cur) : 1024);
    }
    const std::size_t stream_cap = options.max_event_streams ? options.max_event_streams : event_stream_cap_for(cap);
    ctx->connections = std::make_shared<Connections>(cap, stream_cap);
    ctx->page_csp = http_page_csp(options.page_csp);
    ctx->hub = std::move(hub);
    ctx->waker = std::make_shared<StreamWaker>(ctx->hub, *options.io);
    ctx->waker->listen();
    ctx->port = port;
    ctx->dev_origin = origin_of(options.dev_url);
    ctx->host_ip = "127.0.0.1:" + port_text(port);
    ctx->host_name = "localhost:" + port_text(port);
    const std::filesystem::path port_file = options.port_file;
    ctx->options = std::move(options);

    auto listener = std::make_shared<Listener>(std::move(ctx), std::move(acceptor));
    listener->start();
    // Written once the server accepts: a slow disk must not hold the first connections.
    if (!port_file.empty() && remembered != port) {
        std::string err;
        if (!remember_port(port_file, port, &err))
            std::fprintf(stderr, "Vozimbra: não deu para guardar a porta do OBS: %s\n", err.c_str());
    }
    return listener;
}

void spawn_obs_server(fw::Runtime& rt, std::shared_ptr<ObsHub> hub, ServerOptions options) {
    // Room for the connections before the cap is taken from the limit.
    raise_descriptor_limit();
    options.io = &rt.io();
    rt.spawn([hub = std::move(hub), options = std::move(options)]() mutable {
        run_obs_server(std::move(hub), std::move(options));  // the listener keeps itself alive
    });
}

}  // namespace vz::obs
