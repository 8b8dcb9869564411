#include "platform/open_in_shell.h"

#include "platform/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;

namespace vz::platform {

namespace {

constexpr const char* kOpener = "xdg-open";

std::string failure(int err) { return "não deu para abrir: " + std::generic_category().message(err); }

// Waits for the opener's verdict up to `wait`, tells `done`, then reaps the opener
// whenever it ends. Runs on a thread of its own.
void await_verdict(pid_t pid, const OpenDone& done, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return done(opener_failure(status));
        if (got < 0 && errno != EINTR) return done(std::nullopt);  // not ours to wait for any more
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    done(std::nullopt);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<std::string> opener_failure(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return std::nullopt;
        // The opener's documented exit codes.
        const char* why = code == 1   ? "o abridor recusou o pedido"
                          : code == 2 ? "o arquivo não existe"
                          : code == 3 ? "nenhum programa disponível para abrir isto"
                          : code == 4 ? "a ação falhou"
                                      : "o abridor falhou";
        return std::string("não deu para abrir: ") + why + " (" + kOpener + " saiu com o código " +
               std::to_string(code) + ")";
    }
    if (WIFSIGNALED(status))
        return std::string("não deu para abrir: ") + kOpener + " terminou pelo sinal " + std::to_string(WTERMSIG(status));
    return "não deu para abrir: o abridor falhou";
}

void open_in_shell(const std::string& target, OpenDone done, std::chrono::milliseconds wait) {
    // The opener takes no "--": a leading dash would read as one of its options, and an
    // embedded NUL would silently cut the argument short.
    if (target.empty() || target.front() == '-' || target.find('\0') != std::string::npos) return done(failure(EINVAL));

    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return done(failure(rc));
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
    if (rc != 0) return done(failure(rc));
    try {
        std::thread([pid, done, wait] { await_verdict(pid, done, wait); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the start is all that can be told without waiting here.
        int status = 0;
        waitpid(pid, &status, WNOHANG);
        done(std::nullopt);
    }
}

}  // namespace vz::platform
