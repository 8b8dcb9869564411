// The asynchronous run time (Boost.Asio). Two sets of threads:
// - the I/O threads run the broadcast server's sockets and timers, and nothing else,
//   so that a slow task never holds up a connection;
// - the task threads run work that may block (dialog waits, the update check and
//   download, starting the input capture). There are as many of them as tasks are
//   waiting at once, up to kMaxTaskThreads; beyond that new tasks queue.
// Neither runs on the GTK main thread.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "framework/command.h"

namespace vz::fw {

class Runtime {
public:
    static constexpr unsigned kMaxTaskThreads = 16;
    // The threads that run io() in the app.
    static constexpr unsigned kIoThreads = 4;

    explicit Runtime(unsigned io_threads = kIoThreads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Sockets and timers only: a handler posted here must never wait.
    boost::asio::io_context& io() { return io_; }
    // Runs fn on a task thread; the caller does not wait. fn may block.
    void spawn(std::function<void()> fn);
    // Task threads started so far (tests).
    unsigned task_threads() const;

private:
    struct Impl;
    boost::asio::io_context io_;
    std::unique_ptr<Impl> impl_;
};

// Runs a task command's body on a task thread. An argument error or an exception
// from the body rejects the call; the body resolves otherwise.
void spawn_command_task(Runtime& rt, Invocation inv, std::function<void(Invocation&)> body);

}  // namespace vz::fw
