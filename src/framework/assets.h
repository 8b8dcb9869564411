// The page files packed into the executable, and the lookup that serves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vz::fw {

// Read-only table of Brotli-compressed files keyed by exact path ("/index.html").
class AssetTable {
public:
    struct Entry {
        std::span<const std::uint8_t> compressed;
        std::size_t size = 0;  // decompressed size, a hint for the decoder
    };

    AssetTable();
    // Parses a blob written by tools/pack_assets. Throws std::runtime_error on a malformed blob.
    static AssetTable from_blob(std::span<const std::uint8_t> blob);
    // Keeps its own copy of the data (tests, tools).
    static AssetTable from_files(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& compressed);

    const Entry* find(std::string_view path) const;
    std::vector<std::string> paths() const;
    std::size_t size() const { return index_.size(); }

    // Files at least this large once decompressed (the camera runtime, the face model)
    // are decompressed once and kept: each camera start asks for them again, and their
    // decompression takes a good part of a second on the thread that serves the pages.
    static constexpr std::size_t kKeepFrom = std::size_t{1} << 20;
    // The decompressed bytes of an entry of this table. Throws like brotli_decompress.
    std::shared_ptr<const std::vector<std::uint8_t>> decompressed(const Entry& e) const;
    // How many times a file of kKeepFrom bytes or more has been decompressed.
    std::size_t large_decompressions() const;

private:
    struct Kept;
    std::shared_ptr<Kept> kept_;
    std::unordered_map<std::string, Entry> index_;
    std::vector<std::vector<std::uint8_t>> owned_;
};

struct Asset {
    std::string path;  // the table's path of the file found ("/index.html" for a fallback)
    std::vector<std::uint8_t> bytes;
    std::string mime;
    std::optional<std::string> csp;  // pages only
};

struct AssetResult {
    std::optional<Asset> asset;
    std::string error;  // set when asset is empty
};

// Request path -> the table's path and entry, following the page-serving rules:
// percent-decoding, then the path itself, path.html, path/index.html and finally
// index.html. Nothing is decompressed. Null when even index.html is missing.
struct AssetLocation {
    std::string path;
    const AssetTable::Entry* entry = nullptr;
};
std::optional<AssetLocation> locate_embedded_asset(const AssetTable& table, std::string_view request_path);

// locate_embedded_asset, then the bytes. The content type is the file found's own:
// a missing script answered with the main page is typed as the page it is.
// page_csp is attached to files whose name ends ".html".
AssetResult resolve_embedded_asset(const AssetTable& table, std::string_view request_path,
                                   const std::string& page_csp);

// Content type from the bytes' signature, else from the requested name's extension.
std::string asset_content_type(std::string_view request_path, std::span<const std::uint8_t> bytes);

std::string percent_decode_lossy(std::string_view in);
// Brotli; throws std::runtime_error("Unexpected EOF") and the like on a bad stream.
std::vector<std::uint8_t> brotli_decompress(std::span<const std::uint8_t> in, std::size_t size_hint);

// Brotli at the given quality (tests and tools build tables with it).
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> in, int quality = 5);
std::vector<std::uint8_t> brotli_compress(std::string_view text, int quality = 5);

// The table linked into the executable (empty where none is linked in).
const AssetTable& embedded_asset_table();

}  // namespace vz::fw
