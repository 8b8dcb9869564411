// The window framework over GTK 3 and WebKitGTK 4.1: one web context for every
// window, pages from our own scheme, commands over script messages and raw bytes over
// the IPC scheme, events, window-state persistence.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/runtime.h"

namespace vz::fw {

class GtkApp;
struct GtkAppDeleter { void operator()(GtkApp* app) const; };
using AppPtr = std::unique_ptr<GtkApp, GtkAppDeleter>;

struct AppBuilder {
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::string window_state_file = ".window-state.json";
    std::function<void(AppHandle&)> setup;
    std::function<void(AppHandle&, const std::string& label, WindowEvent)> on_window_event;
    // Takes ownership of the invocation; false: the name is not a command of ours.
    std::function<bool(AppHandle&, Invocation)> command_handler;
    // Framework services beyond the built-in ones (updater, process control): called
    // for "plugin:" calls the window is allowed to make; false when not theirs.
    std::vector<std::function<bool(AppHandle&, Invocation&)>> plugin_services;
};

// build_app: throws std::runtime_error with the reason when the application cannot be
// built (no display, for instance).
AppPtr build_app(AppBuilder builder, AppContext context);
// run_event_loop: creates the configured main window, calls the set-up hook, runs the
// loop, and ends the process with the exit status that was requested.
[[noreturn]] void run_event_loop(AppPtr app);

}  // namespace vz::fw
