// A tiny HTTP server on 127.0.0.1 for updater tests. Each route answers with raw
// bytes, so a test can send a short body, a wrong status or nothing at all.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace vz::test {

// Bound to port 0 so the system picks a free port. One thread accepts, and each connection gets
// its own worker thread, which looks the path up in routes_ and writes that route's answer.
class LocalHttp {
public:
    struct Answer {
        std::string raw;    // written as is, then the connection closes
        bool hang = false;  // say nothing until the server stops
    };
    using Handler = std::function<Answer(const std::string& target)>;

    // A complete response whose Content-Length matches the body.
    static Answer ok(const std::string& body, const std::string& type = "application/octet-stream") {
        return {"HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body};
    }
    static Answer status(int code, const std::string& reason) {
        return {"HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    }
    // Announces `claimed` bytes and sends fewer.
    static Answer truncated(const std::string& body, std::size_t claimed) {
        return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(claimed) + "\r\nConnection: close\r\n\r\n" + body};
    }
    // No length announced: the body ends when the connection closes.
    static Answer unsized(const std::string& body) {
        return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body};
    }

    // The port is read before the serving thread starts, so url() works as soon as the constructor
    // returns; acceptor_ is declared after io_, so io_ exists when the acceptor is built.
    LocalHttp() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    // Sets stop_, then connects a throwaway socket so the blocking accept returns and serve sees
    // the flag. The serving thread is joined before the workers because it may still add to
    // workers_ until it exits; hanging workers poll stop_ every 5 ms, so they end too.
    ~LocalHttp() {
        stop_ = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
        thread_.join();
        for (auto& t : workers_) t.join();
    }

    // Routes may change while serving; the mutex keeps this apart from the lookup in answer.
    void route(const std::string& path, Handler h) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(h);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Every request head received, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            // An accept error ends serving as well as a stop.
            if (ec || stop_) break;
            workers_.emplace_back([this, s = std::move(socket)]() mutable { answer(std::move(s)); });
        }
    }
    void answer(boost::asio::ip::tcp::socket socket) {
        std::string head;
        boost::system::error_code ec;
        // Only the request head is read; a body is never consumed, and any bytes sent along with
        // the head stay in `head`.
        boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
        if (ec) return;
        // The target lies between the first two spaces of the request line: "GET /a?b=1 HTTP/1.1"
        // gives target "/a?b=1" and path "/a"; routes match on the path, and the handler gets the
        // full target.
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string path = target.substr(0, target.find('?'));
        Handler h;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
            // The handler is copied under the lock and called after it is released, so a slow
            // handler does not block route() or requests().
            if (auto it = routes_.find(path); it != routes_.end()) h = it->second;
        }
        Answer a = h ? h(target) : status(404, "Not Found");
        // Keeps the connection open without writing until the destructor sets stop_.
        if (a.hang) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        boost::asio::write(socket, boost::asio::buffer(a.raw), ec);
        // Closing both directions lets the client see the end of the response, which is how an
        // unsized body ends.
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<std::string> requests_;
};

}  // namespace vz::test
