// An AppHandle for tests: records what the core asked of the application.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "framework/app.h"

namespace vz::test {

// Each override either records what the core asked in a public field or answers from a public
// field the test set beforehand, so a test arranges the answers, runs core code, then reads the
// record. The window calls all act on the `windows` map, so a window made by build_window can then
// be found, flagged and closed.
class FakeApp : public fw::AppHandle {
public:
    fw::StateRegistry registry;
    fw::Runtime rt{2};
    std::map<std::string, fw::WindowDesc> windows;
    std::vector<std::pair<std::string, fw::Json>> events;
    std::vector<int> exits;
    // Returned by request_exit, so a test can make the application refuse to exit; the code is
    // pushed onto `exits` either way.
    bool accept_exit = true;
    int cleanups = 0;

    fw::AssetTable asset_table;
    const fw::StateRegistry& states() const override { return registry; }
    const fw::AssetTable& assets() const override { return asset_table; }
    fw::Runtime& runtime() override { return rt; }
    void cleanup_before_exit() override { ++cleanups; }
    bool find_window(const std::string& label) override { return windows.count(label) > 0; }
    // Always succeeds: the description is stored under its label, replacing any earlier window
    // with the same label, and no error text is returned.
    std::optional<std::string> build_window(const fw::WindowDesc& d) override {
        windows[d.label] = d;
        return std::nullopt;
    }
    void close_window(const std::string& label) override { windows.erase(label); }
    void show_window(const std::string&) override {}
    // Only a window already built is changed; the count check stops operator[] from creating an
    // entry for an unknown label.
    void set_always_on_top(const std::string& label, bool on) override {
        if (windows.count(label)) windows[label].always_on_top = on;
    }
    void emit_event(const std::string& e, const fw::Json& p) override { events.emplace_back(e, p); }
    // The target label is dropped, so events from both emit methods land in one list in call
    // order.
    void emit_event_to(const std::string&, const std::string& e, const fw::Json& p) override { events.emplace_back(e, p); }
    std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t, fw::Json>> channel_messages;
    void channel_send(const std::string& l, std::uint32_t c, std::uint64_t i, const fw::Json& m) override {
        channel_messages.emplace_back(l, c, i, m);
    }
    bool request_exit(int code) override {
        exits.push_back(code);
        return accept_exit;
    }
    // File dialogs: each call is recorded, and answers with the path a test chose
    // (empty: the user cancelled). Called from task threads; read the record after
    // the call has been answered.
    struct DialogCall {
        std::string kind;  // "open" or "save"
        std::string title;
        std::string suggested_name;
        std::vector<FileFilter> filters;
    };
    std::optional<std::string> picked_path;
    std::optional<std::string> saved_path;
    std::vector<DialogCall> dialogs;
    // Answers with picked_path as it stands, so leaving it unset answers nullopt.
    std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        std::lock_guard lock(dialog_mutex);
        dialogs.push_back({"open", title, "", filters});
        return picked_path;
    }
    std::optional<std::string> save_file(const std::string& title, const std::string& suggested,
                                         const std::vector<FileFilter>& filters) override {
        std::lock_guard lock(dialog_mutex);
        dialogs.push_back({"save", title, suggested, filters});
        return saved_path;
    }
    // Guards `dialogs` only; picked_path and saved_path are read without it, so a test sets them
    // before the call can happen.
    std::mutex dialog_mutex;
};

}  // namespace vz::test
