#include "windows/stage_window.h"

#include "commands/dispatcher.h"
#include "windows/settings_window.h"

namespace vz {

fw::WindowDesc stage_window_desc(bool on_top) {
    fw::WindowDesc d;
    d.label = kStageLabel;
    d.url = "palco.html";
    d.title = "Vozimbra — palco";
    d.width = 540;
    d.height = 810;
    d.min_width = 120;
    d.min_height = 120;
    d.resizable = true;
    d.decorated = false;
    d.transparent = true;
    d.always_on_top = on_top;
    return apply_browser_args(std::move(d));
}

void emit_stage_state(fw::AppHandle& app, bool open) {
    try {
        app.emit_event(kStageStateEvent, open);
    } catch (...) {
        // The pages miss one state change; the window itself is unaffected.
    }
}

void on_stage_window_event(fw::AppHandle& app, fw::WindowEvent event) {
    if (event == fw::WindowEvent::Destroyed) emit_stage_state(app, false);
}

void stage_open(fw::Invocation& inv) {
    const bool on_top = fw::command_arg<bool>(inv, "onTop");
    fw::AppHandle* app = inv.app;
    if (!app) return fw::reject_command(inv, kNoAppText);
    if (app->find_window(kStageLabel)) {
        // Already open: only its keep-above state changes, and it comes forward.
        app->set_always_on_top(kStageLabel, on_top);
        app->show_window(kStageLabel);
        return fw::resolve_command(inv, nullptr);
    }
    // Two opens that overlap can both get here; the framework refuses the second
    // build by its label and that call fails, leaving the first window.
    if (auto err = app->build_window(stage_window_desc(on_top))) return fw::reject_command(inv, *err);
    emit_stage_state(*app, true);
    fw::resolve_command(inv, nullptr);
}

void stage_close(fw::Invocation& inv) {
    fw::AppHandle* app = inv.app;
    if (!app) return fw::reject_command(inv, kNoAppText);
    // "palco-estado" false follows from the window's destruction, not from here.
    if (app->find_window(kStageLabel)) app->close_window(kStageLabel);
    fw::resolve_command(inv, nullptr);
}

void stage_is_open(fw::Invocation& inv) {
    fw::AppHandle* app = inv.app;
    if (!app) return fw::reject_command(inv, kNoAppText);
    fw::resolve_command(inv, app->find_window(kStageLabel));
}

void stage_set_on_top(fw::Invocation& inv) {
    const bool on_top = fw::command_arg<bool>(inv, "onTop");
    fw::AppHandle* app = inv.app;
    if (!app) return fw::reject_command(inv, kNoAppText);
    // Not remembered while closed: the main page passes it again when it opens the stage.
    if (app->find_window(kStageLabel)) app->set_always_on_top(kStageLabel, on_top);
    fw::resolve_command(inv, nullptr);
}

void register_stage_commands(CommandTable& table) {
    table.add("stage_open", CommandKind::task, stage_open);
    table.add("stage_close", CommandKind::at_once, stage_close);
    table.add("stage_is_open", CommandKind::at_once, stage_is_open);
    table.add("stage_set_on_top", CommandKind::at_once, stage_set_on_top);
}

}  // namespace vz
