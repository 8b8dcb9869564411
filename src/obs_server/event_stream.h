// The server-sent event streams of /api/events and the waker that tells them, from the
// publishing thread, that the hub has something new. Internal to the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "framework/runtime.h"
#include "obs_server/connections.h"
#include "obs_server/server_context.h"

namespace vz::obs::detail {

class EventStream;

// The response header of an event stream, also what HEAD /api/events answers.
http::response<http::empty_body> event_stream_header(unsigned version, bool cors, const ServerContext& ctx);

// One event in the server-sent events format; every text line of the data is a field.
void append_event(std::string& out, std::string_view name, std::string_view data);

// Takes over a connection whose request asked for the stream, and starts it.
void start_event_stream(std::shared_ptr<const ServerContext> ctx, beast::tcp_stream stream, Connections::Slot slot,
                        Connections::StreamSlot stream_slot, unsigned version, bool cors);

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

    void add(std::weak_ptr<EventStream> stream);
    void notify();

private:
    std::shared_ptr<ObsHub> hub_;
    net::io_context& io_;
    std::optional<std::uint64_t> listener_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<EventStream>> streams_;
};

}  // namespace vz::obs::detail
