#include "framework/gtk_view_quirks.h"

namespace vz::fw::quirks {

void apply_page_features(WebKitSettings* settings) {
    // Timers keep their full rate in hidden and minimised windows. The camera worker's
    // face tracker takes every frame through WebGL on an OffscreenCanvas, which
    // WebKitGTK gives a worker only with AllowWebGLInWorkers on.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        const char* id = webkit_feature_get_identifier(f);
        if (g_strcmp0(id, "HiddenPageDOMTimerThrottling") == 0)
            webkit_settings_set_feature_enabled(settings, f, FALSE);
        else if (g_strcmp0(id, "AllowWebGLInWorkers") == 0)
            webkit_settings_set_feature_enabled(settings, f, TRUE);
    }
    webkit_feature_list_unref(features);
}

void set_rendering(WebKitSettings* settings, bool transparent) {
    // Without compositing, the page's frames reach the window through a backing store
    // in this process that takes each update over what it held (source-over), so a
    // transparent pixel never clears an old one. Composited frames replace the whole
    // view. An opaque page looks the same either way, and without compositing it costs
    // less and its frames keep coming while its window is unmapped (an internal timer
    // drives them).
    webkit_settings_set_hardware_acceleration_policy(
        settings, transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void hide_iconified(GdkEventWindowState* ev) {
    ev->changed_mask = static_cast<GdkWindowState>(ev->changed_mask & ~GDK_WINDOW_STATE_ICONIFIED);
    ev->new_window_state = static_cast<GdkWindowState>(ev->new_window_state & ~GDK_WINDOW_STATE_ICONIFIED);
}

namespace {

struct UnmappedPump {
    GtkWidget* view = nullptr;
    cairo_surface_t* surface = nullptr;
    guint timer = 0;

    void stop() {
        if (timer) g_source_remove(timer);
        timer = 0;
    }
    ~UnmappedPump() {
        stop();
        if (surface) cairo_surface_destroy(surface);
    }
};

gboolean draw_unmapped(gpointer data) {
    auto* pump = static_cast<UnmappedPump*>(data);
    // Through the class's own handler: nothing connected to "draw" runs, and the
    // view hands its frame back as done, so the page's next frame is made.
    cairo_t* cr = cairo_create(pump->surface);
    GTK_WIDGET_GET_CLASS(pump->view)->draw(pump->view, cr);
    cairo_destroy(cr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void keep_drawing_while_unmapped(GtkWidget* toplevel, WebKitWebView* view) {
    auto* pump = new UnmappedPump;
    pump->view = GTK_WIDGET(view);
    pump->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    // Freed with the toplevel; the timer stops as soon as destruction begins, before
    // the view goes (handlers run before the window's own clean-up).
    g_object_set_data_full(G_OBJECT(toplevel), "vz-unmapped-pump", pump,
                           [](gpointer p) { delete static_cast<UnmappedPump*>(p); });
    g_signal_connect(toplevel, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        auto* pump = static_cast<UnmappedPump*>(p);
        if (!pump->timer) pump->timer = g_timeout_add(16, &draw_unmapped, pump);
        return FALSE;
    }), pump);
    g_signal_connect(toplevel, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        static_cast<UnmappedPump*>(p)->stop();
        return FALSE;
    }), pump);
    g_signal_connect(toplevel, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        static_cast<UnmappedPump*>(p)->stop();
    }), pump);
}

}  // namespace vz::fw::quirks
