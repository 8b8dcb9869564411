// A minisign key pair made for one test run, and signatures in the forms the updater
// reads: the public key file and the signature file, each as Base64 of its text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <sodium.h>

namespace vz::test {

// Makes a fresh Ed25519 key pair and an 8-byte random key id at construction; every output below
// is built from these three arrays.
class TestKey {
public:
    TestKey() {
        // libsodium must be initialized before any other call; it returns -1 on failure, and
        // calling it more than once is allowed.
        if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
        crypto_sign_keypair(pk_.data(), sk_.data());
        randombytes_buf(id_.data(), id_.size());
    }

    // As the configuration holds it.
    std::string pubkey() const {
        // The key line is "Ed" (2 bytes), the id (8) and the public key (32), 42 bytes in Base64.
        // The whole two-line file is then Base64-encoded again, which is the form this returns.
        std::string line = b64(concat("Ed", id_, pk_));
        // hex prints the id from its last byte to its first.
        return b64("untrusted comment: minisign public key " + hex(id_) + "\n" + line + "\n");
    }
    // The bare key line, encoded once, without the comment wrapper.
    std::string pubkey_line() const { return b64(concat("Ed", id_, pk_)); }

    // As a manifest carries it. `prehashed`: BLAKE2b-512 of the file is signed ("ED").
    std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                     const std::string& trusted = "timestamp:1767225600\tfile:vozimbra") const {
        std::array<std::uint8_t, 64> sig{};
        // Prehashed, the signature covers the 64-byte BLAKE2b hash from crypto_generichash with no
        // key; otherwise it covers the raw data.
        if (prehashed) {
            std::array<std::uint8_t, 64> hash{};
            crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk_.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk_.data());
        }
        std::string signed_comment(sig.begin(), sig.end());
        signed_comment += trusted;
        // The global signature covers the 64-byte file signature followed by the trusted comment
        // text, tying that comment to this signature.
        std::array<std::uint8_t, 64> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                             signed_comment.size(), sk_.data());
        // The algorithm tag follows the mode, ED when prehashed and Ed otherwise, so a verifier
        // knows whether to hash before checking.
        std::string file = "untrusted comment: signature from minisign secret key\n" +
                           b64(concat(prehashed ? "ED" : "Ed", id_, sig)) + "\ntrusted comment: " + trusted + "\n" +
                           b64(std::string(global.begin(), global.end())) + "\n";
        return b64(file);
    }
    // This overload always signs prehashed, with the default trusted comment.
    std::string sign(const std::string& data) const {
        return sign(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }

    static std::string b64(const std::string& raw) {
        std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);  // the terminating NUL
        return out;
    }
    static std::string unb64(const std::string& text) {
        // Decoded bytes are never more than the Base64 text, so text.size() is room enough; len
        // receives the real length.
        std::string out(text.size(), '\0');
        std::size_t len = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        out.resize(len);
        return out;
    }

private:
    template <std::size_t A, std::size_t B>
    static std::string concat(const char* alg, const std::array<std::uint8_t, A>& a, const std::array<std::uint8_t, B>& b) {
        std::string s(alg);
        s.append(a.begin(), a.end());
        s.append(b.begin(), b.end());
        return s;
    }
    // Bytes come out last first, each as two digits, high nibble first: if id[7] is 0xAB and id[0]
    // is 0x01, the text starts "AB" and ends "01".
    static std::string hex(const std::array<std::uint8_t, 8>& id) {
        static const char* digits = "0123456789ABCDEF";
        std::string s;
        for (int i = 7; i >= 0; --i) {
            s += digits[id[i] >> 4];
            s += digits[id[i] & 15];
        }
        return s;
    }
    std::array<std::uint8_t, 32> pk_{};
    // libsodium's Ed25519 secret key is 64 bytes; detached signatures are 64 bytes as well.
    std::array<std::uint8_t, 64> sk_{};
    std::array<std::uint8_t, 8> id_{};
};

}  // namespace vz::test
