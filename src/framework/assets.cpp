/*
 * Turns a packed blob, or a list of in-memory files, into a path-keyed index of Brotli-compressed
 * spans, and serves a request path from it. locate_embedded_asset maps the request to a table key
 * through fallbacks. resolve_embedded_asset then asks the table's decompressed(), which keeps
 * results of kKeepFrom bytes or more in a mutex-guarded map shared by copies of the table. Last,
 * asset_content_type types the bytes by signature or by extension. Entries built by from_blob are
 * spans into the blob itself, so the blob must outlive the table.
 */
#include "framework/assets.h"
#include "framework/utf8.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace vz::fw {
namespace {

// Little-endian: b[pos] is the lowest byte, so 01 00 00 00 reads as 1. Throws rather than reading
// past the end when fewer than four bytes remain.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t& pos) {
    if (pos + 4 > b.size()) throw std::runtime_error("asset table truncated");
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[pos + i];
    pos += 4;
    return v;
}

// Low half first, so the eight bytes form one little-endian 64-bit value.
std::uint64_t read_u64(std::span<const std::uint8_t> b, std::size_t& pos) {
    std::uint64_t lo = read_u32(b, pos);
    std::uint64_t hi = read_u32(b, pos);
    return lo | (hi << 32);
}

// False, rather than reading past the end, when the buffer is too short to hold sig at offset at.
bool starts_with(std::span<const std::uint8_t> b, std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::string lower(std::string_view s) {
    std::string r(s);
    // Each byte goes through unsigned char, so bytes above 0x7F never reach std::tolower as
    // negative values.
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

// Only the last segment counts, so "a.b/c" has no extension, "x.tar.gz" gives "gz" and "file."
// gives an empty view.
std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// The first matching signature wins; nullptr sends the caller to the extension table.
const char* sniff(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
    // RIFF files differ only by the form type at offset 8, so both parts are checked.
    if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return "image/webp";
    if (starts_with(b, "RIFF"sv) && starts_with(b, "WAVE"sv, 8)) return "audio/x-wav";
    if (starts_with(b, "wOFF"sv) || starts_with(b, "wOF2"sv)) return "application/font-woff";
    // The sv literal keeps the leading NUL byte, which a plain C string would end at.
    if (starts_with(b, "\0asm"sv)) return "application/wasm";
    if (starts_with(b, "%PDF-"sv)) return "application/pdf";
    if (starts_with(b, "PK\x03\x04"sv)) return "application/zip";
    if (starts_with(b, "\x1f\x8b"sv)) return "application/gzip";
    if (starts_with(b, "OggS"sv)) return "audio/ogg";
    if (starts_with(b, "fLaC"sv)) return "audio/x-flac";
    if (starts_with(b, "ID3"sv)) return "audio/mpeg";
    // MP4 has no signature at offset 0; its box name "ftyp" sits at offset 4.
    if (starts_with(b, "ftyp"sv, 4)) return "video/mp4";
    if (starts_with(b, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
    if (starts_with(b, "OTTO"sv)) return "application/font-sfnt";
    return nullptr;
}

}  // namespace

// Blob layout as read here: "VZA1", a u32 count, then for each entry a u32 path length, the path
// bytes, and three u64s: decompressed size, offset and length of the compressed bytes within the
// blob. An empty blob gives an empty table. Under 8 bytes or a wrong tag throws. A repeated path
// replaces the earlier entry.
AssetTable AssetTable::from_blob(std::span<const std::uint8_t> blob) {
    AssetTable t;
    if (blob.empty()) return t;
    if (blob.size() < 8 || std::memcmp(blob.data(), "VZA1", 4) != 0) throw std::runtime_error("not an asset table");
    std::size_t pos = 4;
    std::uint32_t count = read_u32(blob, pos);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = read_u32(blob, pos);
        if (pos + len > blob.size()) throw std::runtime_error("asset table truncated");
        std::string path(reinterpret_cast<const char*>(blob.data() + pos), len);
        pos += len;
        std::uint64_t raw = read_u64(blob, pos);
        std::uint64_t offset = read_u64(blob, pos);
        std::uint64_t size = read_u64(blob, pos);
        // Offset is bounded first, so blob.size() - offset cannot wrap and size is compared
        // without an addition that could overflow.
        if (offset > blob.size() || size > blob.size() - offset) throw std::runtime_error("asset entry out of range");
        t.index_[path] = Entry{blob.subspan(offset, size), static_cast<std::size_t>(raw)};
    }
    return t;
}

AssetTable AssetTable::from_files(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    AssetTable t;
    t.owned_.reserve(files.size());
    for (const auto& [path, data] : files) {
        t.owned_.push_back(data);
        // Size 0 means no hint, so brotli_decompress starts from four times the compressed length.
        t.index_[path] = Entry{std::span<const std::uint8_t>(t.owned_.back()), 0};
    }
    return t;
}

const AssetTable::Entry* AssetTable::find(std::string_view path) const {
    // The index is keyed by std::string, so the view is copied for each lookup.
    auto it = index_.find(std::string(path));
    return it == index_.end() ? nullptr : &it->second;
}

std::vector<std::string> AssetTable::paths() const {
    std::vector<std::string> out;
    for (const auto& [p, e] : index_) out.push_back(p);
    // Sorted because the unordered map's order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
}

// Percent escapes can decode to bytes that are not UTF-8, so the result is passed through
// to_valid_utf8.
std::string percent_decode_lossy(std::string_view in) { return to_valid_utf8(percent_decode(in)); }

std::vector<std::uint8_t> brotli_decompress(std::span<const std::uint8_t> in, std::size_t size_hint) {
    std::vector<std::uint8_t> out;
    // The buffer starts at the hint, or at four times the input when the hint is 0, and never
    // below 64 bytes: a 100-byte input with no hint starts at 400.
    out.resize(std::max<std::size_t>(size_hint ? size_hint : in.size() * 4, 64));
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) throw std::runtime_error("out of memory");
    std::size_t avail_in = in.size();
    const std::uint8_t* next_in = in.data();
    std::size_t produced = 0;
    BrotliDecoderResult r;
    for (;;) {
        std::size_t avail_out = out.size() - produced;
        std::uint8_t* next_out = out.data() + produced;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder moved next_out, so the bytes written so far are the buffer size minus what
        // is left.
        produced = out.size() - avail_out;
        // Doubling keeps the number of decoder calls logarithmic in the output size.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) { out.resize(out.size() * 2); continue; }
        break;
    }
    std::string err;
    // NEEDS_MORE_INPUT after all input was given means a truncated stream. Input left over after a
    // finished stream is refused as well.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) err = "Unexpected EOF";
    else if (r == BROTLI_DECODER_RESULT_ERROR)
        err = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
    else if (avail_in != 0) err = "brotli: trailing data after the stream";
    // The decoder is destroyed before any throw, so no error path leaks it.
    BrotliDecoderDestroyInstance(st);
    if (!err.empty()) throw std::runtime_error(err);
    out.resize(produced);
    return out;
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> in, int quality) {
    // Sized at the encoder's worst-case bound plus slack, so the one-shot call always has room;
    // size goes in as capacity and comes back as the bytes written.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                               out.data()))
        throw std::runtime_error("brotli: cannot compress");
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> brotli_compress(std::string_view text, int quality) {
    return brotli_compress(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), quality);
}

std::string asset_content_type(std::string_view request_path, std::span<const std::uint8_t> bytes) {
    std::string ext = lower(extension_of(request_path));
    // SVG is text, and its type comes only from its extension; every other name tries the byte
    // signature first.
    if (ext != "svg") {
        if (const char* t = sniff(bytes)) return t;
    }
    static const std::pair<const char*, const char*> table[] = {
        {"bin", "application/octet-stream"}, {"css", "text/css"}, {"less", "text/css"},
        {"sass", "text/css"}, {"styl", "text/css"}, {"csv", "text/csv"}, {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
        {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},
        {"rtf", "application/rtf"}, {"svg", "image/svg+xml"}, {"txt", "text/plain"},
    };
    // The extension was lowered, so "/App.JS" finds "js" and is typed text/javascript.
    for (const auto& [e, t] : table)
        if (ext == e) return t;
    // An unknown or missing extension is served as HTML.
    return "text/html";
}

// Behind a shared_ptr, so copies of a table share one cache and one counter. The cache is keyed by
// the address of the compressed bytes, which differs for each entry of a table.
struct AssetTable::Kept {
    std::mutex mutex;
    std::unordered_map<const std::uint8_t*, std::shared_ptr<const std::vector<std::uint8_t>>> bytes;
    std::size_t large_decompressions = 0;
};

AssetTable::AssetTable() : kept_(std::make_shared<Kept>()) {}

std::shared_ptr<const std::vector<std::uint8_t>> AssetTable::decompressed(const Entry& e) const {
    const std::uint8_t* key = e.compressed.data();
    {
        std::lock_guard lock(kept_->mutex);
        if (auto it = kept_->bytes.find(key); it != kept_->bytes.end()) return it->second;
    }
    // Decompressed outside the lock: a second request for another file never waits.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(brotli_decompress(e.compressed, e.size));
    // Smaller files are decompressed on each request and never kept. Two threads missing on the
    // same large file both decompress and both count; emplace keeps the first one stored.
    if (bytes->size() >= kKeepFrom) {
        std::lock_guard lock(kept_->mutex);
        ++kept_->large_decompressions;
        kept_->bytes.emplace(key, bytes);
    }
    return bytes;
}

std::size_t AssetTable::large_decompressions() const {
    // Read under the same lock that guards its increment.
    std::lock_guard lock(kept_->mutex);
    return kept_->large_decompressions;
}

// Example: "/docs/" decodes to "/docs", and after the trailing slash and then the leading slash
// are removed, it is "docs". The lookup then tries "/docs", "/docs.html", "/docs/index.html" and
// "/index.html". Only one trailing slash is dropped, and an empty path becomes "index.html".
std::optional<AssetLocation> locate_embedded_asset(const AssetTable& table, std::string_view request_path) {
    std::string path = percent_decode_lossy(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& c : candidates) {
        std::string key = "/" + c;
        if (const AssetTable::Entry* e = table.find(key)) return AssetLocation{std::move(key), e};
    }
    return std::nullopt;
}

AssetResult resolve_embedded_asset(const AssetTable& table, std::string_view request_path,
                                   const std::string& page_csp) {
    auto found = locate_embedded_asset(table, request_path);
    // The error text repeats the decoded request path, not the keys tried, with "index.html" for
    // an empty path.
    if (!found) {
        std::string path = percent_decode_lossy(request_path);
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        return AssetResult{std::nullopt, "asset not found: " + (path.empty() ? std::string("index.html") : path)};
    }
    const std::string& key = found->path;
    AssetResult res;
    Asset a;
    try {
        // Copies the shared bytes into the Asset. A decoding failure is turned into res.error
        // instead of being thrown.
        a.bytes = *table.decompressed(*found->entry);
    } catch (const std::exception& ex) {
        res.error = "failed to read asset " + key + ": " + ex.what();
        return res;
    }
    a.mime = asset_content_type(key, a.bytes);
    // Decided by the key found, so a request that fell back to index.html also gets the page CSP.
    if (key.ends_with(".html")) a.csp = page_csp;
    a.path = key;
    res.asset = std::move(a);
    return res;
}

}  // namespace vz::fw
