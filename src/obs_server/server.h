// The local HTTP/1.1 server of the broadcast output (Boost.Beast over Asio): the broadcast
// page and its scripts from the embedded assets, the pushed project and images, and a
// server-sent event stream of the hub's live messages. Loopback only.
#pragma once

#include <chrono>
#include <cstdint>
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
    // Silence on an event stream after which a comment line keeps proxies and pages awake.
    std::chrono::milliseconds keep_alive{15000};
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

// Binds the first free port of the range on 127.0.0.1, records it in the hub and starts
// accepting on options.io; returns at once. With no free port it writes the one line on
// standard error and returns null: the rest of the program keeps working without it.
std::shared_ptr<ObsServer> run_obs_server(std::shared_ptr<ObsHub> hub, ServerOptions options);

// run_obs_server as a detached task of the run time: start-up never waits for the port.
void spawn_obs_server(fw::Runtime& rt, std::shared_ptr<ObsHub> hub, ServerOptions options);

// "scheme://host[:port]" of a URL, or empty when it has none.
std::string origin_of(std::string_view url);
// Percent-decodes once; nullopt when the result is not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view in);

}  // namespace vz::obs
