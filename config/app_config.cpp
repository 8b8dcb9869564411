/*
 * Parses the compiled-in JSON configuration into an AppConfig, serves it as one process-wide
 * constant, and decides which framework "plugin:" commands each window label may call.
 * app_config() builds the value on its first call and applies the function pointer stored by
 * set_config_overrides at that moment, so overrides must be set before anything reads the
 * configuration. Later calls to set_config_overrides do not change the cached value. Permissions
 * come from two fixed tables: a shared list granted to the "main", "palco" and "config" labels,
 * and a list that only "main" gets. Any other label gets nothing.
 */
#include "config/app_config.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config_json.h"  // generated: VZ_CONFIG_JSON

namespace vz {

// The JSON does not supply this value: every window gets this one fixed string, which
// parse_app_config copies into browser_args.
const char* const BROWSER_ARGS =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion "
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
    "--disable-background-timer-throttling --autoplay-policy=no-user-gesture-required";

// Throws nlohmann::json exceptions when the text is not JSON, a key is missing or a value has the
// wrong type, because no key has a default; the version comes from the VZ_VERSION macro, not from
// the text.
AppConfig parse_app_config(const std::string& text) {
    auto j = nlohmann::json::parse(text);
    AppConfig c;
    c.product_name = j.at("productName");
    c.version = VZ_VERSION;
    c.identifier = j.at("identifier");
    c.description = j.at("description");
    const auto& w = j.at("mainWindow");
    // Brace initialisation fills WindowConfig in declaration order, so these keys must stay in the
    // order label, url, title, width, height, min_width, min_height, center.
    c.main_window = {w.at("label"), w.at("url"), w.at("title"), w.at("width"), w.at("height"),
                     w.at("minWidth"), w.at("minHeight"), w.at("center")};
    c.browser_args = BROWSER_ARGS;
    // Joins the "csp" array into one line: ["a", "b"] becomes "a; b", and an empty array leaves
    // csp empty; each element must be a string or get<std::string> throws.
    for (const auto& d : j.at("csp")) {
        if (!c.csp.empty()) c.csp += "; ";
        c.csp += d.get<std::string>();
    }
    c.dev_url = j.at("devUrl");
    const auto& u = j.at("updater");
    // allow_local_http is always false here; only an override can turn it on.
    c.updater = {u.at("endpoint"), u.at("pubkey"), u.at("requireSignedVersion"), u.at("installMode"), false};
    return c;
}

namespace {
// Null means no overrides are applied.
ConfigOverrides g_overrides = nullptr;
}

void set_config_overrides(ConfigOverrides overrides) { g_overrides = overrides; }

// The function-local static is initialised once, thread-safely, on the first call; g_overrides is
// read only then.
const AppConfig& app_config() {
    static const AppConfig config = [] {
        AppConfig c = parse_app_config(VZ_CONFIG_JSON);
        if (g_overrides) g_overrides(c);
        return c;
    }();
    return config;
}

namespace {
// The framework's default sets that every window of ours gets, named one by one: a
// prefix would also grant whatever later joins that service, such as a command that
// opens, closes or restyles a window or web view. Window and web-view entries only
// read state; `start_dragging` is the one window change a page may ask for (the
// stage page's drag region).
constexpr std::string_view kDefaultSets[] = {
    // application information and listeners (8)
    "plugin:app|version", "plugin:app|name", "plugin:app|framework_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|default_window_icon", "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // events (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // images (5)
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menus (22)
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get", "plugin:menu|popup",
    "plugin:menu|create_default", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu",
    "plugin:menu|text", "plugin:menu|set_text", "plugin:menu|is_enabled", "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_windows_menu", "plugin:menu|set_as_help_menu",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon",
    // paths (8)
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|rect",
    // web-view queries (4)
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|is_webview_visible",
    // window queries (27) and the internal maximise toggle
    "plugin:window|scale_factor", "plugin:window|inner_position", "plugin:window|outer_position",
    "plugin:window|inner_size", "plugin:window|outer_size", "plugin:window|is_fullscreen",
    "plugin:window|is_minimized", "plugin:window|is_maximized", "plugin:window|is_focused",
    "plugin:window|is_decorated", "plugin:window|is_resizable", "plugin:window|is_maximizable",
    "plugin:window|is_minimizable", "plugin:window|is_closable", "plugin:window|is_visible",
    "plugin:window|is_enabled", "plugin:window|is_always_on_top", "plugin:window|title",
    "plugin:window|current_monitor", "plugin:window|primary_monitor", "plugin:window|monitor_from_point",
    "plugin:window|available_monitors", "plugin:window|cursor_position", "plugin:window|theme",
    "plugin:window|get_all_windows", "plugin:window|is_skip_taskbar", "plugin:window|scene_identifier",
    "plugin:window|internal_toggle_maximize",
    // the one window change
    "plugin:window|start_dragging"};

// Commands only the "main" window may call. plugin_command_allowed checks this table first, so an
// entry listed in both tables would still be limited to "main".
constexpr std::string_view kMainOnly[] = {
    "plugin:process|restart", "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
    // the camera mode's face tracker, in a hidden web view of its own
    "plugin:tracker|open", "plugin:tracker|close"};

// Linear search; the array-reference parameter carries the length N, so std::begin and std::end
// work on it.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view command) {
    return std::find(std::begin(list), std::end(list), command) != std::end(list);
}
}  // namespace

// Unknown labels get an empty list. For "main", the shared table is followed by the main-only
// table, which matches what plugin_command_allowed answers for each entry.
std::vector<std::string> granted_plugin_commands(const std::string& label) {
    std::vector<std::string> out;
    if (label != "main" && label != "palco" && label != "config") return out;
    out.assign(std::begin(kDefaultSets), std::end(kDefaultSets));
    if (label == "main") out.insert(out.end(), std::begin(kMainOnly), std::end(kMainOnly));
    return out;
}

// Only exact string matches count, with no prefix matching. For example, "plugin:updater|check" is
// allowed for "main" but refused for "palco", even though "palco" is a known label.
bool plugin_command_allowed(const std::string& label, const std::string& command) {
    if (label != "main" && label != "palco" && label != "config") return false;
    if (listed(kMainOnly, command)) return label == "main";
    return listed(kDefaultSets, command);
}

}  // namespace vz
