// The asset table that the build links into the executable (tools/assets_blob.S.in).
#include <cstdint>
#include <cstdio>
#include <span>

#include "framework/assets.h"

// The blob's size comes from these two linked-in symbols: the end address minus the start address.
extern "C" const std::uint8_t vz_assets_blob[];
extern "C" const std::uint8_t vz_assets_blob_end[];

namespace vz::fw {

const AssetTable& embedded_asset_table() {
    // Built once, on the first call, and shared by every caller after that. A blob that fails to
    // parse is reported on stderr and replaced by a default-constructed table, so this never
    // throws.
    static const AssetTable table = [] {
        try {
            return AssetTable::from_blob(std::span<const std::uint8_t>(
                vz_assets_blob, static_cast<std::size_t>(vz_assets_blob_end - vz_assets_blob)));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Vozimbra: tabela de páginas inválida: %s\n", e.what());
            return AssetTable{};
        }
    }();
    return table;
}

}  // namespace vz::fw
