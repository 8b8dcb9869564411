// Hands one target (a web address, a folder) to the desktop's opener.
#pragma once

#include <string>

namespace vz::platform {

// Starts the opener (xdg-open on Linux) with `target` as its only argument, directly
// through an argv and never through a shell, and does not wait for it; the child is
// reaped in the background. On failure returns false and sets `error` to
// "não deu para abrir: " followed by the system's message.
bool open_in_shell(const std::string& target, std::string& error);

}  // namespace vz::platform
