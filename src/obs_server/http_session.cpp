#include "obs_server/http_session.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/dispatch.hpp>

#include "obs_server/event_stream.h"

namespace vz::obs::detail {
namespace {

constexpr std::size_t kMaxRequestBody = 64 * 1024;
// Stored images may be SVG from the user's disk: opened directly, they must not run
// script or load anything.
constexpr const char* kImageCsp = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

// ---- routing ------------------------------------------------------------------

enum class Route { None, Root, Obs, Asset, Project, Image, Events };

struct Match {
    Route route = Route::None;
    std::string_view capture;  // still percent-encoded
};

Match match_route(std::string_view path) {
    if (path == "/") return {Route::Root, {}};
    if (path == "/obs") return {Route::Obs, {}};
    if (path == "/api/project") return {Route::Project, {}};
    if (path == "/api/events") return {Route::Events, {}};
    constexpr std::string_view assets = "/assets/", img = "/api/img/";
    if (path.starts_with(assets) && path.size() > assets.size()) return {Route::Asset, path.substr(assets.size())};
    if (path.starts_with(img) && path.size() > img.size()) {
        auto id = path.substr(img.size());
        if (id.find('/') == std::string_view::npos) return {Route::Image, id};
    }
    return {};
}

// ---- answers ------------------------------------------------------------------

Response make_response(http::status status, const Request& req) {
    Response res{status, req.version()};
    res.keep_alive(req.keep_alive());
    res.set("x-content-type-options", "nosniff");
    return res;
}

void set_body(Response& res, std::string_view text) { res.body().assign(text.begin(), text.end()); }

SharedResponse make_shared_response(const Request& req, std::shared_ptr<const void> owner,
                                    std::span<const std::uint8_t> bytes) {
    SharedResponse res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set("x-content-type-options", "nosniff");
    res.body() = {std::move(owner), bytes.data(), bytes.size()};
    return res;
}

class Responder {
public:
    Responder(const ServerContext& ctx, const Request& req) : ctx_(ctx), req_(req) {
        auto origin = req[http::field::origin];
        cors_ = !ctx.dev_origin.empty() && origin == ctx.dev_origin;
    }

    bool cors() const { return cors_; }

    // Only the development server's pages may read answers across origins, and only in
    // a development build (see server_options_from_config).
    template <class Message>
    void add_obs_headers(Message& res) const {
        if (cors_) res.set(http::field::access_control_allow_origin, ctx_.dev_origin);
        res.set(http::field::cache_control, "no-store");
    }

    bool host_allowed() const {
        if (req_.count(http::field::host) != 1) return false;
        std::string host = lower_ascii(req_[http::field::host]);
        return host == ctx_.host_ip || host == ctx_.host_name;
    }

    // A client that takes Brotli gets the packed bytes as they are; any other the bytes
    // decompressed once and kept.
    std::optional<SharedResponse> embedded(std::string_view path) const {
        if (!ctx_.options.assets) return std::nullopt;
        auto at = fw::locate_embedded_asset(*ctx_.options.assets, path);
        if (!at) return std::nullopt;
        std::shared_ptr<const CachedAsset> cached;
        try {
            cached = ctx_.assets.get(*ctx_.options.assets, *at, ctx_.options.cache_assets);
        } catch (const std::exception&) {
            return std::nullopt;  // a damaged entry fails this request only
        }
        const bool brotli = accepts_brotli(req_[http::field::accept_encoding]);
        // The packed bytes belong to the table, which outlives the server.
        SharedResponse res = brotli ? make_shared_response(req_, nullptr, at->entry->compressed)
                                    : make_shared_response(req_, cached, *cached->bytes);
        res.set(http::field::content_type, valid_header_value(cached->mime) ? cached->mime : "application/octet-stream");
        if (cached->page) res.set("content-security-policy", ctx_.page_csp);
        res.set(http::field::vary, "Accept-Encoding");
        if (brotli) res.set(http::field::content_encoding, "br");
        add_obs_headers(res);
        return res;
    }

    Response invalid_url(std::string_view capture) const {
        Response res = make_response(http::status::bad_request, req_);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        set_body(res, "Invalid URL: Cannot parse `" + std::string(capture) + "` as a UTF-8 string");
        return res;
    }

    Response root() const {
        Response res = make_response(http::status::temporary_redirect, req_);
        res.set(http::field::location, "/obs");
        return res;
    }

    // /obs when the table has no page at all.
    Response obs_page_missing() const {
        const std::string& dev = ctx_.options.dev_url;
        if (!dev.empty()) {
            std::string location = dev;
            auto scheme = dev.find("://");
            bool bare_origin = scheme != std::string::npos && dev.find('/', scheme + 3) == std::string::npos;
            if (bare_origin) location += '/';
            location += "obs.html?srv=http://" + ctx_.host_ip;
            Response res = make_response(http::status::temporary_redirect, req_);
            res.set(http::field::location, location);
            return res;
        }
        Response res = make_response(http::status::not_found, req_);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        set_body(res, "página do OBS não encontrada");
        return res;
    }

    Response asset_missing() const { return make_response(http::status::not_found, req_); }

    Response project() const {
        Response res = make_response(http::status::ok, req_);
        res.set(http::field::content_type, "application/json");
        set_body(res, ctx_.hub->project());
        add_obs_headers(res);
        return res;
    }

    // The stored bytes themselves, shared with the hub: a slow reader holds a reference
    // to the image, never a copy of it.
    std::optional<SharedResponse> image(const std::string& id) const {
        auto img = ctx_.hub->image(id);
        if (!img) return std::nullopt;
        const std::vector<std::uint8_t>& bytes = *img->bytes;
        SharedResponse res = make_shared_response(req_, std::move(img->bytes), bytes);
        // A type that could not go out as a header would leave the request unanswered.
        const bool usable = img->mime.size() <= kMaxImageTypeLength && valid_header_value(img->mime);
        res.set(http::field::content_type, usable ? img->mime : "application/octet-stream");
        res.set("content-security-policy", kImageCsp);
        add_obs_headers(res);
        return res;
    }

    // Streams hold their share of the connections: the newcomer gets a stream that ends
    // at once and its connection closes, leaving the rest for ordinary requests. The
    // stream's one field tells the page's EventSource to come back in 5 s; an error
    // status would end its reconnecting for good.
    Response too_many_streams() const {
        Response res = make_response(http::status::ok, req_);
        res.keep_alive(false);
        res.set(http::field::content_type, "text/event-stream");
        set_body(res, "retry: 5000\n\n");
        add_obs_headers(res);
        return res;
    }

    Response image_missing() const {
        Response res = make_response(http::status::not_found, req_);
        add_obs_headers(res);
        return res;
    }

private:
    const ServerContext& ctx_;
    const Request& req_;
    bool cors_ = false;
};

}  // namespace

// ---- one connection -----------------------------------------------------------

void HttpSession::start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
}

void HttpSession::shed() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
        if (self->awaiting_request_) self->close(false);  // a request that just arrived stays
    });
}

void HttpSession::read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    awaiting_request_ = true;
    ctx_->connections->mark_idle(idle_, weak_from_this());
    // The whole request, from the first byte awaited to the last: an idle keep-alive
    // connection and a request sent a byte at a time end alike.
    stream_.expires_after(ctx_->options.read_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->awaiting_request_ = false;
        self->ctx_->connections->mark_busy(self->idle_);
        if (ec) return self->close(ec == http::error::end_of_stream);
        self->handle(self->parser_->release());
    });
}

void HttpSession::handle(Request req) {
    serializer_.reset();
    shared_serializer_.reset();
    const bool head = req.method() == http::verb::head;
    Responder r(*ctx_, req);

    if (!r.host_allowed()) return send(make_response(http::status::forbidden, req), head);

    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    Match m = match_route(path);
    if (m.route == Route::None) return send(make_response(http::status::not_found, req), head);
    if (req.method() != http::verb::get && !head) {
        Response res = make_response(http::status::method_not_allowed, req);
        res.set(http::field::allow, "GET,HEAD");
        return send(std::move(res), false);
    }

    std::string decoded;
    if (m.route == Route::Asset || m.route == Route::Image) {
        auto d = percent_decode_utf8(m.capture);
        if (!d) return send(r.invalid_url(m.capture), head);
        decoded = std::move(*d);
    }

    switch (m.route) {
        case Route::Root: return send(r.root(), head);
        case Route::Obs:
            if (auto a = r.embedded("obs.html")) return send_shared(std::move(*a), head);
            return send(r.obs_page_missing(), head);
        // `capture` is still percent-encoded: the asset lookup decodes it, so it is decoded once.
        case Route::Asset:
            if (auto a = r.embedded("assets/" + std::string(m.capture))) return send_shared(std::move(*a), head);
            return send(r.asset_missing(), head);
        case Route::Project: return send(r.project(), head);
        case Route::Image:
            if (auto a = r.image(decoded)) return send_shared(std::move(*a), head);
            return send(r.image_missing(), head);
        case Route::Events:
            if (head) return send_events_head(req, r.cors());
            if (auto stream_slot = Connections::take_stream(ctx_->connections)) {
                // The stream keeps its own write deadline; the socket's own must not end it.
                stream_.expires_never();
                start_event_stream(ctx_, std::move(stream_), std::move(slot_), std::move(stream_slot), req.version(),
                                   r.cors());
                return;  // the connection belongs to the stream now
            }
            return send(r.too_many_streams(), head);
        case Route::None: break;
    }
}

template <class Message, class Serializer>
void HttpSession::write_message(Message& msg, std::optional<Serializer>& serializer, bool head) {
    stream_.expires_after(ctx_->options.write_timeout);
    serializer.emplace(msg);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->after_write(ec); };
    // HEAD: the same headers as for GET, Content-Length included, but no body.
    if (head) return http::async_write_header(stream_, *serializer, std::move(done));
    http::async_write(stream_, *serializer, std::move(done));
}

void HttpSession::send(Response res, bool head) {
    response_ = std::move(res);
    response_.prepare_payload();
    keep_alive_ = response_.keep_alive();
    write_message(response_, serializer_, head);
}

void HttpSession::send_shared(SharedResponse res, bool head) {
    shared_response_ = std::move(res);
    shared_response_.prepare_payload();
    keep_alive_ = shared_response_.keep_alive();
    write_message(shared_response_, shared_serializer_, head);
}

void HttpSession::send_events_head(const Request& req, bool cors) {
    head_response_ = event_stream_header(req.version(), cors, *ctx_);
    head_response_.keep_alive(req.keep_alive() && req.version() >= 11);
    keep_alive_ = head_response_.keep_alive();
    write_message(head_response_, head_serializer_, true);
}

void HttpSession::after_write(beast::error_code ec) {
    serializer_.reset();
    shared_serializer_.reset();
    head_serializer_.reset();
    // What an answer shares (an image the page may since have replaced) is let go now,
    // not when the next answer takes its place.
    shared_response_ = {};
    if (ec) return close(false);
    if (!keep_alive_) return close(true);
    read();
}

void HttpSession::close(bool graceful) {
    beast::error_code ec;
    if (graceful) stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
}

}  // namespace vz::obs::detail
