// The application as the core sees it: windows by label, events, exit. The GTK side
// implements it; every operation may be called from any thread (it hops to the main
// loop where GTK needs it), so command bodies and tasks stay free of GTK.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "framework/command.h"
#include "framework/runtime.h"
#include "framework/state.h"

namespace vz::fw {

struct WindowDesc {
    std::string label;
    std::string url;  // page path, e.g. "palco.html"
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool center = false;
    bool decorated = true;
    bool resizable = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;
    std::string browser_args;  // applied by meaning: see docs/platform.md
};

enum class WindowEvent { Destroyed, CloseRequested, Focused, Moved, Resized };

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const StateRegistry& states() const = 0;
    // The page files, as the windows are served them.
    virtual const AssetTable& assets() const = 0;
    // The asynchronous run time shared by task commands and the broadcast server.
    virtual Runtime& runtime() = 0;
    // Framework clean-up before a forced exit (window state is written).
    virtual void cleanup_before_exit() = 0;

    // find_window: whether a window with this label exists.
    virtual bool find_window(const std::string& label) = 0;
    // build_window: creates and shows it; the error text when that fails.
    virtual std::optional<std::string> build_window(const WindowDesc& desc) = 0;
    virtual void close_window(const std::string& label) = 0;
    virtual void show_window(const std::string& label) = 0;  // unminimise, show, focus
    virtual void set_always_on_top(const std::string& label, bool on_top) = 0;

    // Events to the pages of every window; never waits.
    virtual void emit_event(const std::string& event, const Json& payload) = 0;
    virtual void emit_event_to(const std::string& label, const std::string& event, const Json& payload) = 0;

    // Progress channels: a page passes a channel as the text "__CHANNEL__:<id>"; each
    // message gets the next index, and {"end": true} closes it. Never waits.
    virtual void channel_send(const std::string& label, std::uint32_t channel, std::uint64_t index,
                              const Json& message) = 0;

    // send_window_message(exit): ends the event loop with this status.
    virtual bool request_exit(int code) = 0;

    // Native file dialogs; they block the calling (task) thread, never the main loop.
    // Empty result: cancelled.
    struct FileFilter { std::string name; std::vector<std::string> patterns; };
    virtual std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& filters) = 0;
    virtual std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                                 const std::vector<FileFilter>& filters) = 0;
};

inline void cleanup_before_exit(AppHandle& app) { app.cleanup_before_exit(); }

}  // namespace vz::fw
