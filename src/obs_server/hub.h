// The shared state of the broadcast output: the live event channel that feeds the
// connected broadcast pages, and what the main window last pushed (project and images).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "obs_server/channel.h"

namespace vz::obs {

// Event names are fixed texts of the program; messages carry a view of them, never a copy.
inline constexpr std::string_view kEventProject = "project";
inline constexpr std::string_view kEventLevels = "levels";
inline constexpr std::string_view kEventCamera = "camera";
inline constexpr std::string_view kEventInput = "input";
inline constexpr std::array<std::string_view, 4> kEventNames = {kEventProject, kEventLevels, kEventCamera, kEventInput};

struct HubMessage {
    std::string_view event;  // one of the kEvent* texts
    std::string data;
};

// The longest type an image is stored and served with: far beyond any real image type,
// and well within what a response header may carry.
inline constexpr std::size_t kMaxImageTypeLength = 127;

struct StoredImage {
    std::string mime;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

using HubReceiver = BroadcastReceiver<HubMessage>;

class ObsHub {
public:
    static constexpr std::size_t kChannelSlots = 256;

    ObsHub();
    ObsHub(const ObsHub&) = delete;
    ObsHub& operator=(const ObsHub&) = delete;

    // Publishes one message to the open event streams; with none open it is dropped at the
    // cost of one atomic read. Never fails and never waits. The message carries the
    // program's own copy of the event name (a caller's text may not outlive it); a name
    // that is not one of the four events is dropped.
    void broadcast(std::string_view event, std::string data);

    // A receiver for one event stream: it sees only what is published after this call.
    HubReceiver subscribe();
    // For a stream that fell behind and missed the messages numbered [from, to): the
    // newest message of each event among them that no later message of that event
    // replaces, in the order they were published. Every event is a state (the project to load, the level, the pose, the
    // keys held), so a page that gets these and then reads on from `to` is up to date;
    // without them a pose that ended camera mode or a project change could be lost.
    std::vector<HubMessage> missed_states(std::uint64_t from, std::uint64_t to) const;
    // Called on the publishing thread after each message that went out (see channel.h);
    // how event streams learn that there is something to read.
    std::uint64_t add_publish_listener(std::function<void()> fn) { return events_.add_listener(std::move(fn)); }
    void remove_publish_listener(std::uint64_t id) { events_.remove_listener(id); }

    std::string project() const;
    void set_project(std::string text);

    void put_image(std::string id, std::string mime, std::vector<std::uint8_t> bytes);
    std::optional<StoredImage> image(const std::string& id) const;
    // Removes every image whose id is not in `keep`.
    void retain_images(const std::unordered_set<std::string>& keep);
    std::vector<std::string> image_ids() const;

    std::optional<std::uint16_t> port() const;
    void set_port(std::uint16_t port);

    // The range in which the server found no free port, once it gave up; none otherwise.
    struct PortRange {
        std::uint16_t first = 0, last = 0;
    };
    std::optional<PortRange> no_free_port() const;
    void set_no_free_port(std::uint16_t first, std::uint16_t last);

    // Number of open event-stream responses; also the publish gate.
    std::atomic<std::size_t> clients{0};

private:
    struct LastSent {
        std::optional<std::uint64_t> number;
        std::string data;
    };

    // Held across a send and the record of its number, so that the record of each event
    // is always its newest message.
    mutable std::mutex publish_mutex_;
    std::array<LastSent, 4> last_sent_;  // one per event, in the order of kEventNames
    BroadcastSender<HubMessage> events_;
    mutable std::shared_mutex project_mutex_;
    std::string project_ = "null";
    mutable std::shared_mutex images_mutex_;
    std::unordered_map<std::string, StoredImage> images_;
    mutable std::shared_mutex port_mutex_;
    std::optional<std::uint16_t> port_;
    std::optional<PortRange> no_free_port_;
};

// Keeps `clients` raised for as long as one event-stream response lives.
class ClientGuard {
public:
    explicit ClientGuard(std::shared_ptr<ObsHub> hub) : hub_(std::move(hub)) { hub_->clients.fetch_add(1); }
    ClientGuard(const ClientGuard&) = delete;
    ClientGuard& operator=(const ClientGuard&) = delete;
    ~ClientGuard() { hub_->clients.fetch_sub(1); }
    ObsHub& hub() const { return *hub_; }

private:
    std::shared_ptr<ObsHub> hub_;
};

}  // namespace vz::obs
