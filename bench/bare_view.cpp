// The start-up baseline of make bench: the window framework with the app's own
// configuration, web context and scheme, showing an empty page, and nothing else (no
// commands, no shared state, no set-up hook). The app's start-up is measured against
// this program started the same way in the same run.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config/app_config.h"
#include "framework/assets.h"
#include "framework/gtk_app.h"

int main() {
    static const vz::fw::AssetTable assets = vz::fw::AssetTable::from_files(
        {{"/index.html", vz::fw::brotli_compress("<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\">"
                                                 "<title>Vozimbra</title><body></body></html>")}});
    vz::AppContext context;
    context.config = vz::app_config();
    // The bench's probe reaches this page the way it reaches the test build's.
    if (const char* s = std::getenv("VOZIMBRA_TEST_SCRIPT"); s && *s) context.config.test_hooks.page_script_file = s;
    context.assets = &assets;
    vz::fw::AppPtr app;
    try {
        app = vz::fw::build_app(vz::fw::AppBuilder{}, std::move(context));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bare_view: %s\n", e.what());
        return 101;
    }
    vz::fw::run_event_loop(std::move(app));
}
