#include "config/app_config.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config_json.h"  // generated: VZ_CONFIG_JSON

namespace vz {

const char* const BROWSER_ARGS =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion "
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
    "--disable-background-timer-throttling --autoplay-policy=no-user-gesture-required";

AppConfig parse_app_config(const std::string& text) {
    auto j = nlohmann::json::parse(text);
    AppConfig c;
    c.product_name = j.at("productName");
    c.version = VZ_VERSION;
    c.identifier = j.at("identifier");
    c.description = j.at("description");
    const auto& w = j.at("mainWindow");
    c.main_window = {w.at("label"), w.at("url"), w.at("title"), w.at("width"), w.at("height"),
                     w.at("minWidth"), w.at("minHeight"), w.at("center")};
    c.browser_args = BROWSER_ARGS;
    for (const auto& d : j.at("csp")) {
        if (!c.csp.empty()) c.csp += "; ";
        c.csp += d.get<std::string>();
    }
    c.dev_url = j.at("devUrl");
    const auto& u = j.at("updater");
    c.updater = {u.at("endpoint"), u.at("pubkey"), u.at("requireSignedVersion"), u.at("installMode"), false};
    // The update server and its key are settings: the environment may point elsewhere.
    if (const char* e = std::getenv("VOZIMBRA_UPDATE_ENDPOINT"); e && *e) c.updater.endpoint = e;
    if (const char* k = std::getenv("VOZIMBRA_UPDATE_PUBKEY"); k && *k) c.updater.pubkey = k;
    if (const char* h = std::getenv("VOZIMBRA_UPDATE_ALLOW_LOCAL_HTTP"); h && std::string_view(h) == "1")
        c.updater.allow_local_http = true;
    return c;
}

const AppConfig& app_config() {
    static const AppConfig config = parse_app_config(VZ_CONFIG_JSON);
    return config;
}

namespace {
// The framework's default sets that every window gets: application information,
// events, images, menus, paths, resources, tray, web view, and read-only window queries.
constexpr std::array<std::string_view, 10> kDefaultPrefixes = {
    "plugin:app|", "plugin:event|", "plugin:image|", "plugin:menu|", "plugin:path|",
    "plugin:resources|", "plugin:tray|", "plugin:webview|", "plugin:window|", "plugin:webview_window|"};

// Window commands that only read state (plus the internal maximise toggle).
constexpr std::array<std::string_view, 29> kWindowReads = {
    "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen",
    "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
    "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
    "theme", "get_all_windows", "internal_toggle_maximize", "is_skip_taskbar", "activity_name", "scene_identifier"};

constexpr std::array<std::string_view, 4> kMainOnly = {
    "plugin:process|restart", "plugin:updater|check", "plugin:updater|download", "plugin:updater|install"};
}  // namespace

bool plugin_command_allowed(const std::string& label, const std::string& command) {
    const bool ours = label == "main" || label == "palco" || label == "config";
    if (!ours) return false;
    if (std::find(kMainOnly.begin(), kMainOnly.end(), command) != kMainOnly.end()) return label == "main";
    if (command == "plugin:window|start_dragging") return true;
    std::string_view cmd = command;
    for (auto prefix : kDefaultPrefixes) {
        if (!cmd.starts_with(prefix)) continue;
        if (prefix == "plugin:window|") {
            auto name = cmd.substr(prefix.size());
            return std::find(kWindowReads.begin(), kWindowReads.end(), name) != kWindowReads.end();
        }
        return true;
    }
    return false;
}

}  // namespace vz
