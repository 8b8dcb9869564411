#include "obs_server/server.h"

#include "framework/utf8.h"
#include "obs_server/level_trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include "config/app_config.h"

namespace vz::obs {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::vector_body<std::uint8_t>>;
// Asset answers point into the packed table or the cache; the session keeps them alive.
using AssetResponse = http::response<http::span_body<const std::uint8_t>>;

#ifdef VZ_DEV_BUILD
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

constexpr std::size_t kMaxRequestBody = 64 * 1024;
constexpr std::size_t kMaxEventBatch = 64 * 1024;
// Stored images may be SVG from the user's disk: opened directly, they must not run
// script or load anything.
constexpr const char* kImageCsp = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

class StreamWaker;
class HttpSession;

// ---- connections ----------------------------------------------------------------

// Counts the open connections and keeps, oldest first, those waiting for a request:
// at the cap they are the ones to go, never a request being answered or an event stream.
class Connections {
public:
    explicit Connections(std::size_t cap) : cap_(cap) {}

    // Held by whoever owns an accepted socket: the session, then its event stream.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<Connections> c) : c_(std::move(c)) { c_->open_.fetch_add(1); }
        Slot(Slot&& o) noexcept = default;
        Slot& operator=(Slot&& o) noexcept {
            release();
            c_ = std::move(o.c_);
            return *this;
        }
        ~Slot() { release(); }

    private:
        void release() {
            if (c_) c_->open_.fetch_sub(1);
            c_.reset();
        }
        std::shared_ptr<Connections> c_;
    };

    using IdleList = std::list<std::weak_ptr<HttpSession>>;
    struct IdleMark {
        std::optional<IdleList::iterator> at;  // guarded by the registry's mutex
    };

    std::size_t open() const { return open_.load(); }
    std::size_t cap() const { return cap_; }

    void mark_idle(IdleMark& mark, std::weak_ptr<HttpSession> session) {
        std::lock_guard lock(mutex_);
        if (!mark.at) mark.at = idle_.insert(idle_.end(), std::move(session));
    }
    void mark_busy(IdleMark& mark) {
        std::lock_guard lock(mutex_);
        if (mark.at) idle_.erase(*mark.at);
        mark.at.reset();
    }
    // Closes the connection that has waited longest for a request; false when none waits.
    bool shed_oldest();

private:
    const std::size_t cap_;
    std::atomic<std::size_t> open_{0};
    std::mutex mutex_;
    IdleList idle_;
};

// Decompressed assets by table path, each decompressed once; bounded by the table.
struct CachedAsset {
    std::string mime;
    bool page = false;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

class AssetCache {
public:
    std::shared_ptr<const CachedAsset> get(const fw::AssetTable& table, const fw::AssetLocation& at, bool keep) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = by_path_.find(at.path); it != by_path_.end()) return it->second;
        }
        auto entry = std::make_shared<CachedAsset>();
        // The table keeps large files itself; sharing its copy holds each one only once.
        entry->bytes = table.decompressed(*at.entry);
        entry->mime = fw::asset_content_type(at.path, *entry->bytes);
        entry->page = at.path.ends_with(".html");
        if (!keep) return entry;
        std::lock_guard lock(mutex_);
        return by_path_.try_emplace(at.path, std::move(entry)).first->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const CachedAsset>> by_path_;
};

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

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}



std::string port_text(std::uint16_t port) {
    std::array<char, 8> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), port);
    return std::string(buf.data(), end);
}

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

struct AssetAnswer {
    AssetResponse res;
    std::shared_ptr<const void> keep;  // what the body points into
};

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
    std::optional<AssetAnswer> embedded(std::string_view path) const {
        if (!ctx_.options.assets) return std::nullopt;
        auto at = fw::locate_embedded_asset(*ctx_.options.assets, path);
        if (!at) return std::nullopt;
        std::shared_ptr<const CachedAsset> cached;
        try {
            cached = ctx_.assets.get(*ctx_.options.assets, *at, ctx_.options.cache_assets);
        } catch (const std::exception&) {
            return std::nullopt;  // a damaged entry fails this request only
        }
        AssetAnswer a;
        a.res = AssetResponse{http::status::ok, req_.version()};
        a.res.keep_alive(req_.keep_alive());
        a.res.set("x-content-type-options", "nosniff");
        a.res.set(http::field::content_type, valid_header_value(cached->mime) ? cached->mime : "application/octet-stream");
        if (cached->page) a.res.set("content-security-policy", ctx_.page_csp);
        a.res.set(http::field::vary, "Accept-Encoding");
        if (accepts_brotli(req_[http::field::accept_encoding])) {
            a.res.set(http::field::content_encoding, "br");
            a.res.body() = {at->entry->compressed.data(), at->entry->compressed.size()};  // the table outlives the server
        } else {
            a.res.body() = {cached->bytes->data(), cached->bytes->size()};
        }
        a.keep = std::move(cached);
        add_obs_headers(a.res);
        return a;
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

    Response image(const std::string& id) const {
        auto img = ctx_.hub->image(id);
        if (!img) {
            Response res = make_response(http::status::not_found, req_);
            add_obs_headers(res);
            return res;
        }
        Response res = make_response(http::status::ok, req_);
        res.set(http::field::content_type, valid_header_value(img->mime) ? img->mime : "application/octet-stream");
        res.set("content-security-policy", kImageCsp);
        res.body().assign(img->bytes->begin(), img->bytes->end());
        add_obs_headers(res);
        return res;
    }

private:
    const ServerContext& ctx_;
    const Request& req_;
    bool cors_ = false;
};

http::response<http::empty_body> event_stream_header(unsigned version, bool cors, const ServerContext& ctx) {
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-store");
    if (cors) res.set(http::field::access_control_allow_origin, ctx.dev_origin);
    res.set("x-content-type-options", "nosniff");
    if (version >= 11) res.chunked(true);
    else res.keep_alive(false);  // an HTTP/1.0 stream ends with the connection
    return res;
}

// One event in the server-sent events format; every text line of the data is a field.
void append_event(std::string& out, std::string_view name, std::string_view data) {
    out += "event: ";
    out += name;
    out += '\n';
    std::size_t start = 0;
    for (;;) {
        std::size_t end = data.find_first_of("\r\n", start);
        out += "data: ";
        out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1);
    }
    out += '\n';
}

// ---- the event stream ---------------------------------------------------------

class EventStream;

// Wakes the event streams that wait for hub messages. The publishing thread (the caller
// of a command) claims each waiting stream (a stream that is still writing costs it one
// atomic exchange) and posts one round of the claimed streams to each I/O thread; every
// thread that runs the round takes the next stream not yet taken and pumps it on that
// stream's strand, in place when the strand is free, until none is left.
// - A post per stream (the design before) cost a handler, a strand's queue and the
//   scheduler's lock per page per event, and woke a worker for nearly every one of them:
//   with 100 pages the hand-offs cost more CPU than the sends.
// - Taking streams one at a time from a shared round keeps the spread of a post per
//   stream: a worker the machine takes away holds up one stream, not a share of them.
// - A worker that posted on to each stream's strand (the first design) put a second
//   hand-off on every event's way and doubled the time from publish to the page at
//   60 events/s; pumping in place adds none.
class StreamWaker : public std::enable_shared_from_this<StreamWaker> {
public:
    // One round per event for each of the app's I/O threads; a thread that comes to a
    // round already taken leaves it at once.
    static constexpr std::size_t kRoundRunners = fw::Runtime::kIoThreads;

    StreamWaker(std::shared_ptr<ObsHub> hub, net::io_context& io) : hub_(std::move(hub)), io_(io) {}
    ~StreamWaker() {
        if (listener_) hub_->remove_publish_listener(*listener_);
    }

    void listen() {
        listener_ = hub_->add_publish_listener([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->notify();
        });
    }

    void add(std::weak_ptr<EventStream> stream) {
        std::lock_guard lock(mutex_);
        // Pages that came and went while nothing was published are dropped here too.
        std::erase_if(streams_, [](const std::weak_ptr<EventStream>& weak) { return weak.expired(); });
        streams_.push_back(std::move(stream));
    }

    void notify();

private:
    std::shared_ptr<ObsHub> hub_;
    net::io_context& io_;
    std::optional<std::uint64_t> listener_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<EventStream>> streams_;
};

class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(std::shared_ptr<const ServerContext> ctx, beast::tcp_stream stream, Connections::Slot slot,
                unsigned version, bool cors)
        : ctx_(std::move(ctx)),
          guard_(ctx_->hub),
          rx_(ctx_->hub->subscribe()),
          slot_(std::move(slot)),
          stream_(std::move(stream)),
          timer_(stream_.get_executor()),
          write_deadline_(stream_.get_executor()),
          version_(version),
          cors_(cors) {}

    void start() {
        beast::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        // Lets a write first try to go out at once (send_now) and fail with would_block
        // instead of waiting when the page's buffers are full.
        stream_.socket().non_blocking(true, ec);
        ctx_->waker->add(weak_from_this());
        header_ = event_stream_header(version_, cors_, *ctx_);
        serializer_.emplace(header_);
        writing_ = true;
        arm_write_deadline();
        http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->wrote();
            if (ec) return self->close();
            self->watch_peer();
            std::string first;
            append_event(first, kEventProject, "1");
            self->write(first);
        });
    }

    // From the waker, on the publishing thread: true when the stream was waiting, and it
    // is then the caller's to pump (pump_now) exactly once.
    bool claim_wake() { return waiting_.exchange(false); }

    // From an I/O thread: runs in place when the strand is free, else queues on it.
    void pump_now() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->pump(); });
    }

private:
    // A read that completes only when the page goes away (or sends something, which is
    // ignored): the stream ends then, not at the next write.
    void watch_peer() {
        stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->watch_peer();
        });
    }

    void pump() {
        // Formatted straight from the channel's slot into a buffer this stream keeps:
        // a copy of the message and fresh strings per page per event were most of the
        // allocations on an event's way.
        const auto read = [this](const HubMessage& m) {
            append_event(batch_, m.event, m.data);
            if (level_trace_on() && m.event == kEventLevels) traced_level_ = m.data;
        };
        while (!done_ && !writing_) {
            std::string& batch = fresh(batch_);
            bool closed = false;
            bool more = true;
            while (more && batch.size() < kMaxEventBatch) {
                auto r = rx_.try_read(read);
                switch (r.status) {
                    case RecvStatus::Message: break;
                    case RecvStatus::Lagged: {
                        // A slow page skips what it missed, except the newest state of each
                        // event among it that nothing it will still read replaces.
                        const std::uint64_t to = rx_.position();
                        for (const auto& m : ctx_->hub->missed_states(to - r.missed, to))
                            append_event(batch, m.event, m.data);
                        break;
                    }
                    case RecvStatus::Empty: more = false; break;
                    case RecvStatus::Closed: closed = true; more = false; break;
                }
            }
            if (!batch.empty()) {
                if (!send_now(batch)) return;
                after_output();
                continue;
            }
            if (closed) return finish();
            // Ask to be woken, then look once more: a message sent between the last receive
            // and the flag would otherwise wait for the next one.
            waiting_.store(true);
            if (!rx_.ready()) return;
            if (!waiting_.exchange(false)) return;  // the waker took it: a pump is on its way
        }
    }

    // Emptied for reuse; what a burst made large is let go rather than kept for the
    // stream's life.
    static std::string& fresh(std::string& buffer) {
        constexpr std::size_t kKept = 16 * 1024;
        if (buffer.capacity() > kKept) std::string().swap(buffer);
        buffer.clear();
        return buffer;
    }

    // Into out_, which must not be under a write.
    void frame(std::string_view payload) {
        std::string& out = fresh(out_);
        if (version_ < 11) {
            out = payload;
            return;
        }
        std::array<char, 16> hex;
        auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), payload.size(), 16);
        out.append(hex.data(), end);
        out += "\r\n";
        out += payload;
        out += "\r\n";
    }

    void write(std::string_view payload) {
        if (!send_now(payload)) return;
        after_output();
        pump();
    }

    // A page that keeps up has room in its socket for the whole event, so one send on
    // this strand is all a write takes. Only what the socket did not take goes through an
    // asynchronous write with its deadline: that path costs a handler, a deadline armed
    // and cancelled (whose cancelled wait is one more handler through the strand) and the
    // completion's post, which wakes another worker; once per page per event it tripled
    // the server's CPU per event against one send. True when everything went out here;
    // otherwise the write goes on (or the stream closed) and pump runs again after it.
    bool send_now(std::string_view payload) {
        frame(payload);
        beast::error_code ec;
        const std::size_t sent = stream_.socket().write_some(net::buffer(out_), ec);
        if (!ec && sent == out_.size()) return true;
        if (ec && ec != net::error::would_block && ec != net::error::try_again) {
            close();
            return false;
        }
        writing_ = true;
        arm_write_deadline();
        net::async_write(stream_, net::buffer(out_) + (ec ? 0 : sent),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->wrote();
                             // The page may have gone while the bytes were on their way: no timer
                             // then, or it would keep this stream (and the client count) alive
                             // until it fires.
                             if (ec || self->done_) return self->close();
                             self->after_output();
                             self->pump();
                         });
        return false;
    }

    void after_output() {
        if (!traced_level_.empty()) {
            trace_level("written", traced_level_);
            traced_level_.clear();
        }
        last_output_ = std::chrono::steady_clock::now();
        if (!timer_armed_) arm_keep_alive(last_output_ + ctx_->options.keep_alive);
    }

    // One wait per keep-alive interval rather than a timer reset per event: when it fires
    // it looks at when output last went out and either writes the comment or waits on.
    void arm_keep_alive(std::chrono::steady_clock::time_point due) {
        timer_armed_ = true;
        timer_.expires_at(due);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->done_) return;
            const auto now = std::chrono::steady_clock::now();
            const auto interval = self->ctx_->options.keep_alive;
            auto next = self->last_output_ + interval;
            if (now < next) return self->arm_keep_alive(next);
            // Armed before the comment goes: the write may end the stream at once (a page
            // gone, the channel closed), and its close must find this wait to cancel.
            self->arm_keep_alive(now + interval);  // a write under way counts as output too
            if (!self->writing_) self->write(":\n\n");
        });
    }

    // The hub's channel closed: end the body properly, then the connection.
    void finish() {
        done_ = true;
        timer_.cancel();
        if (version_ < 11) return close();
        out_ = "0\r\n\r\n";
        writing_ = true;
        arm_write_deadline();
        net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code, std::size_t) {
            self->wrote();
            self->close();
        });
    }

    // A page that stops reading fills the socket's buffers and the write waits: past the
    // deadline the page is dropped (and counted out) instead of held for ever.
    void arm_write_deadline() {
        write_deadline_.expires_after(ctx_->options.write_timeout);
        write_deadline_.async_wait([self = shared_from_this(), seq = write_seq_](beast::error_code ec) {
            if (!ec && self->writing_ && self->write_seq_ == seq) self->close();
        });
    }

    void wrote() {
        writing_ = false;
        ++write_seq_;  // a deadline already on its way belongs to a finished write
        write_deadline_.cancel();
    }

    void close() {
        done_ = true;
        timer_.cancel();
        write_deadline_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    std::shared_ptr<const ServerContext> ctx_;
    ClientGuard guard_;  // counted from the moment the stream starts until it is released
    HubReceiver rx_;
    Connections::Slot slot_;
    beast::tcp_stream stream_;
    net::steady_timer timer_;
    net::steady_timer write_deadline_;
    std::uint64_t write_seq_ = 0;
    unsigned version_;
    bool cors_;
    http::response<http::empty_body> header_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    std::string out_;    // what is being written
    std::string batch_;  // the events a pump gathers, before framing
    std::array<char, 256> sink_{};
    std::string traced_level_;  // the last level in the batch being written, when tracing
    std::chrono::steady_clock::time_point last_output_;
    bool timer_armed_ = false;
    std::atomic<bool> waiting_{false};  // set by the strand, cleared by whoever wakes it
    bool writing_ = false;
    bool done_ = false;
};

struct WakeRound {
    std::vector<std::shared_ptr<EventStream>> streams;
    std::atomic<std::size_t> next{0};
    void run() {
        for (std::size_t i; (i = next.fetch_add(1)) < streams.size();) streams[i]->pump_now();
    }
};

void StreamWaker::notify() {
    auto round = std::make_shared<WakeRound>();
    // Streams are released outside the lock: the last owner may be this thread, and a
    // stream's end must not run under the lock that add() takes.
    std::vector<std::shared_ptr<EventStream>> busy;
    {
        std::lock_guard lock(mutex_);
        round->streams.reserve(streams_.size());
        std::erase_if(streams_, [&](const std::weak_ptr<EventStream>& weak) {
            auto stream = weak.lock();
            if (!stream) return true;
            if (stream->claim_wake()) round->streams.push_back(std::move(stream));
            else busy.push_back(std::move(stream));
            return false;
        });
    }
    const std::size_t runners = std::min(round->streams.size(), kRoundRunners);
    for (std::size_t i = 0; i < runners; ++i) net::post(io_, [round] { round->run(); });
}

// ---- one connection -----------------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<const ServerContext> ctx, tcp::socket socket, Connections::Slot slot)
        : ctx_(std::move(ctx)), slot_(std::move(slot)), stream_(std::move(socket)) {}
    ~HttpSession() { ctx_->connections->mark_busy(idle_); }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    // From the registry, when the cap is reached and this connection has waited longest.
    void shed() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            if (self->awaiting_request_) self->close(false);  // a request that just arrived stays
        });
    }

    Connections::IdleMark& idle_mark() { return idle_; }

private:
    void read() {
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

    void handle(Request req) {
        serializer_.reset();
        asset_serializer_.reset();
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
                if (auto a = r.embedded("obs.html")) return send_asset(std::move(*a), head);
                return send(r.obs_page_missing(), head);
            // `capture` is still percent-encoded: the asset lookup decodes it, so it is decoded once.
            case Route::Asset:
                if (auto a = r.embedded("assets/" + std::string(m.capture))) return send_asset(std::move(*a), head);
                return send(r.asset_missing(), head);
            case Route::Project: return send(r.project(), head);
            case Route::Image: return send(r.image(decoded), head);
            case Route::Events:
                if (head) return send_events_head(req, r.cors());
                // The stream keeps its own write deadline; the socket's own must not end it.
                stream_.expires_never();
                std::make_shared<EventStream>(ctx_, std::move(stream_), std::move(slot_), req.version(), r.cors())
                    ->start();
                return;  // the connection belongs to the stream now
            case Route::None: break;
        }
    }

    void send(Response res, bool head) {
        response_ = std::move(res);
        response_.prepare_payload();
        keep_alive_ = response_.keep_alive();
        write_message(response_, serializer_, head);
    }

    void send_asset(AssetAnswer answer, bool head) {
        asset_response_ = std::move(answer.res);
        asset_keep_ = std::move(answer.keep);
        asset_response_.prepare_payload();
        keep_alive_ = asset_response_.keep_alive();
        write_message(asset_response_, asset_serializer_, head);
    }

    template <class Message, class Serializer>
    void write_message(Message& msg, std::optional<Serializer>& serializer, bool head) {
        stream_.expires_after(ctx_->options.write_timeout);
        serializer.emplace(msg);
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->after_write(ec); };
        // HEAD: the same headers as for GET, Content-Length included, but no body.
        if (head) return http::async_write_header(stream_, *serializer, std::move(done));
        http::async_write(stream_, *serializer, std::move(done));
    }

    void send_events_head(const Request& req, bool cors) {
        head_response_ = event_stream_header(req.version(), cors, *ctx_);
        head_response_.keep_alive(req.keep_alive() && req.version() >= 11);
        keep_alive_ = head_response_.keep_alive();
        write_message(head_response_, head_serializer_, true);
    }

    void after_write(beast::error_code ec) {
        serializer_.reset();
        asset_serializer_.reset();
        head_serializer_.reset();
        asset_keep_.reset();
        if (ec) return close(false);
        if (!keep_alive_) return close(true);
        read();
    }

    void close(bool graceful) {
        beast::error_code ec;
        if (graceful) stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }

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

bool Connections::shed_oldest() {
    std::shared_ptr<HttpSession> victim;
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            // A session already going is left to take itself off the list.
            if (auto s = it->lock()) {
                victim = std::move(s);
                victim->idle_mark().at.reset();
                idle_.erase(it);
                break;
            }
        }
    }
    if (!victim) return false;
    victim->shed();
    return true;
}

// ---- the listener -------------------------------------------------------------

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

class Listener : public ObsServer, public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<const ServerContext> ctx, tcp::acceptor acceptor)
        : ctx_(std::move(ctx)), acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()) {}

    std::uint16_t port() const override { return ctx_->port; }

    void start() { wait(); }

private:
    void wait() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->on_ready(ec);
        });
    }

    void on_ready(beast::error_code ec) {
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

    std::shared_ptr<const ServerContext> ctx_;
    tcp::acceptor acceptor_;
    net::steady_timer pause_;
};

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
    for (unsigned p = options.first_port; p <= options.last_port; ++p) {
        fd = open_listener(static_cast<std::uint16_t>(p));
        if (fd >= 0) {
            port = static_cast<std::uint16_t>(p);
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
    ctx->connections = std::make_shared<Connections>(cap);
    ctx->page_csp = http_page_csp(options.page_csp);
    ctx->hub = std::move(hub);
    ctx->waker = std::make_shared<StreamWaker>(ctx->hub, *options.io);
    ctx->waker->listen();
    ctx->port = port;
    ctx->dev_origin = origin_of(options.dev_url);
    ctx->host_ip = "127.0.0.1:" + port_text(port);
    ctx->host_name = "localhost:" + port_text(port);
    ctx->options = std::move(options);

    auto listener = std::make_shared<Listener>(std::move(ctx), std::move(acceptor));
    listener->start();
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
