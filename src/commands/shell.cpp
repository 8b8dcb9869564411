#include "commands/shell.h"

#include <filesystem>
#include <system_error>

#include "config/app_config.h"
#include "framework/utf8.h"
#include "platform/dirs.h"
#include "platform/open_in_shell.h"

namespace vz::commands {

namespace {

// The Unicode White_Space property, complete.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool link_accepted(std::string_view url) {
    if (url.size() < 8 || !url.starts_with("https://") || url.size() > 511) return false;
    for (std::size_t i = 0; i < url.size();) {
        const char32_t c = fw::next_code_point(url, i);
        if (c == fw::kIllFormed || is_white_space(c) || c == U'"' || c == U'^' || c == U'&') return false;
    }
    return true;
}

std::string display_text(std::string_view bytes) { return fw::to_valid_utf8(bytes); }

void app_info(fw::Invocation& inv) {
    fw::OrderedJson answer = fw::OrderedJson::object();
    answer["version"] = app_config().version;
    answer["os"] = "linux";
    fw::resolve_command(inv, answer);
}

namespace {

// Runs the opener and answers the call once it has its verdict, without holding up the
// thread that called (the GTK thread for commands that run at once).
void open_then_answer(const fw::Invocation& inv, const std::string& target, fw::Json answer) {
    platform::open_in_shell(target, [reply = inv.reply, answer = std::move(answer)](std::optional<std::string> failure) {
        if (failure) reply->reject(std::move(*failure));
        else reply->resolve(answer);
    });
}

}  // namespace

void open_link(fw::Invocation& inv) {
    const auto url = fw::command_arg<std::string>(inv, "url");
    if (!link_accepted(url)) return fw::reject_command(inv, kBadLinkText);
    open_then_answer(inv, url, nullptr);
}

void open_system_settings(fw::Invocation& inv) {
    // The only screen the pages ask for is the microphone privacy page, and the Linux
    // desktops have no such page to open; every kind is refused.
    (void)fw::command_arg<std::string>(inv, "kind");
    fw::reject_command(inv, kNoSettingsScreenText);
}

void open_data_folder(fw::Invocation& inv) {
    std::filesystem::path dir;
    try {
        dir = platform::local_data_dir(app_config().identifier);
    } catch (const std::exception& e) {
        return fw::reject_command(inv, e.what());
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fw::reject_command(inv, ec.message());
    // The opener gets the real bytes, so a folder whose name is not UTF-8 still opens;
    // the page gets text it can show.
    open_then_answer(inv, dir.string(), display_text(dir.string()));
}

void register_shell_commands(CommandTable& table) {
    table.add("app_info", CommandKind::at_once, app_info)
        .add("open_link", CommandKind::at_once, open_link)
        .add("open_system_settings", CommandKind::at_once, open_system_settings)
        .add("open_data_folder", CommandKind::at_once, open_data_folder);
}

}  // namespace vz::commands
