// Process-wide shared state, registered once at start-up and looked up by type.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace vz::fw {

class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted) {
            throw std::logic_error(std::string("state for type '") + typeid(T).name() +
                                   "' is already being managed");
        }
    }

    // Null when the type was never registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Looking up a type that was never registered is a programming error.
template <class T>
std::shared_ptr<T> find_managed_state(const StateRegistry& registry) {
    auto value = registry.try_get<T>();
    if (!value) {
        throw std::logic_error(std::string("state not managed for field of type '") +
                               typeid(T).name() + "'; it was looked up before it was registered");
    }
    return value;
}

}  // namespace vz::fw
