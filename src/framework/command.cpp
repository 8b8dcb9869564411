/*
 * Runtime helpers behind command arguments: parsing the argument text after a nesting-depth check,
 * converting JSON numbers to float with explicit handling of out-of-range values, the
 * caller-origin check, and the error texts that command_arg throws.
 */
#include "framework/command.h"

#include <cmath>
#include <limits>

#include "framework/json_depth.h"

namespace vz::fw {

float json_to_float(const Json& v) {
    // Integers pass through double before float, so 16777217 becomes 16777216.
    if (v.is_number_integer() || v.is_number_unsigned()) return static_cast<float>(v.get<double>());
    double d = v.get<double>();
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // Converting a double beyond float range is undefined behaviour in C++, so those values are
    // mapped to infinity before the cast.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

std::optional<std::string> take_command_args(Invocation& inv, std::string_view text) {
    // Depth is checked on the raw text, so overly nested input never reaches the parser.
    if (!json_depth_within(text)) return "invalid args for command `" + inv.name + "`: " + too_deep_text();
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Unparsable text leaves an empty object, so command_arg later reports a missing key rather
    // than a parse error.
    if (parsed.is_discarded()) inv.payload = Json::object();
    else inv.payload = std::move(parsed);
    return std::nullopt;
}

bool called_from_own_origin(const Invocation& inv) {
    // No header: this channel does not say who calls, and the page check stands alone.
    auto origin = inv.header("origin");
    // A present header must equal kPageOrigin exactly; any other origin fails.
    return !origin || *origin == kPageOrigin;
}

namespace detail {

// Example: an integer 3 where text was expected gives "invalid type: integer `3`, expected a
// string". Strings are dumped with their quotes.
std::string type_mismatch(const Json& found, const char* expected) {
    std::string kind;
    switch (found.type()) {
        case Json::value_t::null: kind = "null"; break;
        case Json::value_t::boolean: kind = std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`"; break;
        case Json::value_t::string: kind = "string " + found.dump(); break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: kind = "integer `" + found.dump() + "`"; break;
        case Json::value_t::number_float: kind = "floating point `" + found.dump() + "`"; break;
        case Json::value_t::array: kind = "sequence"; break;
        case Json::value_t::object: kind = "map"; break;
        default: kind = "value"; break;
    }
    return "invalid type: " + kind + ", expected " + expected;
}

std::string arg_error(const Invocation& inv, const std::string& key, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + inv.name + "`: " + reason;
}

}  // namespace detail
}  // namespace vz::fw
