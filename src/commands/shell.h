// Commands that connect the pages to the operating system: version and system name,
// a web link, the system's settings screen, and the application's data folder.
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "framework/command.h"

namespace vz::commands {

inline constexpr const char* kBadLinkText = "Endereço inválido.";
inline constexpr const char* kNoSettingsScreenText = "Este sistema não tem essa tela de configurações.";

// The address test of open_link: "https://" in lower case, 8 to 511 bytes of well-formed
// UTF-8, no White_Space character, no `"`, `^` or `&`.
bool link_accepted(std::string_view url);

// The text of a path as the pages see it: ill-formed UTF-8 becomes U+FFFD.
std::string display_text(std::string_view bytes);

void app_info(fw::Invocation& inv);              // {"version", "os"}
// open_link and open_data_folder answer once the opener has its verdict (it ended, or
// still runs after platform::kOpenerVerdictWait); a failure reported by the opener fails
// the call with "não deu para abrir: " and the reason.
void open_link(fw::Invocation& inv);             // url: text -> null
void open_system_settings(fw::Invocation& inv);  // kind: text -> null
void open_data_folder(fw::Invocation& inv);      // -> the folder's path

// Adds the four commands above, all at once.
void register_shell_commands(CommandTable& table);

}  // namespace vz::commands
