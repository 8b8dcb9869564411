#include "obs_server/event_stream.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "obs_server/level_trace.h"

namespace vz::obs::detail {
namespace {

constexpr std::size_t kMaxEventBatch = 64 * 1024;

}  // namespace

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

void StreamWaker::add(std::weak_ptr<EventStream> stream) {
    std::lock_guard lock(mutex_);
    // Pages that came and went while nothing was published are dropped here too.
    std::erase_if(streams_, [](const std::weak_ptr<EventStream>& weak) { return weak.expired(); });
    streams_.push_back(std::move(stream));
}

class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(std::shared_ptr<const ServerContext> ctx, beast::tcp_stream stream, Connections::Slot slot,
                Connections::StreamSlot stream_slot, unsigned version, bool cors)
        : ctx_(std::move(ctx)),
          guard_(ctx_->hub),
          rx_(ctx_->hub->subscribe()),
          slot_(std::move(slot)),
          stream_slot_(std::move(stream_slot)),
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
    Connections::StreamSlot stream_slot_;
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

namespace {

struct WakeRound {
    std::vector<std::shared_ptr<EventStream>> streams;
    std::atomic<std::size_t> next{0};
    void run() {
        for (std::size_t i; (i = next.fetch_add(1)) < streams.size();) streams[i]->pump_now();
    }
};

}  // namespace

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

void start_event_stream(std::shared_ptr<const ServerContext> ctx, beast::tcp_stream stream, Connections::Slot slot,
                        Connections::StreamSlot stream_slot, unsigned version, bool cors) {
    std::make_shared<EventStream>(std::move(ctx), std::move(stream), std::move(slot), std::move(stream_slot), version,
                                  cors)
        ->start();
}

}  // namespace vz::obs::detail
