// One HTTP connection of the broadcast server: it reads requests one after another,
// routes each to its answer, and hands the connection over to an event stream when the
// request asks for one. Internal to the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "obs_server/connections.h"
#include "obs_server/server_context.h"
#include "obs_server/shared_bytes_body.h"

namespace vz::obs::detail {

using Request = http::request<http::string_body>;
// Short answers made for the request (texts, the project).
using Response = http::response<http::vector_body<std::uint8_t>>;
// Answers with bytes the server already holds (assets, stored images): the body shares
// them, so any number of answers on their way cost no copy.
using SharedResponse = http::response<SharedBytesBody>;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<const ServerContext> ctx, tcp::socket socket, Connections::Slot slot)
        : ctx_(std::move(ctx)), slot_(std::move(slot)), stream_(std::move(socket)) {}
    ~HttpSession() { ctx_->connections->mark_busy(idle_); }

    void start();

    // From the registry, when the cap is reached and this connection has waited longest.
    void shed();

    Connections::IdleMark& idle_mark() { return idle_; }

private:
    void read();
    void handle(Request req);
    void send(Response res, bool head);
    void send_shared(SharedResponse res, bool head);
    template <class Message, class Serializer>
    void write_message(Message& msg, std::optional<Serializer>& serializer, bool head);
    void send_events_head(const Request& req, bool cors);
    void after_write(beast::error_code ec);
    void close(bool graceful);

    std::shared_ptr<const ServerContext> ctx_;
    Connections::Slot slot_;
    Connections::IdleMark idle_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool awaiting_request_ = false;
    bool keep_alive_ = false;
    Response response_;
    std::optional<http::response_serializer<http::vector_body<std::uint8_t>>> serializer_;
    SharedResponse shared_response_;
    std::optional<http::response_serializer<SharedBytesBody>> shared_serializer_;
    http::response<http::empty_body> head_response_;
    std::optional<http::response_serializer<http::empty_body>> head_serializer_;
};

}  // namespace vz::obs::detail
