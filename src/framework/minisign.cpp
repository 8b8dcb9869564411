/*
 * Parses minisign public keys and signature files and checks signatures with libsodium. Both
 * parsers accept the plain text or its Base64, split it into lines, decode each Base64 line and
 * check its length and algorithm bytes before copying fields out. verify checks the key id, then
 * the Ed25519 signature over the data or its BLAKE2b-512 hash, then the global signature over the
 * signature and trusted comment; every failure throws Error with a reason.
 */
#include "framework/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium.h>

namespace vz::fw::minisign {

namespace {

void ensure_sodium() {
    // sodium_init returns 1 when libsodium is already set up, so only a negative result is a
    // failure, and this may run before each use.
    if (sodium_init() < 0) throw Error("the signature library cannot start");
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::vector<std::uint8_t> from_base64(std::string_view text, const char* what) {
    ensure_sodium();
    text = trim(text);
    // Four Base64 characters give at most three bytes, so this buffer, with three bytes to spare,
    // holds any decoding of the text.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Line ends inside the text are skipped, and the decoder must stop exactly at the text's end,
    // so trailing characters that are not Base64 make the whole value invalid.
    if (text.empty() || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        throw Error(std::string(what) + " is not valid Base64");
    }
    out.resize(len);
    return out;
}

// Lines without their line ends; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        // A CRLF line end loses its carriage return too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

PublicKey parse_public_key(std::string_view configured) {
    configured = trim(configured);
    if (configured.empty()) throw Error("no public key is configured");
    std::string_view key_line = configured;
    std::string file_text;
    // A value starting with "RW" is taken as the bare key line; anything else is taken as Base64
    // of the two-line key file.
    if (!configured.starts_with("RW")) {
        // The configured form: Base64 of the whole key file.
        auto raw = from_base64(configured, "the public key");
        file_text.assign(raw.begin(), raw.end());
        auto lines = lines_of(file_text);
        if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
            throw Error("the public key is not a minisign public key file");
        key_line = lines[1];
    }
    auto bytes = from_base64(key_line, "the public key line");
    // 42 bytes: two algorithm bytes, which must be "Ed", then an 8-byte key id and a 32-byte
    // Ed25519 key.
    if (bytes.size() != 42 || bytes[0] != 'E' || bytes[1] != 'd')
        throw Error("the public key is not an Ed25519 minisign key");
    PublicKey key;
    std::copy_n(bytes.begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes.begin() + 10, 32, key.key.begin());
    return key;
}

Signature parse_signature(std::string_view input) {
    input = trim(input);
    std::string text;
    if (input.starts_with(kUntrusted)) {
        text.assign(input);
    } else {
        auto raw = from_base64(input, "the signature");
        text.assign(raw.begin(), raw.end());
    }
    auto lines = lines_of(text);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature over it.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        throw Error("the signature is not a minisign signature file");
    auto sig = from_base64(lines[1], "the signature line");
    // 74 bytes: "Ed" or "ED" (a second byte of 'D' marks a prehashed signature), then an 8-byte
    // key id and a 64-byte signature.
    if (sig.size() != 74 || sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D'))
        throw Error("the signature is not an Ed25519 minisign signature");
    auto global = from_base64(lines[3], "the trusted comment's signature");
    if (global.size() != 64) throw Error("the trusted comment's signature has the wrong length");
    Signature s;
    s.prehashed = sig[1] == 'D';
    std::copy_n(sig.begin() + 2, 8, s.key_id.begin());
    std::copy_n(sig.begin() + 10, 64, s.signature.begin());
    s.trusted_comment.assign(lines[2].substr(kTrusted.size()));
    std::copy_n(global.begin(), 64, s.global_signature.begin());
    return s;
}

void verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
    ensure_sodium();
    // Checked first, so that a key mismatch gets its own reason rather than a failed signature.
    if (key.key_id != sig.key_id) throw Error("the update was signed with a different key");
    int rc;
    if (sig.prehashed) {
        std::array<std::uint8_t, 64> hash{};
        // Unkeyed generichash with a 64-byte output is BLAKE2b-512, the hash that a prehashed
        // signature covers.
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (rc != 0) throw Error("the signature does not match the update");
    // The trusted comment is signed together with the file's signature.
    std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        throw Error("the signature's trusted comment was altered");
}

}  // namespace vz::fw::minisign
