/*
 * Tests BroadcastSender, a bounded channel where each receiver gets the messages sent after it
 * subscribed, and ObsHub, which publishes named events through it. The sender keeps only the
 * newest `capacity` messages. A receiver that falls behind gets one Lagged report with the number
 * it missed, then resumes at the oldest message still held. Destroying the sender closes the
 * channel, but only after the held messages have been drained, and listeners are called for each
 * send that reached a receiver and for the close. ObsHub publishes only while its clients count is
 * above zero.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "obs_server/channel.h"
#include "obs_server/hub.h"

using vz::obs::BroadcastSender;
using vz::obs::RecvStatus;

TEST(BroadcastChannel, DeliversOnlyWhatWasSentAfterSubscribing) {
    BroadcastSender<int> tx(256);
    // send returns false when there is no receiver. Nothing is kept, so a later subscriber never
    // sees this message.
    EXPECT_FALSE(tx.send(1)) << "no receiver: the message is dropped";

    auto a = tx.subscribe();
    EXPECT_TRUE(tx.send(2));
    // b subscribes after 2 was sent, so it starts at 3; each receiver keeps its own position.
    auto b = tx.subscribe();
    EXPECT_TRUE(tx.send(3));
    EXPECT_TRUE(tx.send(4));

    for (int want : {2, 3, 4}) {
        auto r = a.try_recv();
        ASSERT_EQ(r.status, RecvStatus::Message);
        EXPECT_EQ(*r.value, want);
    }
    EXPECT_EQ(a.try_recv().status, RecvStatus::Empty);
    for (int want : {3, 4}) {
        auto r = b.try_recv();
        ASSERT_EQ(r.status, RecvStatus::Message);
        EXPECT_EQ(*r.value, want);
    }
    EXPECT_EQ(b.try_recv().status, RecvStatus::Empty);
}

TEST(BroadcastChannel, LaggingReceiverGetsOneReportThenTheOldestHeld) {
    struct Case { int sent; std::uint64_t missed; int first; };
    // With capacity 256, sending n messages keeps the last 256. A receiver that read none misses
    // n-256 and first sees the value n-256: for example, 300 sent gives 44 missed and a first
    // value of 44. At exactly 256, nothing is missed and no report comes.
    for (Case c : {Case{256, 0, 0}, Case{257, 1, 1}, Case{300, 44, 44}, Case{1000, 744, 744}}) {
        SCOPED_TRACE(c.sent);
        BroadcastSender<int> tx(256);
        auto rx = tx.subscribe();
        for (int i = 0; i < c.sent; ++i) tx.send(i);
        auto r = rx.try_recv();
        if (c.missed > 0) {
            ASSERT_EQ(r.status, RecvStatus::Lagged);
            EXPECT_EQ(r.missed, c.missed);
            r = rx.try_recv();
        }
        ASSERT_EQ(r.status, RecvStatus::Message);
        EXPECT_EQ(*r.value, c.first);
        int last = *r.value, count = 1;
        while ((r = rx.try_recv()).status == RecvStatus::Message) {
            EXPECT_EQ(*r.value, last + 1);
            last = *r.value;
            ++count;
        }
        EXPECT_EQ(r.status, RecvStatus::Empty);
        EXPECT_EQ(last, c.sent - 1);
        // After the lag report, exactly capacity messages remain, in order.
        EXPECT_EQ(count, 256);
    }
}

TEST(BroadcastChannel, TryReadHandsOverTheHeldMessageInPlace) {
    // Copies of a message counted: a read in place makes none.
    struct Counted {
        int value = 0;
        int* copies = nullptr;
        Counted(int v, int* c) : value(v), copies(c) {}
        Counted(const Counted& o) : value(o.value), copies(o.copies) { ++*copies; }
        Counted& operator=(const Counted& o) {
            value = o.value;
            copies = o.copies;
            ++*copies;
            return *this;
        }
    };
    int copies = 0;
    // Capacity 4 with six sends keeps 2 through 5, so 2 are reported missed.
    auto tx = std::make_unique<BroadcastSender<Counted>>(4);
    auto rx = tx->subscribe();
    for (int i = 0; i < 6; ++i) tx->send(Counted(i, &copies));
    // Dropping the sender closes the channel, yet the held messages still drain before Closed is
    // returned.
    tx.reset();
    // Copies made while sending are cleared, so only copies made by the reads are counted.
    copies = 0;
    std::vector<int> seen;
    const auto read = [&](const Counted& m) { seen.push_back(m.value); };
    auto r = rx.try_read(read);
    ASSERT_EQ(r.status, RecvStatus::Lagged);
    EXPECT_EQ(r.missed, 2u);
    while ((r = rx.try_read(read)).status == RecvStatus::Message) EXPECT_FALSE(r.value.has_value());
    EXPECT_EQ(r.status, RecvStatus::Closed);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(copies, 0);
}

TEST(BroadcastChannel, ClosesWhenTheSenderIsGoneAfterWhatIsHeld) {
    auto tx = std::make_unique<BroadcastSender<std::string>>(4);
    auto rx = tx->subscribe();
    tx->send("last");
    int calls = 0;
    // The listener is added after the last send, so it counts only the close.
    tx->add_listener([&] { ++calls; });
    tx.reset();
    EXPECT_EQ(calls, 1) << "listeners hear of the close";
    // ready is true while a held message is pending, even after the close.
    EXPECT_TRUE(rx.ready());
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Message);
    EXPECT_EQ(*r.value, "last");
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    // A blocking recv returns Closed at once on a drained, closed channel.
    EXPECT_EQ(rx.recv().status, RecvStatus::Closed) << "a blocking receive does not hang";
}

TEST(BroadcastChannel, ListenersHearEachSendThatWentOut) {
    BroadcastSender<int> tx(8);
    int a = 0, b = 0;
    const auto first = tx.add_listener([&] { ++a; });
    tx.add_listener([&] { ++b; });
    tx.send(1);  // no receiver: nothing went out
    EXPECT_EQ(a + b, 0);
    auto rx = tx.subscribe();
    // ready stays false until something is sent after subscribing.
    EXPECT_FALSE(rx.ready());
    tx.send(2);
    tx.send(3);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    EXPECT_TRUE(rx.ready());
    // add_listener returns a handle for remove_listener; only that listener stops being called.
    tx.remove_listener(first);
    tx.send(4);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
}

TEST(BroadcastChannel, ReleasingTheLastReceiverDropsLaterSends) {
    BroadcastSender<int> tx(8);
    {
        // Receivers unregister when destroyed. After the last one goes, send drops again, and a
        // late subscriber starts empty.
        auto rx = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 1u);
    }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send(1));
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().status, RecvStatus::Empty);
}

TEST(ObsHub, StartsEmptyAndPublishesOnlyWhileAClientIsCounted) {
    vz::obs::ObsHub hub;
    // Before any project is set, the hub reports the JSON text null.
    EXPECT_EQ(hub.project(), "null");
    EXPECT_TRUE(hub.image_ids().empty());
    EXPECT_FALSE(hub.port().has_value());

    auto rx = hub.subscribe();
    // The receiver exists, but clients is 0, so broadcast drops the message.
    hub.broadcast(vz::obs::kEventLevels, "0.100,0.200");  // clients is 0: gated
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);

    hub.clients = 1;
    hub.broadcast(vz::obs::kEventLevels, "0.300,0.400");
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Message);
    EXPECT_EQ(r.value->event, "levels");
    // Comparing data() pointers proves the event view refers to the kEventLevels constant itself.
    EXPECT_EQ(r.value->event.data(), vz::obs::kEventLevels.data()) << "the name is not copied";
    EXPECT_EQ(r.value->data, "0.300,0.400");

    // A caller's own text for the name (the capture thread passes a std::string) is not
    // kept: the message points at the program's copy. Unknown names go nowhere.
    hub.broadcast(std::string("in") + "put", "{}");
    // other matches no known event name, so nothing is published for it.
    hub.broadcast("other", "x");
    r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Message);
    EXPECT_EQ(r.value->event.data(), vz::obs::kEventInput.data());
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(ObsHub, MissedStatesComeInTheOrderTheyWerePublished) {
    vz::obs::ObsHub hub;
    // The no-op deleter lets the shared_ptr wrap the stack hub without freeing it when the guard
    // ends.
    vz::obs::ClientGuard page(std::shared_ptr<vz::obs::ObsHub>(&hub, [](vz::obs::ObsHub*) {}));
    auto rx = hub.subscribe();
    // The five broadcasts that follow take the positions from through from+4.
    const std::uint64_t from = rx.position();
    // A pose, then a project change, then levels and keys; each event's newest counts.
    hub.broadcast(vz::obs::kEventCamera, "old pose");
    hub.broadcast(vz::obs::kEventInput, "keys");
    hub.broadcast(vz::obs::kEventCamera, "pose");
    hub.broadcast(vz::obs::kEventProject, "1");
    hub.broadcast(vz::obs::kEventLevels, "0.1,0.2");
    // Over the range [from, from+5), only the newest message of each event is kept, ordered by
    // when that newest one was published. The old pose is dropped, and camera=pose comes after
    // input.
    auto missed = hub.missed_states(from, from + 5);
    std::vector<std::string> got;
    for (const auto& m : missed) got.push_back(std::string(m.event) + "=" + m.data);
    EXPECT_EQ(got, (std::vector<std::string>{"input=keys", "camera=pose", "project=1", "levels=0.1,0.2"}));
    // A state published after the range is not among them.
    EXPECT_EQ(hub.missed_states(from, from + 3).size(), 2u);
}
