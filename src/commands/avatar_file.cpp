#include "commands/avatar_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "commands/shell.h"
#include "framework/files.h"
#include "framework/json_depth.h"
#include "framework/utf8.h"

namespace vz::commands {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

// The system's part of an error from write_file_atomically, which reads
// "<file>: <system message>"; system messages hold no ": " of their own.
std::string system_part(const std::string& error) {
    const auto at = error.rfind(": ");
    return at == std::string::npos ? error : error.substr(at + 2);
}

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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "não deu para abrir " + shown + ": " + errno_text(errno);
        return false;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        error = kTooLargeText;
        return false;
    }
    // A pipe, socket or device would block the reader or never end: only a regular
    // file is read. Opened without waiting, and looked at again once open, since the
    // name may have been replaced since the first look.
    auto not_regular = [&](const struct stat& s) {
        if (S_ISREG(s.st_mode)) return false;
        error = "não deu para ler " + shown + ": " +
                (S_ISDIR(s.st_mode) ? errno_text(EISDIR) : std::string(kNotRegularText));
        return true;
    };
    if (not_regular(st)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "não deu para ler " + shown + ": " + errno_text(errno);
        return false;
    }
    if (::fstat(fd, &st) != 0 || not_regular(st)) {
        if (error.empty()) error = "não deu para ler " + shown + ": " + errno_text(errno);
        ::close(fd);
        return false;
    }
    // Never more than the limit, whatever the size said: the file may grow after the
    // look, and a device reports no size at all.
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    int read_error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            error = kTooLargeText;
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (read_error != 0) {
        error = "não deu para ler " + shown + ": " + errno_text(read_error);
        return false;
    }
    if (!fw::is_valid_utf8(out)) {
        error = "não deu para ler " + shown + ": o conteúdo não é texto UTF-8 válido";
        return false;
    }
    if (!fw::json_depth_within(out)) {
        error = "não deu para ler " + shown + ": o conteúdo aninha mais de " + std::to_string(fw::kMaxJsonDepth) + " níveis";
        return false;
    }
    text = std::move(out);
    return true;
}

bool write_avatar_text(const fs::path& path, const std::string& contents, std::string& error) {
    // The new file is renamed into place, which would replace a link by a plain file;
    // a chosen link is followed instead, so the file it names gets the text.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path real = fs::weakly_canonical(path, ec);
        if (!ec) target = std::move(real);
    }
    std::string why;
    if (!fw::write_file_atomically(target, contents, &why)) {
        error = "não deu para gravar em " + display_text(path.string()) + ": " + system_part(why);
        return false;
    }
    return true;
}

void import_avatar(fw::Invocation& inv) {
    const DialogDesc desc = add_avatar_file_filter({kImportTitle, "", {}});
    const auto chosen = app_of(inv).pick_file(desc.title, desc.filters);
    if (!chosen) return fw::resolve_command(inv, nullptr);
    std::string reason;
    const auto path = local_path_of(*chosen, reason);
    if (!path) return fw::reject_command(inv, "Caminho inválido: " + reason);
    std::string text, error;
    if (!read_avatar_text(*path, kAvatarFileMaxBytes, text, error)) return fw::reject_command(inv, error);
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
    fw::resolve_command(inv, display_text(*chosen));
}

void register_avatar_file_commands(CommandTable& table) {
    table.add("import_avatar", CommandKind::task, import_avatar)
        .add("export_avatar", CommandKind::task, export_avatar);
}

}  // namespace vz::commands
