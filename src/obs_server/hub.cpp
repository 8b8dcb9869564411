#include "obs_server/hub.h"

#include <mutex>
#include <utility>

namespace vz::obs {

ObsHub::ObsHub() : events_(kChannelSlots) {}

namespace {
// The program's own copy of an event name and its place in kEventNames; none for a name
// that is not one of the four events.
std::optional<std::size_t> event_index(std::string_view name) {
    for (std::size_t i = 0; i < kEventNames.size(); ++i) {
        if (kEventNames[i] == name) return i;
    }
    return std::nullopt;
}
}  // namespace

void ObsHub::broadcast(std::string_view event, std::string data) {
    if (clients.load() == 0) return;
    const auto index = event_index(event);
    if (!index) return;
    std::string copy = data;
    std::lock_guard lock(publish_mutex_);
    // Fails only when every stream left between the check and the send: nothing to do then.
    const auto number = events_.send(HubMessage{kEventNames[*index], std::move(data)});
    if (!number) return;
    auto& last = last_sent_[*index];
    last.number = number;
    last.data.swap(copy);
}

std::vector<HubMessage> ObsHub::missed_states(std::uint64_t from, std::uint64_t to) const {
    // In the order they were published, as a page that kept up got them: a pose sent
    // before a project change must not reach a slow page after it.
    std::array<std::pair<std::uint64_t, std::size_t>, kEventNames.size()> found;
    std::size_t count = 0;
    std::vector<HubMessage> out;
    std::lock_guard lock(publish_mutex_);
    for (std::size_t i = 0; i < kEventNames.size(); ++i) {
        const auto& last = last_sent_[i];
        if (!last.number || *last.number < from || *last.number >= to) continue;
        // Four events at most: each goes in at its place among those found so far.
        std::size_t at = count++;
        for (; at > 0 && found[at - 1].first > *last.number; --at) found[at] = found[at - 1];
        found[at] = {*last.number, i};
    }
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) out.push_back({kEventNames[found[k].second], last_sent_[found[k].second].data});
    return out;
}

HubReceiver ObsHub::subscribe() { return events_.subscribe(); }

std::string ObsHub::project() const {
    std::shared_lock lock(project_mutex_);
    return project_;
}

void ObsHub::set_project(std::string text) {
    {
        std::unique_lock lock(project_mutex_);
        project_.swap(text);
    }
    // `text` now holds the previous project, freed outside the lock.
}

void ObsHub::put_image(std::string id, std::string mime, std::vector<std::uint8_t> bytes) {
    StoredImage entry{std::move(mime), std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))};
    std::unique_lock lock(images_mutex_);
    images_.insert_or_assign(std::move(id), std::move(entry));
}

std::optional<StoredImage> ObsHub::image(const std::string& id) const {
    std::shared_lock lock(images_mutex_);
    auto it = images_.find(id);
    if (it == images_.end()) return std::nullopt;
    return it->second;
}

void ObsHub::retain_images(const std::unordered_set<std::string>& keep) {
    std::unique_lock lock(images_mutex_);
    std::erase_if(images_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

std::vector<std::string> ObsHub::image_ids() const {
    std::shared_lock lock(images_mutex_);
    std::vector<std::string> ids;
    ids.reserve(images_.size());
    for (const auto& [id, img] : images_) ids.push_back(id);
    return ids;
}

std::optional<std::uint16_t> ObsHub::port() const {
    std::shared_lock lock(port_mutex_);
    return port_;
}

void ObsHub::set_port(std::uint16_t port) {
    std::unique_lock lock(port_mutex_);
    port_ = port;
}

std::optional<ObsHub::PortRange> ObsHub::no_free_port() const {
    std::shared_lock lock(port_mutex_);
    return no_free_port_;
}

void ObsHub::set_no_free_port(std::uint16_t first, std::uint16_t last) {
    std::unique_lock lock(port_mutex_);
    no_free_port_ = PortRange{first, last};
}

}  // namespace vz::obs
