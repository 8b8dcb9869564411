#pragma once
// Wall-clock marks on the voice level's way through the broadcast server, for the
// latency benchmark: where the level was taken from the command and when its event left
// for the page. Off unless the test build turns it on (its hook `trace_levels`); when
// off it costs a load of a flag.
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace vz::obs {

inline std::atomic<bool> g_level_trace{false};

// Set once at start-up, before the broadcast server starts.
inline void set_level_trace(bool on) { g_level_trace.store(on, std::memory_order_relaxed); }
inline bool level_trace_on() { return g_level_trace.load(std::memory_order_relaxed); }

// One line "VZTRACE levels <stage> <wall ms> <level>" on stderr; `data` is the event's
// "level,centroid" text.
inline void trace_level(std::string_view stage, std::string_view data) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::array<char, 32> ms;
    auto [end, ec] = std::to_chars(ms.data(), ms.data() + ms.size(), static_cast<double>(us) / 1000.0,
                                   std::chars_format::fixed, 3);
    if (ec != std::errc()) return;
    std::string line = "VZTRACE levels ";
    line += stage;
    line += ' ';
    line.append(ms.data(), end);
    line += ' ';
    line += data.substr(0, data.find(','));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vz::obs
