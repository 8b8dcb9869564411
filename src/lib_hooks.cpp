// The application's hooks into the window framework: set-up, window events and the
// command handler. Kept free of GTK so they are tested without a display.
#include <cstdlib>

#include "commands/dispatcher.h"
#include "framework/app.h"
#include "lib.h"
#include "stage_window.h"

namespace vz {

void on_setup(fw::AppHandle&) {
    // The broadcast server starts here, as a detached task.
}

void on_window_event(fw::AppHandle& app, const std::string& label, fw::WindowEvent event) {
    if (label == kStageLabel) return on_stage_window_event(app, event);
    if (label != "main" || event != fw::WindowEvent::Destroyed) return;
    if (app.request_exit(0)) return;
    fw::cleanup_before_exit(app);
    std::_Exit(0);
}

bool invoke_handler(fw::AppHandle& app, fw::Invocation inv) {
    static const CommandTable table = default_command_table();
    return invoke_handler(table, fw::app_runtime(app), std::move(inv));
}

}  // namespace vz
