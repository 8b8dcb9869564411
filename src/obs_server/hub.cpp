#include "obs_server/hub.h"

#include <mutex>

namespace vz::obs {

ObsHub::ObsHub() : events_(kChannelSlots) {}

namespace {
const std::string_view* static_event_name(std::string_view name) {
    static constexpr std::string_view kNames[] = {kEventProject, kEventLevels, kEventCamera, kEventInput};
    for (const auto& known : kNames) {
        if (known == name) return &known;
    }
    return nullptr;
}
}  // namespace

void ObsHub::broadcast(std::string_view event, std::string data) {
    if (clients.load() == 0) return;
    const std::string_view* name = static_event_name(event);
    if (!name) return;
    // Fails only when every stream left between the check and the send: nothing to do then.
    events_.send(HubMessage{*name, std::move(data)});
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
