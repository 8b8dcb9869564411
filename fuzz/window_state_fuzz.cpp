// The remembered window geometry file, whatever is in it: reading it never fails, and
// what was read is written and read back unchanged.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/window_state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vz::fw::WindowGeometry;
    const auto text = vz::fuzz::text_of(data, size);
    const auto file = vz::fuzz::scratch().put("window-state.json", text);

    vz::fw::WindowStateStore store(file);
    store.load();

    // The labels the file names; the store has no others.
    std::map<std::string, WindowGeometry> read;
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
        for (const auto& [label, value] : doc.items()) {
            (void)value;
            if (auto g = store.get(label)) {
                FUZZ_CHECK(g->width > 0 && g->height > 0);
                read.emplace(label, *g);
            }
        }
    }
    FUZZ_CHECK(!store.get("never-a-label-\x01"));

    if (read.empty()) return 0;
    FUZZ_CHECK(store.save());
    vz::fw::WindowStateStore again(file);
    again.load();
    for (const auto& [label, g] : read) FUZZ_CHECK(again.get(label) == g);
    return 0;
}
