// Native objects a page knows by number (a pending update, downloaded bytes). Each
// belongs to the window that made it: another window can neither use nor close it.
// The framework keeps one table in its shared state; pages release entries with
// "plugin:resources|close".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include <nlohmann/json.hpp>

namespace vz::fw {

// A resource number as a page sends it: an integer from 0 to 2^32 - 1, else nothing.
inline std::optional<std::uint32_t> resource_number(const nlohmann::json& v) {
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > UINT32_MAX) return std::nullopt;
    return v.get<std::uint32_t>();
}

class ResourceTable {
public:
    template <class T>
    std::uint32_t add(const std::string& owner, std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        std::uint32_t rid = next_++;
        std::shared_ptr<void> stored = std::const_pointer_cast<std::remove_cv_t<T>>(std::move(value));
        entries_.emplace(rid, Entry{owner, std::type_index(typeid(T)), std::move(stored)});
        return rid;
    }

    // Null when there is no such resource of this type for this window.
    template <class T>
    std::shared_ptr<T> get(const std::string& owner, std::uint32_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end() || it->second.owner != owner || it->second.type != typeid(T)) return nullptr;
        return std::static_pointer_cast<T>(it->second.value);
    }

    // Like get, and the entry is gone afterwards.
    template <class T>
    std::shared_ptr<T> take(const std::string& owner, std::uint32_t rid) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end() || it->second.owner != owner || it->second.type != typeid(T)) return nullptr;
        auto value = std::static_pointer_cast<T>(std::move(it->second.value));
        entries_.erase(it);
        return value;
    }

    // False when the window holds no resource with this number.
    bool close(const std::string& owner, std::uint32_t rid) {
        std::shared_ptr<void> released;  // destroyed outside the lock
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end() || it->second.owner != owner) return false;
        released = std::move(it->second.value);
        entries_.erase(it);
        return true;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        std::string owner;
        std::type_index type;
        std::shared_ptr<void> value;
    };
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;
    std::uint32_t next_ = 1;
};

}  // namespace vz::fw
