#pragma once
// The face tracker's own web view: a view that is never shown, in a web process of its
// own (not related to the app's windows). WebKitGTK gives WebGL to one thread of a web
// process at a time; the tracker's worker needs it for every camera frame and the
// windows need it for the head mesh, so the two live in different processes. The main
// page and the tracker page talk over a BroadcastChannel; this file only makes the
// view and drops it.
#include <string>

#include <webkit2/webkit2.h>

namespace vz::fw {

class TrackerView {
public:
    TrackerView() = default;
    TrackerView(const TrackerView&) = delete;
    TrackerView& operator=(const TrackerView&) = delete;
    ~TrackerView() { close(); }

    // Loads `uri` (the tracker page of our own scheme) in a fresh view and web process,
    // replacing one already open. `script`, when not empty, is a test script put into
    // the page. GTK main thread only.
    void open(WebKitWebContext* context, WebKitSettings* settings, const std::string& uri, const std::string& script);
    // Drops the view; its web process ends with it. GTK main thread only.
    void close();
    bool is_open() const { return view_ != nullptr; }

private:
    WebKitWebView* view_ = nullptr;
};

}  // namespace vz::fw
