// The commands through which the main window feeds the broadcast output and reads its
// state. Each body answers its invocation itself (resolve_command / reject_command).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "framework/command.h"

namespace vz {
class CommandTable;
}

namespace vz::obs {

// obs_info, obs_set_project, obs_put_image, obs_levels and obs_camera: all answer at once.
void register_obs_commands(CommandTable& table);

// Runs a command's body, answering an exception it throws as the call's rejection. The
// dispatcher refuses argument errors too; answering here as well keeps a body safe to
// call from anywhere, and the reply ignores a second answer.
template <class Body>
void answer_guarded(fw::Invocation& inv, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        fw::reject_command(inv, e.what());
    }
}

void obs_info(fw::Invocation& inv);
void obs_set_project(fw::Invocation& inv);
void obs_put_image(fw::Invocation& inv);
void obs_levels(fw::Invocation& inv);

// Every string found in the arrays under expressions[*].layers.*; empty for anything else.
std::unordered_set<std::string> collect_referenced_image_ids(std::string_view project_text);

// 1 to 64 bytes, each visible ASCII or a tab.
bool usable_image_id(std::string_view id);
// The "x-mime" header when it is exactly "image/" and one token (no parameters, blanks
// or control characters) of at most kMaxImageTypeLength bytes in all, else
// "application/octet-stream".
std::string image_mime_from_header(const std::optional<std::string>& header);

// "level,centroid" with three decimals each, independent of the process locale.
std::string format_levels(float level, float centroid);

// Number text that does not depend on the locale.
std::string fixed3(float value);
// The shortest text that reads back as the same float; whole values end in ".0".
std::string shortest_float(float value);

}  // namespace vz::obs
