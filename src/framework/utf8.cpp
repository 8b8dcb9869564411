/*
 * Decodes UTF-8 one code point at a time and builds three helpers on that decoder: repairing text,
 * checking it, and percent-decoding URL text. next_code_point is the shared step. It rejects
 * overlong forms, surrogates and values above 0x10FFFF, and advances by one byte on any error so
 * the scan can resynchronise.
 */
#include "framework/utf8.h"

#include <cstdint>
#include <cstring>

namespace vz::fw {

// Precondition: i < s.size(). On success i moves past the whole sequence. On error it moves one
// byte, so the following bytes are decoded afresh.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    // A lead byte of 0x80–0xBF or 0xF8–0xFF gives len 0. A sequence cut off by the end of the
    // string is also rejected.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kIllFormed;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kIllFormed;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms. For example, C0 80 decodes to 0, which is below 0x80, so it is
    // ill-formed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kIllFormed;
    }
    i += len;
    return cp;
}

namespace {

// Expects c ≤ 0x10FFFF, which every value passed from to_valid_utf8 is.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Each bad byte becomes its own U+FFFD. A trailing E2 82 yields two replacements, because the 82
// is retried alone after the E2 fails.
std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const char32_t c = next_code_point(bytes, i);
        append_utf8(out, c == kIllFormed ? U'\uFFFD' : c);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Plain ASCII goes eight bytes at a time: avatar files of hundreds of MiB are
        // mostly Base64.
        while (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // Any byte with its top bit set stops the fast path so that byte is decoded fully.
            // memcpy avoids an unaligned read.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i < bytes.size() && next_code_point(bytes, i) == kIllFormed) return false;
    }
    return true;
}

std::string percent_decode(std::string_view in) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // An escape needs two more characters after '%'. A short or non-hex escape such as "%2" or
        // "%zz" is copied literally. Decoded bytes are not checked for valid UTF-8.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

}  // namespace vz::fw
