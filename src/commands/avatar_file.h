// Avatar files on disk. The page builds and parses the text itself; these commands
// only show the system's open and save dialogs and move the text between the disk
// and the page, without looking inside it beyond how deep it nests (text nested
// deeper than any avatar is refused both ways, see framework/json_depth.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "framework/app.h"
#include "framework/command.h"

namespace vz::commands {

// The largest avatar file that is read: 512 MiB. One byte more is refused unread.
inline constexpr std::uintmax_t kAvatarFileMaxBytes = 536'870'912;

inline constexpr const char* kImportTitle = "Importar avatar";
inline constexpr const char* kExportTitle = "Exportar avatar";
inline constexpr const char* kAvatarFilterName = "Avatar do Vozimbra";
inline constexpr const char* kTooLargeText = "o arquivo é grande demais para ser um avatar";
inline constexpr const char* kNotRegularText = "não é um arquivo comum";

// What a dialog is asked to show.
struct DialogDesc {
    std::string title;
    std::string file_name;  // initial name in a save dialog; empty for none
    std::vector<fw::AppHandle::FileFilter> filters;
};

// Appends the one filter both dialogs share: every name ending in ".json", so avatar
// files (".vozimbra.json") and any other JSON file can be chosen.
DialogDesc add_avatar_file_filter(DialogDesc desc);

// The chosen entry as a local file path; the reason when it is none.
std::optional<std::filesystem::path> local_path_of(const std::string& entry, std::string& reason);

// Reads a chosen avatar file: its whole UTF-8 text, or the page's error text.
// `limit` is the size limit (a parameter so tests need not write 512 MiB).
bool read_avatar_text(const std::filesystem::path& path, std::uintmax_t limit, std::string& text, std::string& error);

// Writes the whole text through a temporary file renamed over the target; the
// page's error text when that fails.
bool write_avatar_text(const std::filesystem::path& path, const std::string& contents, std::string& error);

void import_avatar(fw::Invocation& inv);  // -> the file's text, or null when cancelled
void export_avatar(fw::Invocation& inv);  // contents, suggestedName: text -> the path, or null

// Adds both commands, as tasks: they wait for a dialog.
void register_avatar_file_commands(CommandTable& table);

}  // namespace vz::commands
