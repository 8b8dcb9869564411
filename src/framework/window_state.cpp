#include "framework/window_state.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "framework/files.h"
#include "framework/json_depth.h"

namespace vz::fw {

namespace {
// Far beyond any screen, and small enough that position plus size stays an int.
constexpr long long kMaxCoordinate = 1 << 20;
}  // namespace

void WindowStateStore::load() {
    records_.clear();
    std::ifstream in(file_);
    if (!in) return;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    nlohmann::json j = parse_outside_json(text);
    if (!j.is_object()) return;
    for (const auto& item : j.items()) {
        const auto& v = item.value();
        if (!v.is_object()) continue;
        // The file is outside input: a member of the wrong type or out of range counts as
        // missing, and a record without a usable geometry is dropped.
        auto coord = [&v](const char* k, long long lo, long long hi) -> std::optional<int> {
            auto it = v.find(k);
            if (it == v.end() || !it->is_number_integer()) return std::nullopt;
            if (it->is_number_unsigned()) {
                auto u = it->get<unsigned long long>();
                if (u > static_cast<unsigned long long>(hi) || static_cast<long long>(u) < lo) return std::nullopt;
                return static_cast<int>(u);
            }
            auto n = it->get<long long>();
            if (n < lo || n > hi) return std::nullopt;
            return static_cast<int>(n);
        };
        auto x = coord("x", -kMaxCoordinate, kMaxCoordinate);
        auto y = coord("y", -kMaxCoordinate, kMaxCoordinate);
        auto width = coord("width", 1, kMaxCoordinate);
        auto height = coord("height", 1, kMaxCoordinate);
        if (!x || !y || !width || !height) continue;
        auto maximized = v.find("maximized");
        records_[item.key()] = WindowGeometry{*x, *y, *width, *height,
                                              maximized != v.end() && maximized->is_boolean() && maximized->get<bool>()};
    }
}

bool WindowStateStore::save() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [label, g] : records_) {
        j[label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    }
    std::string err;
    if (!write_file_atomically(file_, j.dump(2) + "\n", &err)) {
        std::fprintf(stderr, "Vozimbra: não deu para gravar o estado das janelas: %s\n", err.c_str());
        return false;
    }
    return true;
}

std::optional<WindowGeometry> WindowStateStore::get(const std::string& label) const {
    auto it = records_.find(label);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void WindowStateStore::record(const std::string& label, const WindowGeometry& g, bool minimized) {
    if (minimized || g.width <= 0 || g.height <= 0) return;
    auto it = records_.find(label);
    if (g.maximized && it != records_.end()) {
        it->second.maximized = true;  // keep the normal size and position to return to
        return;
    }
    records_[label] = g;
}

}  // namespace vz::fw
