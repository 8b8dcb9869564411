// Page-file lookup by request path: percent-decoding, UTF-8 repair, the fallbacks and
// the content type.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "framework/utf8.h"
#include "fuzz_support.h"

namespace {

using vz::fw::AssetTable;

// Quality 1 keeps table construction fast; the table holds compressed bytes.
std::vector<std::uint8_t> packed(std::string_view text) { return vz::fw::brotli_compress(text, 1); }

// Built once and shared by every input. It includes a non-ASCII name, an empty file and a
// truncated stream, so fuzzed paths can reach those cases.
const AssetTable& table() {
    static const AssetTable t = [] {
        std::vector<std::uint8_t> broken = packed("export const cut = 'short';");
        // Keeps only the first half of the compressed bytes, so this entry's stream is cut short.
        broken.resize(broken.size() / 2);
        return AssetTable::from_files({
            {"/index.html", packed("<html>main</html>")},
            {"/obs.html", packed("<html>obs</html>")},
            {"/assets/engine-X.js", packed("export const engine = 1;")},
            {"/assets/img.png", packed(std::string("\x89PNG\r\n\x1a\n", 8) + "rest")},
            {"/assets/icon.svg", packed("<svg xmlns='http://www.w3.org/2000/svg'/>")},
            {"/docs/index.html", packed("<html>docs</html>")},
            {"/caf\xC3\xA9.txt", packed("caf\xC3\xA9")},
            {"/assets/broken.js", broken},
            {"/empty.json", packed("")},
        });
    }();
    return t;
}

// The same judgement, one code point at a time.
bool valid_by_code_points(std::string_view s) {
    // The loop has no increment because next_code_point advances i; it stops at the first
    // ill-formed sequence.
    for (std::size_t i = 0; i < s.size();)
        if (vz::fw::next_code_point(s, i) == vz::fw::kIllFormed) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz::fw;
    const auto path = vz::fuzz::text_of(data, size);

    const bool valid = is_valid_utf8(path);
    // The whole-string check must agree with decoding one code point at a time.
    FUZZ_CHECK(valid == valid_by_code_points(path));
    const std::string repaired = to_valid_utf8(path);
    FUZZ_CHECK(is_valid_utf8(repaired));
    // Repair must leave valid text unchanged and must change any invalid text.
    FUZZ_CHECK(valid == (repaired == path));

    const std::string decoded = percent_decode(path);
    // Decoding never lengthens the text: each "%XX" collapses three bytes into one.
    FUZZ_CHECK(decoded.size() <= path.size());
    FUZZ_CHECK(is_valid_utf8(percent_decode_lossy(path)));

    const auto found = resolve_embedded_asset(table(), path, "default-src 'self'");
    // Exactly one of the asset and the error is set.
    FUZZ_CHECK(found.asset.has_value() != !found.error.empty());
    if (found.asset) {
        FUZZ_CHECK(!found.asset->mime.empty());
        // The content type must be printable ASCII so it can go into a header.
        for (unsigned char c : found.asset->mime) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    }
    (void)asset_content_type(path, std::span(data, size));
    return 0;
}
