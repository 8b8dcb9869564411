// The compiled-in configuration (config/app.json), built once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/assets.h"

namespace vz {

// The browser-argument string every window of the program is created with. WebKitGTK
// takes no such string; the framework applies its meaning (see docs/platform.md).
extern const char* const BROWSER_ARGS;

struct WindowConfig {
    std::string label, url, title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool center = false;
};

struct UpdaterConfig {
    std::string endpoint;  // "{{current_version}}" is replaced by the running version
    std::string pubkey;    // minisign public key, Base64
    bool require_signed_version = true;
    std::string install_mode;
    // Test build only (VOZIMBRA_UPDATE_ALLOW_LOCAL_HTTP=1): plain HTTP to 127.0.0.1.
    bool allow_local_http = false;
};

// What the end-to-end tests and benches add to the app. Only the test build sets them
// (tests/app/test_main.cpp); the program users run has none of them.
struct TestHooks {
    std::string page_script_file;   // a script added to every page; console lines go to stdout
    bool automation = false;        // WebDriver may drive the web views
    bool developer_extras = false;  // the web inspector
    bool mock_media = false;        // the web view's mock microphones and cameras
    bool trace_levels = false;      // the voice level's marks through the broadcast server
};

struct AppConfig {
    std::string product_name, version, identifier, description;
    WindowConfig main_window;
    std::string browser_args;
    std::string csp;  // one line, directives joined by "; "
    std::string dev_url;
    UpdaterConfig updater;
    TestHooks test_hooks;
};

struct AppContext {
    AppConfig config;
    const fw::AssetTable* assets = nullptr;
};

// The configuration as data, from the JSON compiled into the program. It never changes
// while the program runs.
const AppConfig& app_config();

// Test builds only: changes the compiled-in configuration once, before its first use.
// The program users run never sets this, so nothing outside it changes its settings.
using ConfigOverrides = void (*)(AppConfig&);
void set_config_overrides(ConfigOverrides overrides);
AppConfig parse_app_config(const std::string& json_text);

// Built-in permissions of the framework's "plugin:" commands, per window label.
bool plugin_command_allowed(const std::string& window_label, const std::string& command);
// Every built-in command granted to a window, in table order.
std::vector<std::string> granted_plugin_commands(const std::string& window_label);

}  // namespace vz
