// The app as the end-to-end tests run it: the program users run, plus settings that
// only tests may change (a local update server and a key pair made by the test).
#include <cstdlib>
#include <string_view>

#include "config/app_config.h"
#include "app/startup.h"

namespace {

void update_settings_from_environment(vz::AppConfig& c) {
    if (const char* e = std::getenv("VOZIMBRA_UPDATE_ENDPOINT"); e && *e) c.updater.endpoint = e;
    if (const char* k = std::getenv("VOZIMBRA_UPDATE_PUBKEY"); k && *k) c.updater.pubkey = k;
    if (const char* h = std::getenv("VOZIMBRA_UPDATE_ALLOW_LOCAL_HTTP"); h && std::string_view(h) == "1")
        c.updater.allow_local_http = true;
}

}  // namespace

int main(int argc, char** argv) {
    vz::set_config_overrides(update_settings_from_environment);
    return vz::app_main(argc, argv);
}
