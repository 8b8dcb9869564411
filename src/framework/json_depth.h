// Outside JSON text (command arguments, files, the update manifest) nested deeper than
// any real document is refused before anything is built from it: copying, writing and
// comparing a JSON value recurse once per level, and a hostile depth would overflow the
// stack and end the app.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vz::fw {

// Arrays and objects inside each other, counted from 1 for the outermost one. Real
// documents of ours nest fewer than 10 levels.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether the arrays and objects of `text` nest at most `limit` deep. Counted over the
// text alone, in one pass and without recursion; brackets inside strings do not count.
// Text that is not JSON is counted as it stands (its parse refuses it later).
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The reason text for a refusal: "nesting deeper than 256 levels".
std::string too_deep_text();

// Outside JSON text as a value; a discarded value (`is_discarded()`) when the text is
// not JSON or nests deeper than kMaxJsonDepth.
nlohmann::json parse_outside_json(std::string_view text);

}  // namespace vz::fw
