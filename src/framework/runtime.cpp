#include "framework/runtime.h"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace vz::fw {

struct Runtime::Impl {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
    explicit Impl(boost::asio::io_context& io) : guard(io.get_executor()) {}
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(io_)) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    // A task must not take the pool down with it.
                    std::fprintf(stderr, "Vozimbra: tarefa falhou: %s\n", e.what());
                }
            }
        });
    }
}

Runtime::~Runtime() {
    impl_->guard.reset();
    io_.stop();
    for (auto& t : impl_->threads) t.join();
}

void Runtime::spawn(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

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
