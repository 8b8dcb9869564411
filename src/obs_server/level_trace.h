#pragma once
// Wall-clock marks on the voice level's way through the broadcast server, for the
// latency benchmark: where the level was taken from the command and when its event left
// for the page. Off unless VOZIMBRA_TRACE_LEVELS is set; when off it costs a load of a
// static flag.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vz::obs {

inline bool level_trace_on() {
    static const bool on = [] {
        const char* v = std::getenv("VOZIMBRA_TRACE_LEVELS");
        return v && *v && std::string_view(v) != "0";
    }();
    return on;
}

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
