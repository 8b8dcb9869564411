// A bounded multi-receiver broadcast channel.
//
// The sender never waits: the channel keeps the most recent `capacity` messages and
// overwrites the oldest one when full. Each receiver reads every message sent after it
// subscribed, in send order. A receiver that fell more than `capacity` messages behind
// gets one Lagged report (with the count it missed) and then continues with the oldest
// message still held. Messages are numbered from 0 in send order; a receiver's position
// is the number of the next message it will read. Once the sender is gone and a receiver has read everything, its
// receives report Closed.
//
// Receivers can block (recv, recv_for). Asynchronous consumers wait without a thread:
// a send listener, called once per send whatever the number of receivers, tells them to
// look again (try_recv or try_read, ready). Header-only so that the race checks build it
// with their own instrumentation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vz::obs {

enum class RecvStatus { Message, Empty, Lagged, Closed };

template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;   // set for Message
    std::uint64_t missed = 0; // set for Lagged
};

template <class T>
class BroadcastReceiver;
template <class T>
class BroadcastSender;

namespace detail {

template <class T>
struct ChannelShared {
    explicit ChannelShared(std::size_t capacity) : slots(capacity) {}

    using Listener = std::function<void()>;
    using ListenerList = std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>>;

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<T>> slots;
    // Sequence number of the next message to be sent. Both are written under the mutex
    // but may be read without it: a receiver with nothing new to read (most looks, with
    // many receivers woken by one send) learns so without taking the lock that every
    // receiver and the sender share. Sequentially consistent, so that a receiver that
    // raises its own "wake me" flag and then finds tail unchanged is sure the sender's
    // listener, which runs after the store, sees the flag.
    std::atomic<std::uint64_t> tail{0};
    std::size_t receivers = 0;
    std::atomic<bool> closed{false};
    std::uint64_t next_listener_id = 1;
    // Replaced, never changed in place, so a send can call the list it saw outside the lock.
    std::shared_ptr<const ListenerList> listeners = std::make_shared<ListenerList>();

    std::size_t capacity() const { return slots.size(); }

    static void call(const std::shared_ptr<const ListenerList>& list) {
        for (const auto& [id, fn] : *list) (*fn)();
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : shared_(std::move(o.shared_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
            next_ = o.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    explicit operator bool() const { return shared_ != nullptr; }

    RecvResult<T> try_recv() {
        if (!ready()) return {};
        std::lock_guard lock(shared_->mutex);
        return take_locked();
    }

    // Like try_recv, but a message is handed to `read(const T&)` where it is held instead
    // of being copied out: `read` runs under the channel's lock and must be quick. The
    // result's value stays empty.
    template <class Read>
    RecvResult<T> try_read(Read&& read) {
        if (!ready()) return {};
        std::lock_guard lock(shared_->mutex);
        return take_locked(read);
    }

    // Waits until a message, a lag report or the close.
    RecvResult<T> recv() {
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait(lock, [&] { return ready(); });
        return take_locked();
    }

    // Like recv, but gives Empty when nothing arrived within `timeout`.
    template <class Rep, class Period>
    RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait_for(lock, timeout, [&] { return ready(); });
        return take_locked();
    }

    // The number of the next message this receiver reads; after a Lagged report the
    // messages it missed are those from position() - missed up to position().
    std::uint64_t position() const { return next_; }

    // True when a receive would not give Empty. Takes no lock (see ChannelShared::tail).
    bool ready() const { return next_ != shared_->tail.load() || shared_->closed.load(); }

private:
    friend class BroadcastSender<T>;
    BroadcastReceiver(std::shared_ptr<detail::ChannelShared<T>> shared, std::uint64_t next)
        : shared_(std::move(shared)), next_(next) {}

    RecvResult<T> take_locked() {
        std::optional<T> value;
        RecvResult<T> r = take_locked([&](const T& held) { value = held; });
        r.value = std::move(value);
        return r;
    }

    template <class Read>
    RecvResult<T> take_locked(Read&& read) {
        auto& s = *shared_;
        RecvResult<T> r;
        const std::uint64_t tail = s.tail.load();
        if (next_ == tail) {
            r.status = s.closed.load() ? RecvStatus::Closed : RecvStatus::Empty;
            return r;
        }
        const std::uint64_t cap = s.capacity();
        if (tail - next_ > cap) {
            const std::uint64_t oldest = tail - cap;
            r.status = RecvStatus::Lagged;
            r.missed = oldest - next_;
            next_ = oldest;
            return r;
        }
        r.status = RecvStatus::Message;
        read(*s.slots[next_ % cap]);
        ++next_;
        return r;
    }

    void release() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            if (--shared_->receivers == 0) {
                // Nobody can read what is held any more; free it now rather than on overwrite.
                for (auto& slot : shared_->slots) slot.reset();
            }
        }
        shared_.reset();
    }

    std::shared_ptr<detail::ChannelShared<T>> shared_;
    std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity)
        : shared_(std::make_shared<detail::ChannelShared<T>>(capacity)) {
        if (capacity == 0) throw std::invalid_argument("broadcast channel needs at least one slot");
    }
    BroadcastSender(const BroadcastSender&) = delete;
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& o) noexcept {
        if (this != &o) {
            close();
            shared_ = std::move(o.shared_);
        }
        return *this;
    }
    ~BroadcastSender() { close(); }

    // A new receiver that sees only what is sent from now on.
    BroadcastReceiver<T> subscribe() {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        return BroadcastReceiver<T>(shared_, shared_->tail.load());
    }

    // Never waits. Gives the message's number, or nothing (dropping the message) when
    // there is no receiver.
    std::optional<std::uint64_t> send(T value) {
        std::shared_ptr<const typename detail::ChannelShared<T>::ListenerList> listeners;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(shared_->mutex);
            auto& s = *shared_;
            if (s.receivers == 0) return std::nullopt;
            number = s.tail.load();
            s.slots[number % s.capacity()] = std::move(value);
            s.tail.store(number + 1);
            listeners = s.listeners;
        }
        shared_->cv.notify_all();
        detail::ChannelShared<T>::call(listeners);
        return number;
    }

    // `fn` runs on the sending thread after every send and at the close; it must be quick
    // and may run once more after remove_listener returns, if a send had already begun.
    std::uint64_t add_listener(std::function<void()> fn) {
        std::lock_guard lock(shared_->mutex);
        auto list = std::make_shared<typename detail::ChannelShared<T>::ListenerList>(*shared_->listeners);
        const std::uint64_t id = shared_->next_listener_id++;
        list->emplace_back(id, std::make_shared<std::function<void()>>(std::move(fn)));
        shared_->listeners = std::move(list);
        return id;
    }

    void remove_listener(std::uint64_t id) {
        std::lock_guard lock(shared_->mutex);
        auto list = std::make_shared<typename detail::ChannelShared<T>::ListenerList>(*shared_->listeners);
        std::erase_if(*list, [id](const auto& entry) { return entry.first == id; });
        shared_->listeners = std::move(list);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }

private:
    void close() {
        if (!shared_) return;
        std::shared_ptr<const typename detail::ChannelShared<T>::ListenerList> listeners;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->closed.store(true);
            listeners = shared_->listeners;
        }
        shared_->cv.notify_all();
        detail::ChannelShared<T>::call(listeners);
        shared_.reset();
    }

    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

}  // namespace vz::obs
