// What every part of the broadcast server shares: the options it was started with, the
// hub, the connection count, the stream waker and the asset cache, plus the few header
// checks the listener, the sessions and the streams all use. Internal to the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "obs_server/asset_cache.h"
#include "obs_server/hub.h"
#include "obs_server/server.h"

namespace vz::obs::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

class Connections;
class StreamWaker;

struct ServerContext {
    std::shared_ptr<ObsHub> hub;
    std::shared_ptr<StreamWaker> waker;
    std::shared_ptr<Connections> connections;
    ServerOptions options;
    std::uint16_t port = 0;
    std::string dev_origin;
    std::string page_csp;   // as sent over HTTP
    std::string host_ip;    // "127.0.0.1:<port>"
    std::string host_name;  // "localhost:<port>"
    mutable AssetCache assets;
};

inline bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace vz::obs::detail
