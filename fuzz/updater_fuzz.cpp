// The update manifest as the update server sends it, the signature file it carries,
// the configured public key and the version order. The seeds hold manifests signed
// with the key below over kPayload, so the mutations reach the signature check.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "framework/minisign.h"
#include "framework/updater.h"
#include "fuzz_support.h"

namespace {

namespace mn = vz::fw::minisign;
namespace up = vz::fw::updater;

constexpr std::string_view kPayload = "vozimbra fuzz payload";
constexpr std::string_view kCurrent = "1.2.3";

std::string base64(std::string_view raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A fixed key pair (the seeds are signed with it), configured as the app holds a key.
const std::string& configured_key() {
    static const std::string key = [] {
        FUZZ_CHECK(sodium_init() >= 0);
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        std::string raw = "Ed";
        raw += "FUZZKEY1";
        raw.append(pk.begin(), pk.end());
        return base64("untrusted comment: minisign public key 46555A5A4B455931\n" + base64(raw) + "\n");
    }();
    return key;
}

std::span<const std::uint8_t> payload() {
    return {reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size()};
}

void check_version_order(std::string_view text) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return;
    const auto a = text.substr(0, nl), b = text.substr(nl + 1);
    const auto ab = up::compare_versions(a, b), ba = up::compare_versions(b, a);
    FUZZ_CHECK(ab.has_value() == ba.has_value());
    if (ab) {
        FUZZ_CHECK(*ab == -*ba);
        FUZZ_CHECK(up::compare_versions(a, a) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vz::fuzz::text_of(data, size);
    const mn::PublicKey key = mn::parse_public_key(configured_key());

    // Only the updater's own errors may come out: anything else would end the check task.
    up::Settings settings{"", configured_key(), std::string(kCurrent), up::platform_target(), false};
    try {
        if (auto release = up::parse_manifest(text, settings)) {
            FUZZ_CHECK(up::compare_versions(release->version, kCurrent) == 1);
            FUZZ_CHECK(up::url_allowed(release->url, false));
            try {
                up::verify_update(settings, *release, payload());
            } catch (const up::UpdateError&) {
            }
        }
    } catch (const up::UpdateError&) {
    }

    try {
        const mn::Signature sig = mn::parse_signature(text);
        try {
            mn::verify(key, sig, payload());
        } catch (const mn::Error&) {
        }
    } catch (const mn::Error&) {
    }

    try {
        (void)mn::parse_public_key(text);
    } catch (const mn::Error&) {
    }

    check_version_order(text);
    (void)up::url_allowed(text, true);
    return 0;
}
