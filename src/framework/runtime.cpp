/*
 * Runs two kinds of threads around one io_context. The I/O threads stay in io_.run() because the
 * work guard keeps the context from running out of work. The task threads take functions from a
 * queue guarded by one mutex and condition variable. The destructor drops queued tasks and joins
 * the task threads, then lets the io_context stop.
 */
#include "framework/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace vz::fw {

namespace {

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // A task must not take its thread down with it.
        std::fprintf(stderr, "Vozimbra: tarefa falhou: %s\n", e.what());
    }
}

}  // namespace

struct Runtime::Impl {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::vector<std::thread> io_threads;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> task_threads;
    unsigned idle = 0;
    bool stopping = false;

    explicit Impl(boost::asio::io_context& io) : guard(io.get_executor()) {}

    void task_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            // idle counts threads waiting here; spawn compares it with the queue length to decide
            // whether a new thread is needed.
            ++idle;
            cv.wait(lock, [&] { return stopping || !tasks.empty(); });
            --idle;
            // On stop, a thread leaves even with tasks queued; the destructor has already taken
            // those tasks away.
            if (stopping) return;
            auto fn = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            run_guarded(fn);
            fn = nullptr;  // what the task captured goes before the next wait
            lock.lock();
        }
    }
};

// io_ is declared before impl_, so it already exists when the work guard is made from it.
Runtime::Runtime(unsigned io_threads) : impl_(std::make_unique<Impl>(io_)) {
    if (io_threads == 0) io_threads = 1;
    for (unsigned i = 0; i < io_threads; ++i) {
        impl_->io_threads.emplace_back([this] {
            for (;;) {
                try {
                    // run() returns only once the context is stopped; after a handler throws, the
                    // thread goes back into it.
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "Vozimbra: tarefa falhou: %s\n", e.what());
                }
            }
        });
    }
}

Runtime::~Runtime() {
    std::deque<std::function<void()>> dropped;  // freed outside the lock: a reply may run code
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        dropped.swap(impl_->tasks);
    }
    impl_->cv.notify_all();
    dropped.clear();
    for (auto& t : impl_->task_threads) t.join();
    impl_->guard.reset();
    io_.stop();
    for (auto& t : impl_->io_threads) t.join();
}

void Runtime::spawn(std::function<void()> fn) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->tasks.push_back(std::move(fn));
    // A thread of its own while every thread is busy, so that one blocked task (a dialog
    // left open) never holds up the next.
    if (impl_->idle < impl_->tasks.size() && impl_->task_threads.size() < kMaxTaskThreads) {
        impl_->task_threads.emplace_back([impl = impl_.get()] { impl->task_loop(); });
    }
    impl_->cv.notify_one();
}

unsigned Runtime::task_threads() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<unsigned>(impl_->task_threads.size());
}

void spawn_command_task(Runtime& rt, Invocation inv, std::function<void(Invocation&)> body) {
    rt.spawn([inv = std::move(inv), body = std::move(body)]() mutable {
        try {
            body(inv);
        } catch (const std::exception& e) {
            inv.reply->reject(e.what());
        }
    });
}

}  // namespace vz::fw
