// The asynchronous run time: a small worker pool for tasks and timers (Boost.Asio).
// Task commands and the broadcast server run here, never on the GTK main thread.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "framework/command.h"

namespace vz::fw {

class Runtime {
public:
    explicit Runtime(unsigned threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    // Runs fn on a worker thread; the caller does not wait.
    void spawn(std::function<void()> fn);

private:
    struct Impl;
    boost::asio::io_context io_;
    std::unique_ptr<Impl> impl_;
};

// Runs a task command's body on the run time. An argument error or an exception
// from the body rejects the call; the body resolves otherwise.
void spawn_command_task(Runtime& rt, Invocation inv, std::function<void(Invocation&)> body);

}  // namespace vz::fw
