// The app as the end-to-end tests and benches run it: the program users run, plus
// settings that only tests may change (a local update server and a key pair made by the
// test) and the test hooks (a script in every page, automation, developer tools, mock
// media, level traces). What users run reads none of these variables.
#include <cstdlib>
#include <string_view>

#include "config/app_config.h"
#include "app/startup.h"

namespace {

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string_view(v) != "0";
}

void settings_from_environment(vz::AppConfig& c) {
    if (const char* e = std::getenv("VOZIMBRA_UPDATE_ENDPOINT"); e && *e) c.updater.endpoint = e;
    if (const char* k = std::getenv("VOZIMBRA_UPDATE_PUBKEY"); k && *k) c.updater.pubkey = k;
    if (const char* h = std::getenv("VOZIMBRA_UPDATE_ALLOW_LOCAL_HTTP"); h && std::string_view(h) == "1")
        c.updater.allow_local_http = true;

    if (const char* s = std::getenv("VOZIMBRA_TEST_SCRIPT"); s && *s) c.test_hooks.page_script_file = s;
    c.test_hooks.automation = std::getenv("VOZIMBRA_AUTOMATION") != nullptr;
    c.test_hooks.developer_extras = std::getenv("VOZIMBRA_DEVTOOLS") != nullptr;
    c.test_hooks.mock_media = std::getenv("VOZIMBRA_MOCK_MEDIA") != nullptr;
    c.test_hooks.trace_levels = set("VOZIMBRA_TRACE_LEVELS");
}

}  // namespace

int main(int argc, char** argv) {
    vz::set_config_overrides(settings_from_environment);
    return vz::app_main(argc, argv);
}
