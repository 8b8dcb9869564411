/*
 * Runs the whole start-up in a fixed order. It repairs the saved microphone blocks, then fills a
 * framework builder with the updater and process services, the shared capture and hub states and
 * the three hooks. After that it builds the configuration context on a thread with a large stack,
 * builds the app, and hands it to the event loop, which never returns here. A context or app that
 * cannot be built ends the process with status 101 rather than returning.
 */
#include "app/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>

#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "framework/assets.h"
#include "framework/gtk_app.h"
#include "framework/process.h"
#include "framework/updater.h"
#include "input/capture.h"
#include "obs_server/hub.h"
#include "obs_server/level_trace.h"

namespace vz {

namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes, the stack size requested for the context thread.
constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// Written by the context thread and read by the caller only after pthread_join, so the join orders
// every write before the read.
struct ContextJob {
    std::optional<AppContext> context;
    bool failed = false;
};

// app_config() may throw; the thread body below catches that and marks the job failed.
AppContext make_app_context() {
    AppContext ctx;
    ctx.config = app_config();
    ctx.assets = &fw::embedded_asset_table();
    return ctx;
}

// Builds the configuration on a thread with an 8 MiB stack, as start-up always has.
AppContext build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    ContextJob job;
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // takes; `job` lives on this frame and outlives the thread because of the join.
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<ContextJob*>(p);
            pthread_setname_np(pthread_self(), "vozimbra-ctx");
            try {
                j->context = make_app_context();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Vozimbra: building the compiled-in context failed during its creation: %s\n",
                             e.what());
                j->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    // A failed build was already reported on the thread; _Exit ends the process at once, without
    // running exit handlers.
    if (job.failed || !job.context) std::_Exit(101);
    return std::move(*job.context);
}

}  // namespace

int app_main(int argc, char** argv) { run_app(argc, argv); }

void run_app(int argc, char** argv) {
    clear_saved_mic_blocks();

    fw::AppBuilder builder;
    // The updater installs over the program's own file, and the process service
    // starts that file again; both are known only now, before any update replaces it.
    const fw::ProcessInfo self = fw::current_process(argc, argv);
    {
        const auto& config = app_config();
        fw::updater::Settings updates{config.updater.endpoint, config.updater.pubkey, config.version,
                                      fw::updater::platform_target(), config.updater.allow_local_http};
        // The updater gets a copy of the settings built from the configuration and the executable
        // path taken above.
        builder.plugin_services.push_back(fw::updater::make_updater_service(std::move(updates), self.executable));
    }
    builder.plugin_services.push_back(fw::make_process_service(self));
    builder.window_state_file = ".window-state.json";

    // Shared state: the keyboard and mouse capture first, then the broadcast hub.
    auto capture = std::make_shared<input::InputCapture>();
    builder.states->manage(capture);
    auto hub = std::make_shared<obs::ObsHub>();
    builder.states->manage(hub);
    // Input frames reach the broadcast pages as the hub event "input".
    capture->set_hub_sink([hub](const std::string& event, const std::string& data) { hub->broadcast(event, data); });

    builder.setup = on_setup;
    builder.on_window_event = on_window_event;
    builder.command_handler = [](fw::AppHandle& app, fw::Invocation inv) { return invoke_handler(app, std::move(inv)); };

    // Built only after the builder is complete; this call does not return on failure.
    AppContext context = build_context_on_thread();
    obs::set_level_trace(context.config.test_hooks.trace_levels);

    fw::AppPtr app;
    try {
        // Builder and context are moved in; on success the event loop takes the app.
        app = fw::build_app(std::move(builder), std::move(context));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "erro ao iniciar o Vozimbra: %s\n", e.what());
        std::exit(101);
    }
    fw::run_event_loop(std::move(app));
}

}  // namespace vz
