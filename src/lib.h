// The program's entry, start-up and shut-down, and the command handler.
#pragma once

#include <string>

#include "framework/app.h"

namespace vz {

int app_main(int argc, char** argv);
[[noreturn]] void run_app(int argc, char** argv);

void on_setup(fw::AppHandle& app);
// Ends the process with status 0 when the window labelled exactly "main" is destroyed;
// the stage window's events go to the stage window's handler.
void on_window_event(fw::AppHandle& app, const std::string& label, fw::WindowEvent event);
bool invoke_handler(fw::AppHandle& app, fw::Invocation inv);

}  // namespace vz
