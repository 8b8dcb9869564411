// The local HTTP/1.1 server of the broadcast output (Boost.Beast over Asio): the broadcast
// page and its scripts from the embedded assets, the pushed project and images, and a
// server-sent event stream of the hub's live messages. Loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "framework/assets.h"
#include "framework/runtime.h"
#include "obs_server/hub.h"

namespace vz::obs {

struct ServerOptions {
    // Ports tried in ascending order; the first that binds is used.
    std::uint16_t first_port = 7654;
    std::uint16_t last_port = 7663;
    // Where the port of the last run is kept (port_memory.h): the port it names is tried
    // before the range, and the port taken is written there. Empty: nothing is kept.
    std::filesystem::path port_file;
    // Silence on an event stream after which a comment line keeps proxies and pages awake.
    std::chrono::milliseconds keep_alive{15000};
    // A request must have arrived whole this long after the connection began to wait for
    // it (an idle keep-alive connection or a half-sent request is closed then).
    std::chrono::milliseconds read_timeout{30000};
    // A response, or one write of an event stream, must have been taken by the peer
    // within this; a page that stops reading is dropped.
    std::chrono::milliseconds write_timeout{30000};
    // Open connections, event streams included. 0: from the descriptor limit at start.
    // At the cap the connection that has waited longest for a request is closed.
    std::size_t max_connections = 0;
    // Open event streams, at most; 0: from the connection cap (event_stream_cap_for). The
    // connections streams cannot take stay for the page, its scripts, project and images.
    std::size_t max_event_streams = 0;
    // Decompressed assets are kept after their first request. Off, every request
    // decompresses again (the benchmark's baseline).
    bool cache_assets = true;
    const fw::AssetTable* assets = nullptr;  // null: no embedded pages
    std::string page_csp;                    // handed to the asset lookup
    std::string dev_url;                     // empty: no development server
    boost::asio::io_context* io = nullptr;   // where the listener and connections run
};

// The configuration's values (development URL, page policy) for a server on `rt`.
ServerOptions server_options_from_config(fw::Runtime& rt, const fw::AssetTable* assets);

class ObsServer {
public:
    virtual ~ObsServer() = default;
    virtual std::uint16_t port() const = 0;
};

// Binds the remembered port (options.port_file), or else the first free port of the
// range, on 127.0.0.1, records it in the hub and in the port file, and starts accepting
// on options.io; returns at once. With no free port it writes the one line on
// standard error and returns null: the rest of the program keeps working without it.
std::shared_ptr<ObsServer> run_obs_server(std::shared_ptr<ObsHub> hub, ServerOptions options);

// run_obs_server as a detached task of the run time: start-up never waits for the port.
// Raises the soft descriptor limit first (raise_descriptor_limit).
void spawn_obs_server(fw::Runtime& rt, std::shared_ptr<ObsHub> hub, ServerOptions options);

// Raises the soft limit on open descriptors towards the hard one (at most `ceiling`);
// returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit(std::size_t ceiling = 4096);

// The connection cap for a soft descriptor limit: room is left for the rest of the program.
std::size_t connection_cap_for(std::size_t descriptor_limit);
// The most event streams for a connection cap: a quarter of the connections (at least
// one) stay for ordinary requests, so pages left open cannot lock the page out.
std::size_t event_stream_cap_for(std::size_t connection_cap);

// The pages' policy as sent over HTTP: the sources that exist only inside the app's
// own web views (the command scheme) go; 'self' is the server's origin.
std::string http_page_csp(std::string_view page_csp);

// Whether an Accept-Encoding value accepts Brotli ("br" with a non-zero weight).
bool accepts_brotli(std::string_view accept_encoding);

// "scheme://host[:port]" of a URL, or empty when it has none.
std::string origin_of(std::string_view url);
// Percent-decodes once; nullopt when the result is not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view in);

}  // namespace vz::obs
