// The stage window: a borderless, transparent window that shows only the avatar, for
// window capture or as an overlay. The main page opens and closes it and follows it
// through the event "palco-estado".
#pragma once

#include "framework/app.h"

namespace vz {

class CommandTable;

inline constexpr const char* kStageLabel = "palco";
inline constexpr const char* kStageStateEvent = "palco-estado";

fw::WindowDesc stage_window_desc(bool on_top);

// Emits "palco-estado" with the state to every page; emitting never fails the caller.
void emit_stage_state(fw::AppHandle& app, bool open);
// The stage window's own events: its destruction, however it was closed, is reported.
void on_stage_window_event(fw::AppHandle& app, fw::WindowEvent event);

void stage_open(fw::Invocation& inv);
void stage_close(fw::Invocation& inv);
void stage_is_open(fw::Invocation& inv);
void stage_set_on_top(fw::Invocation& inv);
void register_stage_commands(CommandTable& table);

}  // namespace vz
