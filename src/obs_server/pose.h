// The camera pose relay: the main window hands every tracked pose to the broadcast
// output, which only passes on a well-formed pose, limited to its ranges.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/command.h"

namespace vz::obs {

struct Pose {
    bool active = false;
    bool face = false;
    float x = 0, y = 0, roll = 0, mouth = 0;
    bool closed = false;
    float yaw = 0, pitch = 0, blinkL = 0, blinkR = 0;
};

inline constexpr std::size_t kMaxPoseText = 512;

// Reads exactly one JSON object with only the pose's names, each at most once, with the
// stated types; the last four numbers may be absent (0). Anything else gives nullopt.
std::optional<Pose> parse_pose(std::string_view text);
bool pose_is_finite(const Pose& pose);
Pose clamp_pose(Pose pose);
// Compact JSON with all eleven fields in the record's order.
std::string pose_to_json(const Pose& pose);

// The whole relay rule: the text to publish, or nullopt when nothing is relayed.
std::optional<std::string> relay_pose_text(std::string_view frame);

void obs_camera(fw::Invocation& inv);

}  // namespace vz::obs
