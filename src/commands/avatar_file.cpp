/*
 * Implements the import and export avatar commands. Each shows a dialog through the invoking app
 * and turns the chosen entry into an absolute path. Import then reads the file under size, UTF-8
 * and nesting checks; export writes the page's text atomically. Results go back through
 * resolve_command and errors through reject_command as Portuguese text for the page, while a
 * cancelled dialog resolves with null. Both are registered as task commands.
 */
#include "commands/avatar_file.h"

#include <cerrno>

#include <system_error>
#include <utility>

#include "commands/shell.h"
#include "framework/files.h"
#include "framework/json_depth.h"
#include "framework/utf8.h"

namespace vz::commands {

namespace fs = std::filesystem;

namespace {

// The portable message text for an errno value, such as the one for EISDIR.
std::string errno_text(int e) { return std::generic_category().message(e); }

// The system's part of an error from write_file_atomically, which reads
// "<file>: <system message>"; system messages hold no ": " of their own.
std::string system_part(const std::string& error) {
    // The last ": " is used, so "/a: b/x.json: No space left on device" yields "No space left on
    // device" even when the path holds ": ".
    const auto at = error.rfind(": ");
    return at == std::string::npos ? error : error.substr(at + 2);
}

// The thrown CommandError escapes the body and becomes the call's rejection.
fw::AppHandle& app_of(const fw::Invocation& inv) {
    if (!inv.app) throw fw::CommandError("app not available to command " + inv.name);
    return *inv.app;
}

}  // namespace

DialogDesc add_avatar_file_filter(DialogDesc desc) {
    desc.filters.push_back({kAvatarFilterName, {"*.json"}});
    return desc;
}

std::optional<fs::path> local_path_of(const std::string& entry, std::string& reason) {
    if (entry.empty()) {
        reason = "o diálogo não devolveu um caminho";
        return std::nullopt;
    }
    fs::path path(entry);
    if (!path.is_absolute()) {
        reason = display_text(entry) + " não é um caminho de arquivo local";
        return std::nullopt;
    }
    return path;
}

bool read_avatar_text(const fs::path& path, std::uintmax_t limit, std::string& text, std::string& error) {
    const std::string shown = display_text(path.string());
    using Status = fw::BoundedRead::Status;
    // The file is read only up to `limit`; each failure status maps to one message below.
    fw::BoundedRead file = fw::read_regular_file(path, limit);
    switch (file.status) {
        case Status::ok:
            break;
        case Status::stat_failed:
            error = "não deu para abrir " + shown + ": " + errno_text(file.error);
            return false;
        case Status::too_large:
            error = kTooLargeText;
            return false;
        // A directory gets the system's EISDIR message; other non-regular files get the fixed
        // text.
        case Status::not_regular:
            error = "não deu para ler " + shown + ": " +
                    (file.is_dir ? errno_text(EISDIR) : std::string(kNotRegularText));
            return false;
        case Status::open_failed:
        case Status::read_failed:
            error = "não deu para ler " + shown + ": " + errno_text(file.error);
            return false;
    }
    if (!fw::is_valid_utf8(file.bytes)) {
        error = "não deu para ler " + shown + ": o conteúdo não é texto UTF-8 válido";
        return false;
    }
    // Checked after UTF-8, so the depth scan only sees valid text; deeper than kMaxJsonDepth is
    // refused.
    if (!fw::json_depth_within(file.bytes)) {
        error = "não deu para ler " + shown + ": o conteúdo aninha mais de " + std::to_string(fw::kMaxJsonDepth) + " níveis";
        return false;
    }
    text = std::move(file.bytes);
    return true;
}

bool write_avatar_text(const fs::path& path, const std::string& contents, std::string& error) {
    // The new file is renamed into place, which would replace a link by a plain file;
    // a chosen link is followed instead, so the file it names gets the text.
    fs::path target = path;
    std::error_code ec;
    // symlink_status does not follow the link; if resolving fails, ec is set and the link path
    // itself is written.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path real = fs::weakly_canonical(path, ec);
        if (!ec) target = std::move(real);
    }
    std::string why;
    if (!fw::write_file_atomically(target, contents, &why)) {
        // The message names the path the user chose, not the resolved target, plus only the
        // system's part of `why`.
        error = "não deu para gravar em " + display_text(path.string()) + ": " + system_part(why);
        return false;
    }
    return true;
}

void import_avatar(fw::Invocation& inv) {
    const DialogDesc desc = add_avatar_file_filter({kImportTitle, "", {}});
    const auto chosen = app_of(inv).pick_file(desc.title, desc.filters);
    // A cancelled dialog is not an error: the call resolves with null.
    if (!chosen) return fw::resolve_command(inv, nullptr);
    std::string reason;
    const auto path = local_path_of(*chosen, reason);
    if (!path) return fw::reject_command(inv, "Caminho inválido: " + reason);
    std::string text, error;
    if (!read_avatar_text(*path, kAvatarFileMaxBytes, text, error)) return fw::reject_command(inv, error);
    // The text goes to the page as a JSON string, not parsed.
    fw::resolve_command(inv, fw::Json(std::move(text)));
}

void export_avatar(fw::Invocation& inv) {
    // Both arguments are read before any dialog shows.
    const auto contents = fw::command_arg<std::string>(inv, "contents");
    const auto suggested = fw::command_arg<std::string>(inv, "suggestedName");
    if (!fw::json_depth_within(contents))
        return fw::reject_command(inv, "invalid args `contents` for command `export_avatar`: " + fw::too_deep_text());
    const DialogDesc desc = add_avatar_file_filter({kExportTitle, suggested, {}});
    const auto chosen = app_of(inv).save_file(desc.title, desc.file_name, desc.filters);
    if (!chosen) return fw::resolve_command(inv, nullptr);
    std::string reason;
    const auto path = local_path_of(*chosen, reason);
    if (!path) return fw::reject_command(inv, "Caminho inválido: " + reason);
    std::string error;
    if (!write_avatar_text(*path, contents, error)) return fw::reject_command(inv, error);
    // Answers with the entry the dialog returned, as display text, not the resolved link target.
    fw::resolve_command(inv, display_text(*chosen));
}

void register_avatar_file_commands(CommandTable& table) {
    // Both run as tasks because they wait on a dialog.
    table.add("import_avatar", CommandKind::task, import_avatar)
        .add("export_avatar", CommandKind::task, export_avatar);
}

}  // namespace vz::commands
