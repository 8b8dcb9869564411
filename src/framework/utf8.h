// UTF-8 decoding shared by the path and address checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vz::fw {

inline constexpr char32_t kIllFormed = 0xFFFFFFFF;

// The code point at `i`, moving past it. An ill-formed sequence (overlong, surrogate,
// beyond U+10FFFF, cut short) gives kIllFormed and moves one byte on.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vz::fw
