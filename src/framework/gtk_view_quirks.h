// What WebKitGTK 2.50 needs, beyond what its interface promises, for two things every
// window of ours relies on: pages keep their full frame and timer rate in covered,
// minimised and unmapped windows, and a transparent window replaces its pixels on
// every frame. Each piece leans on how this WebKit draws; they live here together so
// that a WebKit update is checked in one place (docs/platform.md, and the rates and
// stage tests under tests/e2e).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vz::fw::quirks {

// Settings every view shares: timers keep their rate in hidden pages, and workers may
// use WebGL (the camera's face tracker).
void apply_page_features(WebKitSettings* settings);

// How a view renders. An opaque view paints without accelerated compositing (the
// cheapest path; its frames keep coming in unmapped windows). A transparent view
// composites: painted without compositing, a repaint is laid over the old pixels
// where the page is transparent, so every earlier frame would stay in the window.
void set_rendering(WebKitSettings* settings, bool transparent);

// Called from the toplevel's "window-state-event" handler (connected before the view is
// added): the view never learns that its window was minimised, so the page stays
// "visible" and keeps its rate.
void hide_iconified(GdkEventWindowState* event);

// For a view that composites: while its toplevel is unmapped (minimised, another
// desktop), GTK draws nothing, and a compositing view gets its next frame only once the
// last one was drawn. The view is then drawn into a 1×1 image every 16 ms instead.
// Connect once, after the view is added to `toplevel`.
void keep_drawing_while_unmapped(GtkWidget* toplevel, WebKitWebView* view);

}  // namespace vz::fw::quirks
