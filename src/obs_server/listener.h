// The listening socket of the broadcast server and its accept loop, which holds the
// connection cap (see connections.h). Internal to the server.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "obs_server/server.h"
#include "obs_server/server_context.h"

namespace vz::obs::detail {

// A non-blocking, close-on-exec socket bound to 127.0.0.1:port and listening; -1 when
// the port cannot be bound.
int open_listener(std::uint16_t port);

class Listener : public ObsServer, public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<const ServerContext> ctx, tcp::acceptor acceptor)
        : ctx_(std::move(ctx)), acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()) {}

    std::uint16_t port() const override { return ctx_->port; }

    void start() { wait(); }

private:
    void wait();
    void on_ready(beast::error_code ec);

    std::shared_ptr<const ServerContext> ctx_;
    tcp::acceptor acceptor_;
    net::steady_timer pause_;
};

}  // namespace vz::obs::detail
