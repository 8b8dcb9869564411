/*
 * Relays a tracked camera pose to the broadcast hub: relay_pose_text drops oversized frames,
 * parses with a SAX reader that accepts only one flat object of known fields, rejects non-finite
 * numbers, clamps each number to its range and writes compact JSON. The reader marks each field it
 * reads as one bit of a mask, indexed by the field's position in kFields. bool_slot and
 * number_slot map that position to a Pose member. obs_camera runs the relay for each command and
 * answers null either way.
 */
#include "obs_server/pose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "obs_server/commands.h"
#include "obs_server/hub.h"

namespace vz::obs {
namespace {

enum class Kind { Bool, Number };

struct Field {
    std::string_view name;
    Kind kind;
    bool required;
};

// In the record's order, which is also the order of the written text.
constexpr std::array<Field, 11> kFields = {{
    {"active", Kind::Bool, true},
    {"face", Kind::Bool, true},
    {"x", Kind::Number, true},
    {"y", Kind::Number, true},
    {"roll", Kind::Number, true},
    {"mouth", Kind::Number, true},
    {"closed", Kind::Bool, true},
    {"yaw", Kind::Number, false},
    {"pitch", Kind::Number, false},
    {"blinkL", Kind::Number, false},
    {"blinkR", Kind::Number, false},
}};

// Example: 1e39 becomes +infinity here, which pose_is_finite then rejects, so such a pose is never
// relayed.
float to_float(double d) {
    // Out of float range becomes infinite on purpose, not through an undefined cast.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Index is the position in kFields; only 0, 1 and 6 are booleans, so a boolean given for a number
// field gets nullptr and stops the parse.
bool* bool_slot(Pose& p, std::size_t i) {
    switch (i) {
        case 0: return &p.active;
        case 1: return &p.face;
        case 6: return &p.closed;
        default: return nullptr;
    }
}

// A number given for a boolean field, such as "active": 1, gets nullptr here and stops the parse.
float* number_slot(Pose& p, std::size_t i) {
    switch (i) {
        case 2: return &p.x;
        case 3: return &p.y;
        case 4: return &p.roll;
        case 5: return &p.mouth;
        case 7: return &p.yaw;
        case 8: return &p.pitch;
        case 9: return &p.blinkL;
        case 10: return &p.blinkR;
        default: return nullptr;
    }
}

// SAX reader that accepts only the pose's flat object; any other event stops the parse.
class PoseReader : public nlohmann::json_sax<fw::Json> {
public:
    Pose pose;
    // Bit i is set once kFields[i] has been read; the eleven fields fit in the 32 bits.
    std::uint32_t seen = 0;
    // Set when the top-level object closes; a second object after it is refused by start_object.
    bool finished = false;

    bool start_object(std::size_t) override {
        // Only the outermost object is allowed: a nested object or a second one fails.
        if (depth_ != 0 || finished) return false;
        depth_ = 1;
        return true;
    }
    bool end_object() override {
        // Refuses to close while a key still waits for its value.
        if (depth_ != 1 || current_ >= 0) return false;
        depth_ = 0;
        finished = true;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ != 1 || current_ >= 0) return false;
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (kFields[i].name != name) continue;
            if (seen & (1u << i)) return false;  // given twice
            seen |= 1u << i;
            current_ = static_cast<int>(i);
            return true;
        }
        // An unknown name stops the parse.
        return false;
    }
    bool boolean(bool v) override {
        bool* slot = value_slot_bool();
        if (!slot) return false;
        *slot = v;
        return true;
    }
    // Integers go through double, so 3 and 3.0 store the same 3.0f.
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return number(v); }
    // Null, strings, binary and arrays are never valid pose values.
    bool null() override { return false; }
    bool string(string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool* value_slot_bool() {
        if (depth_ != 1 || current_ < 0) return nullptr;
        bool* slot = bool_slot(pose, static_cast<std::size_t>(current_));
        // Cleared before the type check so the next key is accepted only after a value was
        // consumed.
        current_ = -1;
        return slot;
    }
    bool number(double v) {
        if (depth_ != 1 || current_ < 0) return false;
        float* slot = number_slot(pose, static_cast<std::size_t>(current_));
        current_ = -1;
        if (!slot) return false;
        *slot = to_float(v);
        return true;
    }

    int depth_ = 0;
    int current_ = -1;  // field whose value comes next
};

}  // namespace

std::optional<Pose> parse_pose(std::string_view text) {
    PoseReader reader;
    bool ok = false;
    try {
        // Strict parsing makes any text after the object fail as well.
        ok = fw::Json::sax_parse(text, &reader, fw::Json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception&) {
        ok = false;
    }
    // A bare value such as "5" is refused by the number handler at depth 0, and finished stays
    // false unless an object closed.
    if (!ok || !reader.finished) return std::nullopt;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        // The first seven fields are required; yaw, pitch, blinkL and blinkR keep their 0 defaults
        // when absent.
        if (kFields[i].required && !(reader.seen & (1u << i))) return std::nullopt;
    }
    return reader.pose;
}

bool pose_is_finite(const Pose& p) {
    // Only the eight floats can be non-finite; the booleans need no check.
    for (float v : {p.x, p.y, p.roll, p.mouth, p.yaw, p.pitch, p.blinkL, p.blinkR}) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

Pose clamp_pose(Pose p) {
    // Example: x of 10 becomes 8 and mouth of -0.3 becomes 0.
    p.x = std::clamp(p.x, -8.0f, 8.0f);
    p.y = std::clamp(p.y, -6.0f, 6.0f);
    p.roll = std::clamp(p.roll, -12.0f, 12.0f);
    p.mouth = std::clamp(p.mouth, 0.0f, 1.0f);
    p.yaw = std::clamp(p.yaw, -25.0f, 25.0f);
    p.pitch = std::clamp(p.pitch, -18.0f, 18.0f);
    p.blinkL = std::clamp(p.blinkL, 0.0f, 1.0f);
    p.blinkR = std::clamp(p.blinkR, 0.0f, 1.0f);
    return p;
}

// The keys are written in kFields order, and all eleven are always present, even optional ones
// left at 0.
std::string pose_to_json(const Pose& p) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::string out;
    out.reserve(200);
    out += "{\"active\":"; out += b(p.active);
    out += ",\"face\":"; out += b(p.face);
    out += ",\"x\":"; out += shortest_float(p.x);
    out += ",\"y\":"; out += shortest_float(p.y);
    out += ",\"roll\":"; out += shortest_float(p.roll);
    out += ",\"mouth\":"; out += shortest_float(p.mouth);
    out += ",\"closed\":"; out += b(p.closed);
    out += ",\"yaw\":"; out += shortest_float(p.yaw);
    out += ",\"pitch\":"; out += shortest_float(p.pitch);
    out += ",\"blinkL\":"; out += shortest_float(p.blinkL);
    out += ",\"blinkR\":"; out += shortest_float(p.blinkR);
    out += '}';
    return out;
}

std::optional<std::string> relay_pose_text(std::string_view frame) {
    // The size check comes before parsing, so a 600-byte frame costs no parse work.
    if (frame.size() > kMaxPoseText) return std::nullopt;
    auto pose = parse_pose(frame);
    if (!pose || !pose_is_finite(*pose)) return std::nullopt;
    return pose_to_json(clamp_pose(*pose));
}

void obs_camera(fw::Invocation& inv) {
    answer_guarded(inv, [&] {
        auto hub = fw::command_state<ObsHub>(inv);
        const std::string frame = fw::command_arg<std::string>(inv, "frame");
        // A pose that is not relayed is not the page's problem: it still hears null.
        if (auto text = relay_pose_text(frame)) hub->broadcast(kEventCamera, std::move(*text));
        // The command resolves with null whether or not the pose was broadcast.
        fw::resolve_command(inv, nullptr);
    });
}

}  // namespace vz::obs
