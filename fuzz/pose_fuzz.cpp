// The camera pose relay: any text a page sends as a frame.
#include <cmath>
#include <cstdint>

#include "fuzz_support.h"
#include "obs_server/pose.h"

namespace {

bool same(const vz::obs::Pose& a, const vz::obs::Pose& b) {
    return a.active == b.active && a.face == b.face && a.closed == b.closed && a.x == b.x && a.y == b.y &&
           a.roll == b.roll && a.mouth == b.mouth && a.yaw == b.yaw && a.pitch == b.pitch && a.blinkL == b.blinkL &&
           a.blinkR == b.blinkR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz::obs;
    const auto text = vz::fuzz::text_of(data, size);
    const auto pose = parse_pose(text);
    const auto relayed = relay_pose_text(text);
    if (!relayed) return 0;
    FUZZ_CHECK(pose && pose_is_finite(*pose) && size <= kMaxPoseText);
    // What goes out reads back as the same pose, inside its ranges.
    const auto again = parse_pose(*relayed);
    FUZZ_CHECK(again && pose_is_finite(*again));
    FUZZ_CHECK(same(*again, clamp_pose(*pose)));
    FUZZ_CHECK(same(clamp_pose(*again), *again));
    FUZZ_CHECK(relay_pose_text(*relayed) == relayed);
    return 0;
}
