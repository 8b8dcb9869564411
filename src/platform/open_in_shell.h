// Hands one target (a web address, a folder) to the desktop's opener.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vz::platform {

// How long the opener's own verdict is awaited. An opener that finds no program for the
// target ("no method available") says so at once; one still running by then has handed
// the target on (some run the browser until it closes), and that counts as opened.
inline constexpr std::chrono::milliseconds kOpenerVerdictWait{3000};

// Called once: with nothing when the target was opened, or with the failure text
// "não deu para abrir: " followed by the reason.
using OpenDone = std::function<void(std::optional<std::string> failure)>;

// Starts the opener (xdg-open on Linux) with `target` as its only argument, directly
// through an argv and never through a shell. Never waits: `done` is called at once when
// the opener cannot be started, else from another thread once the opener has ended or
// `wait` has passed. The child is always reaped.
void open_in_shell(const std::string& target, OpenDone done, std::chrono::milliseconds wait = kOpenerVerdictWait);

// The failure text for an opener that ended with this wait status, or nothing when it
// ended well.
std::optional<std::string> opener_failure(int wait_status);

}  // namespace vz::platform
