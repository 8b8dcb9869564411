// Minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 hash) checked
// with libsodium. Updates are installed only when verify() accepts them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vz::fw::minisign {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": signs BLAKE2b-512 of the file; "Ed": the file itself
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The configured key: Base64 of the public key file (its comment line and key line).
// The bare key line is accepted too. Throws Error when it is not a minisign key.
PublicKey parse_public_key(std::string_view configured);

// A signature file's text, or that text in Base64 (as update manifests carry it).
Signature parse_signature(std::string_view text_or_base64);

// Throws Error with the reason unless the signature was made by this key over these
// bytes, trusted comment included.
void verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

}  // namespace vz::fw::minisign
