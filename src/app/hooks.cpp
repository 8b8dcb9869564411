// The application's hooks into the window framework: set-up, window events and the
// command handler. Kept free of GTK so they are tested without a display.
#include <cstdlib>

#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "app/startup.h"
#include "obs_server/hub.h"
#include "obs_server/port_memory.h"
#include "obs_server/server.h"
#include "windows/stage_window.h"

namespace vz {

void on_setup(fw::AppHandle& app) {
    // The broadcast server runs on its own; start-up never waits for its port, and its
    // failures (no free port) are reported by the server and stop nothing.
    auto hub = fw::find_managed_state<obs::ObsHub>(app.states());
    auto options = obs::server_options_from_config(app.runtime(), &app.assets());
    // The port of the last run is kept beside the window state.
    options.port_file = obs::port_file_for(app_config().identifier);
    obs::spawn_obs_server(app.runtime(), hub, std::move(options));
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
    return invoke_handler(table, app.runtime(), std::move(inv));
}

}  // namespace vz
