/*
 * Counts bracket nesting in one linear scan, so deep text is refused before nlohmann builds
 * anything. parse_outside_json runs that count and then a parse that does not throw, so both kinds
 * of failure come back as one discarded value.
 */
#include "framework/json_depth.h"

namespace vz::fw {

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character, whatever it is
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // With limit 1, "[[1]]" fails at its second bracket, where depth reaches 2.
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                // A stray closer at depth 0 is ignored rather than wrapping the counter.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

std::string too_deep_text() { return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

nlohmann::json parse_outside_json(std::string_view text) {
    if (!json_depth_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace vz::fw
