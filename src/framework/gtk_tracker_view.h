#pragma once
// The face tracker's own web view: a view that is never shown, in a web process of its
// own (not related to the app's windows). WebKitGTK gives WebGL to one thread of a web
// process at a time; the tracker's worker needs it for every camera frame and the
// windows need it for the head mesh, so the two live in different processes. The main
// page and the tracker page talk over a BroadcastChannel; this file only makes the
// view, drops it, and says when its web process ended by itself.
#include <cstdint>
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace vz::fw {

class TrackerView {
public:
    // Told, with the view's number, when the web process of an open view ended by
    // itself (a crash, a kill, its memory limit). The view is dropped by then.
    using Ended = std::function<void(std::uint64_t)>;

    explicit TrackerView(Ended on_ended = {}) : on_ended_(std::move(on_ended)) {}
    TrackerView(const TrackerView&) = delete;
    TrackerView& operator=(const TrackerView&) = delete;
    ~TrackerView() { close(); }

    // Loads `uri` (the tracker page of our own scheme) in a fresh view and web process,
    // unless a view is open: then that one stays, so that any number of opens make one
    // web process. Returns the open view's number (from 1, never reused). `script`,
    // when not empty, is a test script put into the page. GTK main thread only.
    std::uint64_t open(WebKitWebContext* context, WebKitSettings* settings, const std::string& uri,
                       const std::string& script);
    // Drops the view; its web process ends with it. GTK main thread only.
    void close();
    bool is_open() const { return view_ != nullptr; }

private:
    static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static void destroy(WebKitWebView* view);
    // Destroys a view whose web process ended, if one waits for it.
    void bury();

    WebKitWebView* view_ = nullptr;
    WebKitWebView* dead_ = nullptr;  // ended, destroyed once out of its own signal
    guint idle_ = 0;
    std::uint64_t number_ = 0;
    Ended on_ended_;
};

}  // namespace vz::fw
