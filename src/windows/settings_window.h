// The settings window: built on first use, brought forward afterwards.
#pragma once

#include "framework/app.h"

namespace vz {

class CommandTable;

// The program's browser arguments, replacing whatever the description had.
fw::WindowDesc apply_browser_args(fw::WindowDesc desc);

fw::WindowDesc settings_window_desc();
void settings_open(fw::Invocation& inv);
void register_settings_commands(CommandTable& table);

}  // namespace vz
