// Fake invocations for command tests: records every answer the page would receive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/command.h"

namespace vz::test {

// Shared between a test and reply callbacks that may run on other threads; add and both readers
// take `m`, and readers get a copy.
struct Answers {
    struct Answer {
        bool ok;
        std::string payload;  // JSON text when ok, the error text otherwise
    };

    void add(bool ok, std::string payload) {
        {
            std::lock_guard lock(m);
            got.push_back({ok, std::move(payload)});
        }
        cv.notify_all();
    }
    // Returns when the timeout runs out even if fewer than n answers came, so a caller must check
    // the size it got.
    std::vector<Answer> wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m);
        cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
        return got;
    }
    std::vector<Answer> now() {
        std::lock_guard lock(m);
        return got;
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<Answer> got;
};

// The reply lambda holds the shared_ptr, so the record outlives any invocation that still carries
// the reply; the window label is always "main".
inline fw::Invocation fake_call(std::string name, fw::Json args, const std::shared_ptr<Answers>& answers) {
    fw::Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(args);
    inv.window_label = "main";
    inv.reply = std::make_shared<fw::Reply>([answers](bool ok, std::string payload) { answers->add(ok, std::move(payload)); });
    return inv;
}

}  // namespace vz::test
