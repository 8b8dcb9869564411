// Remembered window geometry (size, position, maximised), per window label, kept in
// one JSON file. Reading never fails: a missing or damaged file means no records.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vz::fw {

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
    bool operator==(const WindowGeometry&) const = default;
};

class WindowStateStore {
public:
    explicit WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

    void load();
    // Writes to a temporary file beside the target, then renames it over. Returns
    // false (and leaves the old file) when that fails.
    bool save() const;

    std::optional<WindowGeometry> get(const std::string& label) const;
    // Size and position are taken only from a window in its normal state; a maximised
    // or minimised window keeps its last normal geometry, with the maximised flag updated.
    void record(const std::string& label, const WindowGeometry& g, bool minimized);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::map<std::string, WindowGeometry> records_;
};


}  // namespace vz::fw
