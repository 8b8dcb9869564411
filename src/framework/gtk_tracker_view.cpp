#include "framework/gtk_tracker_view.h"

#include "framework/command.h"

#include <utility>

namespace vz::fw {

namespace {

// The page never navigates: anything but our own pages is refused, new windows too.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
        if (!is_our_page(webkit_uri_request_get_uri(req))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// It asks for nothing: the camera stays with the main window.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

std::uint64_t TrackerView::open(WebKitWebContext* context, WebKitSettings* settings, const std::string& uri,
                                const std::string& script) {
    if (view_) return number_;
    bury();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!script.empty()) {
        WebKitUserScript* ts = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, ts);
        webkit_user_script_unref(ts);
    }
    // No related view: a web process of its own. Never put in a window.
    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&TrackerView::on_terminated), this);
    webkit_web_view_load_uri(view_, uri.c_str());
    return ++number_;
}

void TrackerView::close() {
    bury();
    if (!view_) return;
    WebKitWebView* view = view_;
    view_ = nullptr;
    g_signal_handlers_disconnect_by_data(view, this);
    destroy(view);
}

void TrackerView::destroy(WebKitWebView* view) {
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
}

void TrackerView::bury() {
    if (idle_) g_source_remove(idle_);
    idle_ = 0;
    if (WebKitWebView* view = std::exchange(dead_, nullptr)) destroy(view);
}

// Without this notice the main page would feed frames to nobody until its frame timeout.
// The dead view is destroyed after the emission, not inside its own signal.
void TrackerView::on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self_ptr) {
    auto* self = static_cast<TrackerView*>(self_ptr);
    if (view != self->view_) return;
    const std::uint64_t number = self->number_;
    self->view_ = nullptr;
    g_signal_handlers_disconnect_by_data(view, self);
    // Not destroyed inside its own signal: on the next turn of the loop or at the next
    // open, whichever comes first.
    self->bury();
    self->dead_ = view;
    self->idle_ = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            auto* me = static_cast<TrackerView*>(p);
            me->idle_ = 0;
            me->bury();
            return G_SOURCE_REMOVE;
        },
        self, nullptr);
    if (self->on_ended_) self->on_ended_(number);
}

}  // namespace vz::fw
