// Race check of the broadcast channel and the hub's publish gate, built with
// ThreadSanitizer: producers publish while consumers read (blocking and by wake-up
// callback) and other receivers come and go. Any report fails the run (TSAN_OPTIONS).
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "obs_server/hub.h"

using vz::obs::HubMessage;
using vz::obs::HubReceiver;
using vz::obs::ObsHub;
using vz::obs::RecvStatus;

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 5000;

int failures = 0;
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "channel_tsan: %s\n", what);
        ++failures;
    }
}

// "p:n": producer p's n-th message; each consumer must see each producer's in order.
struct OrderCheck {
    std::vector<int> last = std::vector<int>(kProducers, -1);
    long received = 0;
    std::uint64_t missed = 0;
    bool ordered = true;
    void take(const std::string& data) {
        int p = data[0] - '0';
        int n = std::atoi(data.c_str() + 2);
        if (n <= last[p]) ordered = false;
        last[p] = n;
        ++received;
    }
};

}  // namespace

int main() {
    auto hub = std::make_shared<ObsHub>();
    hub->clients.fetch_add(1);  // the consumers below count as pages
    std::atomic<bool> producing{true};

    // Blocking consumers.
    std::vector<OrderCheck> blocking(2);
    std::vector<std::thread> threads;
    std::vector<HubReceiver> receivers;
    for (int i = 0; i < 2; ++i) receivers.push_back(hub->subscribe());
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            auto& rx = receivers[i];
            for (;;) {
                // Read the flag first: Empty after the producers were done is final.
                const bool finished = !producing.load();
                auto r = rx.recv_for(std::chrono::milliseconds(20));
                if (r.status == RecvStatus::Message) blocking[i].take(r.value->data);
                else if (r.status == RecvStatus::Lagged) blocking[i].missed += r.missed;
                else if (finished) return;
            }
        });
    }

    // A consumer that waits for the publish listener, the way the event streams do:
    // flag, look again, sleep until the listener clears the flag.
    OrderCheck woken;
    std::atomic<int> wakes{0};
    std::atomic<bool> waiting{false};
    const auto listener = hub->add_publish_listener([&] {
        if (waiting.exchange(false)) wakes.fetch_add(1);
    });
    auto callback_rx = hub->subscribe();
    threads.emplace_back([&] {
        for (;;) {
            const bool finished = !producing.load();
            // Read in place, under the channel's lock, as the event streams read.
            auto r = callback_rx.try_read([&](const HubMessage& m) { woken.take(m.data); });
            if (r.status == RecvStatus::Message) continue;
            if (r.status == RecvStatus::Lagged) { woken.missed += r.missed; continue; }
            if (finished) return;
            waiting.store(true);
            if (callback_rx.ready()) { waiting.store(false); continue; }
            for (int spin = 0; waiting.load() && producing.load() && spin < 2000; ++spin) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    });

    // Receivers that come and go, with the client count moving as the server moves it.
    threads.emplace_back([&] {
        while (producing.load()) {
            hub->clients.fetch_add(1);
            auto rx = hub->subscribe();
            for (int i = 0; i < 10; ++i) rx.try_recv();
            hub->clients.fetch_sub(1);
        }
    });

    // Readers of the other shared fields.
    threads.emplace_back([&] {
        while (producing.load()) {
            (void)hub->project();
            (void)hub->image("0");
            (void)hub->port();
        }
    });

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 0; n < kPerProducer; ++n) {
                hub->broadcast(vz::obs::kEventInput, std::to_string(p) + ":" + std::to_string(n));
                if (n % 500 == 0) {
                    hub->set_project("{\"n\":" + std::to_string(n) + "}");
                    hub->put_image(std::to_string(p), "image/png", {1, 2, 3});
                    hub->set_port(static_cast<std::uint16_t>(7654 + p));
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    producing.store(false);
    for (auto& t : threads) t.join();
    hub->remove_publish_listener(listener);

    const long sent = static_cast<long>(kProducers) * kPerProducer;
    for (auto* c : {&blocking[0], &blocking[1], &woken}) {
        check(c->ordered, "a producer's messages arrived out of order");
        check(c->received + static_cast<long>(c->missed) == sent, "received plus missed is not what was sent");
    }
    std::printf("channel_tsan: sent %ld; received %ld/%ld/%ld; missed %llu/%llu/%llu; wakes %d\n", sent,
                blocking[0].received, blocking[1].received, woken.received,
                static_cast<unsigned long long>(blocking[0].missed),
                static_cast<unsigned long long>(blocking[1].missed),
                static_cast<unsigned long long>(woken.missed), wakes.load());
    return failures == 0 ? 0 : 1;
}
