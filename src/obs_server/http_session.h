// One HTTP connection of the broadcast server: it reads requests one after another,
// routes each to its answer, and hands the connection over to an event stream when the
// request asks for one. Internal to the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include "obs_server/connections.h"
#include "obs_server/server_context.h"

namespace vz::obs::detail {

using Request = http::request<http::string_body>;
using Response = http::response<http::vector_body<std::uint8_t>>;
// Asset answers point into the packed table or the cache; the session keeps them alive.
using AssetResponse = http::response<http::span_body<const std::uint8_t>>;

struct AssetAnswer;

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
    void send_asset(AssetAnswer answer, bool head);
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
    AssetResponse asset_response_;
    std::shared_ptr<const void> asset_keep_;
    std::optional<http::response_serializer<http::span_body<const std::uint8_t>>> asset_serializer_;
    http::response<http::empty_body> head_response_;
    std::optional<http::response_serializer<http::empty_body>> head_serializer_;
};

}  // namespace vz::obs::detail
