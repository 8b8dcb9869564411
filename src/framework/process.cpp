/*
 * Restarts the program for the pages. current_process records the executable path and arguments at
 * start-up. After checking that the file can still be run and cleaning up, the restart service
 * spawns that file with the same arguments and ends this process with status 0.
 */
#include "framework/process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

#include <spawn.h>
#include <unistd.h>

#include "platform/child_process.h"

extern char** environ;

namespace vz::fw {

ProcessInfo current_process(int argc, char** argv) {
    ProcessInfo info;
    char buf[PATH_MAX];
    // readlink does not end its text with a NUL, so the returned length sets the string; on
    // failure the path stays empty and a restart is refused.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) info.executable.assign(buf, static_cast<std::size_t>(n));
    for (int i = 1; i < argc; ++i) info.args.emplace_back(argv[i]);
    return info;
}

std::optional<std::string> spawn_program(const ProcessInfo& info) {
    if (info.executable.empty()) return std::string("the program's own file is unknown");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(info.executable.c_str()));
    for (const auto& a : info.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Detached from our standard input; the web view's sockets and the display
    // connection stay ours.
    platform::StandardHandlesOnly handles(/*stdin_from_null=*/true);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    int rc = ::posix_spawn(&pid, info.executable.c_str(), handles.get(), nullptr, argv.data(), environ);
    if (rc != 0) return "cannot start " + info.executable + ": " + std::strerror(rc);
    return std::nullopt;
}

std::function<bool(AppHandle&, Invocation&)> make_process_service(ProcessInfo info) {
    auto shared = std::make_shared<const ProcessInfo>(std::move(info));
    return [shared](AppHandle& app, Invocation& inv) -> bool {
        // Any other command returns false and is left to other services.
        if (inv.name != "plugin:process|restart") return false;
        auto refuse = [&](const std::string& err) {
            std::fprintf(stderr, "Vozimbra: restart failed: %s\n", err.c_str());
            reject_command(inv, err);
            return true;
        };
        // Clean-up runs once per process, so check first what could make the start fail.
        if (shared->executable.empty() || ::access(shared->executable.c_str(), X_OK) != 0)
            return refuse("cannot start the program again: " +
                          (shared->executable.empty() ? std::string("its file is unknown") : shared->executable));
        // Window state is written before the new process reads it.
        cleanup_before_exit(app);
        if (auto err = spawn_program(*shared)) {
            return refuse(*err);
        }
        resolve_command(inv, nullptr);
        // When request_exit returns false the process ends here; stdio is flushed by hand because
        // _Exit runs no atexit handlers or destructors.
        if (app.request_exit(0)) return true;
        std::fflush(nullptr);
        std::_Exit(0);
    };
}

}  // namespace vz::fw
