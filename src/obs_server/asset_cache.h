// The embedded pages and scripts as the broadcast server hands them out: each asset is
// decompressed once, on its first request, and kept; bounded by the asset table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/assets.h"

namespace vz::obs::detail {

struct CachedAsset {
    std::string mime;
    bool page = false;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

class AssetCache {
public:
    // The decompressed asset at `at`; with `keep` off it is decompressed again on every
    // call and not kept (the benchmark's baseline). Throws on a damaged entry.
    std::shared_ptr<const CachedAsset> get(const fw::AssetTable& table, const fw::AssetLocation& at, bool keep);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const CachedAsset>> by_path_;
};

}  // namespace vz::obs::detail
