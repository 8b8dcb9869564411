#include "framework/window_state.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "framework/files.h"

namespace vz::fw {

void WindowStateStore::load() {
    records_.clear();
    std::ifstream in(file_);
    if (!in) return;
    nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return;
    for (const auto& [label, v] : j.items()) {
        if (!v.is_object()) continue;
        auto num = [&](const char* k) { return v.contains(k) && v[k].is_number_integer(); };
        if (!num("x") || !num("y") || !num("width") || !num("height")) continue;
        WindowGeometry g{v["x"].get<int>(), v["y"].get<int>(), v["width"].get<int>(), v["height"].get<int>(),
                         v.value("maximized", false)};
        if (g.width <= 0 || g.height <= 0) continue;
        records_[label] = g;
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
