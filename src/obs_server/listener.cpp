#include "obs_server/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/strand.hpp>

#include "obs_server/connections.h"
#include "obs_server/http_session.h"

namespace vz::obs::detail {

int open_listener(std::uint16_t port) {
    // Not inherited by child processes, and non-blocking. Address reuse lets a restarted
    // app bind the port its previous run's connections still hold in TIME-WAIT, so the
    // broadcast page reconnects to the address it knows; on Linux it never lets a second
    // listener share a port, so a port another program serves is still seen as taken.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int reuse = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Listener::wait() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
        self->on_ready(ec);
    });
}

void Listener::on_ready(beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
        std::fprintf(stderr, "Vozimbra: o servidor do OBS parou: %s\n", ec.message().c_str());
        return;
    }
    for (;;) {
        int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            Connections& conns = *ctx_->connections;
            Connections::Slot slot(ctx_->connections);
            // At the cap the connection that has waited longest for a request makes
            // room; with none waiting (all answering or streaming) the newcomer goes.
            if (conns.open() > conns.cap() && !conns.shed_oldest()) {
                ::close(fd);
                continue;
            }
            tcp::socket socket(net::make_strand(*ctx_->options.io));
            beast::error_code aec;
            socket.assign(tcp::v4(), fd, aec);
            if (aec) {
                ::close(fd);
                continue;
            }
            std::make_shared<HttpSession>(ctx_, std::move(socket), std::move(slot))->start();
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // A connection that died in the queue is skipped at once.
        if (err == EINTR || err == ECONNABORTED || err == ECONNREFUSED || err == ECONNRESET) continue;
        // Out of descriptors with idle connections open: they make room, and accepting
        // goes on as soon as they are closed.
        auto pause = std::chrono::milliseconds(1000);
        if ((err == EMFILE || err == ENFILE) && ctx_->connections->shed_oldest()) {
            for (int i = 0; i < 15 && ctx_->connections->shed_oldest(); ++i) {}
            pause = std::chrono::milliseconds(10);
        }
        // Anything else (memory): give the system a second.
        pause_.expires_after(pause);
        pause_.async_wait([self = shared_from_this()](beast::error_code pec) {
            if (!pec) self->wait();
        });
        return;
    }
    wait();
}

}  // namespace vz::obs::detail
