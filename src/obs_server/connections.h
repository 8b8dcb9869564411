// The connection cap: counts the open connections and keeps, oldest first, those waiting
// for a request. At the cap they are the ones to go, never a request being answered or
// an event stream. Event streams have a lower cap of their own, so that the connections
// they cannot take stay for ordinary requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace vz::obs::detail {

class HttpSession;

class Connections {
public:
    Connections(std::size_t cap, std::size_t stream_cap) : cap_(cap), stream_cap_(stream_cap) {}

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

    // Held by an event stream for its life; one of at most stream_cap.
    class StreamSlot {
    public:
        StreamSlot() = default;
        StreamSlot(StreamSlot&& o) noexcept = default;
        StreamSlot& operator=(StreamSlot&& o) noexcept {
            release();
            c_ = std::move(o.c_);
            return *this;
        }
        ~StreamSlot() { release(); }
        explicit operator bool() const { return c_ != nullptr; }

    private:
        friend class Connections;
        explicit StreamSlot(std::shared_ptr<Connections> c) : c_(std::move(c)) {}
        void release() {
            if (c_) c_->streams_.fetch_sub(1);
            c_.reset();
        }
        std::shared_ptr<Connections> c_;
    };

    // A place for one more event stream; empty when streams already hold their share.
    static StreamSlot take_stream(const std::shared_ptr<Connections>& c) {
        std::size_t n = c->streams_.load();
        do {
            if (n >= c->stream_cap_) return {};
        } while (!c->streams_.compare_exchange_weak(n, n + 1));
        return StreamSlot(c);
    }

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
    const std::size_t stream_cap_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> streams_{0};
    std::mutex mutex_;
    IdleList idle_;
};

}  // namespace vz::obs::detail
