#include "obs_server/asset_cache.h"

namespace vz::obs::detail {

std::shared_ptr<const CachedAsset> AssetCache::get(const fw::AssetTable& table, const fw::AssetLocation& at, bool keep) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = by_path_.find(at.path); it != by_path_.end()) return it->second;
    }
    auto entry = std::make_shared<CachedAsset>();
    // The table keeps large files itself; sharing its copy holds each one only once.
    entry->bytes = table.decompressed(*at.entry);
    entry->mime = fw::asset_content_type(at.path, *entry->bytes);
    entry->page = at.path.ends_with(".html");
    if (!keep) return entry;
    std::lock_guard lock(mutex_);
    return by_path_.try_emplace(at.path, std::move(entry)).first->second;
}

}  // namespace vz::obs::detail
