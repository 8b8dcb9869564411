// The microphone-block repair of the web view's Preferences file, whatever the file
// holds: the file is left alone or replaced by valid JSON without the saved blocks.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "app/startup.h"

namespace {

constexpr const char* kMicExceptions = "/profile/content_settings/exceptions/media_stream_mic";

bool has_saved_block(const nlohmann::json& doc) {
    const nlohmann::json::json_pointer where(kMicExceptions);
    const nlohmann::json* found = nullptr;
    try {
        if (doc.contains(where)) found = &doc.at(where);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    if (!found) return false;
    const auto& decisions = *found;
    if (!decisions.is_object()) return false;
    for (const auto& d : decisions) {
        if (!d.is_object()) continue;
        auto s = d.find("setting");
        if (s != d.end() && s->is_number_unsigned() && s->get<std::uint64_t>() == 2) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vz::fuzz::text_of(data, size);
    const auto file = vz::fuzz::scratch().put("Preferences", text);

    // The replacement fails on every other odd-sized input, so both outcomes are reached.
    const bool write_fails = size % 4 == 3;
    int writes = 0;
    std::string written;
    const auto line = vz::clear_saved_mic_blocks_at(
        file, [&](const std::filesystem::path& path, std::string_view contents, std::string* error) {
            ++writes;
            FUZZ_CHECK(path == file);
            written.assign(contents);
            if (write_fails) *error = "no space left";
            return !write_fails;
        });

    FUZZ_CHECK(writes <= 1);
    if (writes == 0) return 0;
    FUZZ_CHECK(!line.empty());
    const auto doc = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!doc.is_discarded());
    FUZZ_CHECK(!has_saved_block(doc));
    FUZZ_CHECK(has_saved_block(nlohmann::json::parse(text)));
    return 0;
}
