#include "platform/open_in_shell.h"

#include "platform/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;

namespace vz::platform {

namespace {

constexpr const char* kOpener = "xdg-open";

std::string failure(int err) { return "não deu para abrir: " + std::generic_category().message(err); }

// Nobody reads the opener's exit status, but it must not stay a zombie.
void reap_later(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: reap now if it has already ended, else leave it.
        int status = 0;
        waitpid(pid, &status, WNOHANG);
    }
}

}  // namespace

bool open_in_shell(const std::string& target, std::string& error) {
    // The opener takes no "--": a leading dash would read as one of its options, and an
    // embedded NUL would silently cut the argument short.
    if (target.empty() || target.front() == '-' || target.find('\0') != std::string::npos) {
        error = failure(EINVAL);
        return false;
    }

    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        error = failure(rc);
        return false;
    }
    // The caller may be any thread: the opener starts with no blocked signals and with
    // the default action for the ones a server process commonly ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string arg0 = kOpener;
    std::string arg1 = target;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    // Only the standard handles go: the opener and whatever it starts (a browser that
    // lives on) must not hold our sockets or files.
    StandardHandlesOnly handles;
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, kOpener, handles.get(), &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = failure(rc);
        return false;
    }
    reap_later(pid);
    return true;
}

}  // namespace vz::platform
