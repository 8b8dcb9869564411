// The program's entry, start-up and shut-down, and the command handler.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace vz {

int app_main(int argc, char** argv);

// Removes the microphone blocks that the web view saved in its profile's Preferences
// file under the folder named by LOCALAPPDATA, so a block chosen once does not silence
// every later run. Skipped when the variable is unset. Never fails start-up: it does
// its work, stays silent, or writes one line on standard error.
void clear_saved_mic_blocks();

// The repair of one Preferences file. Answers the line for standard error (without the
// line break), or an empty text when there is nothing to say. `write` replaces the
// file's contents as a whole (a temporary file renamed over it).
using ReplaceFile = std::function<bool(const std::filesystem::path&, std::string_view, std::string* error)>;
std::string clear_saved_mic_blocks_at(const std::filesystem::path& preferences, const ReplaceFile& write);

[[noreturn]] void run_app(int argc, char** argv);

void on_setup(fw::AppHandle& app);
// Ends the process with status 0 when the window labelled exactly "main" is destroyed;
// the stage window's events go to the stage window's handler.
void on_window_event(fw::AppHandle& app, const std::string& label, fw::WindowEvent event);
bool invoke_handler(fw::AppHandle& app, fw::Invocation inv);

}  // namespace vz
