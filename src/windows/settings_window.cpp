#include "windows/settings_window.h"

#include "commands/dispatcher.h"
#include "config/app_config.h"

namespace vz {

fw::WindowDesc apply_browser_args(fw::WindowDesc desc) {
    desc.browser_args = BROWSER_ARGS;
    return desc;
}

fw::WindowDesc settings_window_desc() {
    fw::WindowDesc d;
    d.label = "config";
    d.url = "configuracoes.html";
    d.title = "Vozimbra — configurações";
    d.width = 560;
    d.height = 720;
    d.min_width = 420;
    d.min_height = 400;
    return apply_browser_args(std::move(d));
}

void settings_open(fw::Invocation& inv) {
    fw::AppHandle* app = inv.app;
    if (!app) return fw::reject_command(inv, kNoAppText);
    if (app->find_window("config")) {
        app->show_window("config");
        return fw::resolve_command(inv, nullptr);
    }
    if (auto err = app->build_window(settings_window_desc())) return fw::reject_command(inv, *err);
    fw::resolve_command(inv, nullptr);
}

void register_settings_commands(CommandTable& table) { table.add("settings_open", CommandKind::task, settings_open); }

}  // namespace vz
