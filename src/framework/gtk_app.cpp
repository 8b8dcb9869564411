/*
 * Runs the app's windows on GTK and WebKitGTK. GtkApp implements AppHandle: it builds each
 * top-level window around a web view, serves the embedded pages on its own URI scheme, and takes
 * page commands either as script messages or as requests on the ipc scheme. Work from other
 * threads reaches GTK through on_main, which queues a function on the default main context, or
 * through sync, which also waits for the result. Each command becomes an Invocation whose Reply
 * can be settled on any thread; the answer to WebKit is always given back on the main thread.
 * build_app constructs the app and runs init; run_event_loop then runs GTK's loop until
 * request_exit, saves window state and ends the process with the stored code.
 */
#include "framework/gtk_app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "framework/assets.h"
#include "framework/files.h"
#include "framework/gtk_tracker_view.h"
#include "framework/gtk_view_quirks.h"
#include "framework/ipc_request.h"
#include "framework/resources.h"
#include "framework/window_grip.h"
#include "framework/window_state.h"
#include "platform/dirs.h"
#include "platform/graphics.h"
#include "page_bridge_js.h"

namespace vz::fw {

namespace {

// Pages load from this scheme and commands may also arrive on the ipc one; init registers both as
// secure and CORS-enabled before it adds their handlers.
constexpr const char* kPageScheme = "vozimbra";
constexpr const char* kIpcScheme = "ipc";
// Every window's address starts with this origin ("<origin>/" + the description's url), and it is
// the only origin named in the ipc answers' CORS header.
constexpr const char* kOrigin = kPageOrigin;
constexpr const char* kTrackerEndedEvent = "tracker-ended";

// Serialising through Json quotes and escapes the text, so the label `main` becomes the JS literal
// "main" with its quotes, ready to splice into the bridge script.
std::string js_string_literal(const std::string& s) { return Json(s).dump(); }

// Runs a function body in the page with the arguments of a vardict. The web view
// never takes the floating reference of the arguments, so each call would keep its
// variant (the whole payload) for the life of the process: the reference is sunk here
// and given back once the call is queued.
void call_page_function(WebKitWebView* view, const char* body, GVariant* arguments) {
    // Sinking turns the floating reference into a full one that this function owns, so the unref
    // after the call drops exactly the reference taken here.
    g_variant_ref_sink(arguments);
    webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(arguments);
}

// Boxes the callable on the heap because GLib takes only a C function and a pointer; the destroy
// notify deletes the box once the source is done with it. GLib runs it at once when the calling
// thread already owns the default context, and otherwise queues it for the main loop.
template <class F>
void on_main(F fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Removing the source after one run makes each boxed function run at most once.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

// Declared early so Window can point back at its app.
class GtkApp;

// One open window. Records are owned through unique_ptr in windows_, so a Window's address stays
// fixed while the map changes; that address is the user data of several view signals and is stored
// on the GtkWindow as "vz-window".
struct Window {
    // Lets the static script-message handler, which gets only the Window, reach the app.
    GtkApp* app = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Both flags come from the window-state-event handler and feed record_geometry, which saves
    // the maximised state with the size and passes the minimised state along.
    bool minimized = false;
    bool maximized = false;
    ViewPress press;  // the view's last press, for the page's start_dragging
};

// The GTK side of AppHandle. Windows, dialogs and the tracker are used from the main thread; the
// public calls that may come from task threads hop there through sync or on_main.
class GtkApp final : public AppHandle {
public:
    // Only plain setup happens here; GTK and WebKit are started by init, which must run before
    // run. window_state_ is built from builder_ and context_, which works because both fields are
    // declared before it.
    GtkApp(AppBuilder builder, AppContext context)
        : builder_(std::move(builder)), context_(std::move(context)),
          window_state_(platform::config_dir(context_.config.identifier) / builder_.window_state_file) {
        // Native objects the pages hold by number (plugin:resources|close).
        if (!builder_.states->try_get<ResourceTable>()) builder_.states->manage(std::make_shared<ResourceTable>());
    }

    ~GtkApp() override = default;

    // ---- AppHandle -----------------------------------------------------------
    const StateRegistry& states() const override { return *builder_.states; }
    // A missing table gives a shared empty one, so callers never hold a null reference.
    const AssetTable& assets() const override {
        static const AssetTable empty;
        return context_.assets ? *context_.assets : empty;
    }

    // Read on the main thread through sync, since windows_ is changed only there.
    bool find_window(const std::string& label) override {
        return sync([&] { return windows_.count(label) > 0; });
    }

    // Returns the error text when the label is taken, nullopt once the window is built.
    std::optional<std::string> build_window(const WindowDesc& desc) override {
        return sync([&] { return build_window_main(desc); });
    }

    // Closing asks GTK to close the window as a user would; the record leaves windows_ later, in
    // on_destroy, once the widget is destroyed.
    void close_window(const std::string& label) override {
        sync([&] {
            if (auto* w = get(label)) gtk_window_close(w->window);
            // sync builds p.set_value(fn()), which needs fn to return a value, so these lambdas
            // return a dummy 0.
            return 0;
        });
    }

    // Deiconifying first brings a minimised window back before it is shown and raised.
    void show_window(const std::string& label) override {
        sync([&] {
            if (auto* w = get(label)) {
                gtk_window_deiconify(w->window);
                gtk_widget_show(GTK_WIDGET(w->window));
                gtk_window_present(w->window);
            }
            return 0;
        });
    }

    void set_always_on_top(const std::string& label, bool on_top) override {
        sync([&] {
            if (auto* w = get(label)) gtk_window_set_keep_above(w->window, on_top);
            return 0;
        });
    }

    // The payload is serialised on the calling thread, so the queued lambda carries only strings;
    // a null target delivers to every window.
    void emit_event(const std::string& event, const Json& payload) override {
        std::string text = payload.dump();
        on_main([this, event, text] { deliver_event(nullptr, event, text); });
    }

    // A label that names no window by the time the lambda runs delivers nothing.
    void emit_event_to(const std::string& label, const std::string& event, const Json& payload) override {
        std::string text = payload.dump();
        on_main([this, label, event, text] { deliver_event(&label, event, text); });
    }

    // Sends one message of a channel to one window's bridge; if the window is gone when the main
    // thread runs this, the message is dropped.
    void channel_send(const std::string& label, std::uint32_t channel, std::uint64_t index,
                      const Json& message) override {
        std::string text = message.dump();
        on_main([this, label, channel, index, text] {
            Window* w = get(label);
            if (!w) return;
            // The vardict's keys become the named arguments of the function body below: id, index
            // and message.
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "id", g_variant_new_uint32(channel));
            g_variant_builder_add(&b, "{sv}", "index", g_variant_new_uint64(index));
            g_variant_builder_add(&b, "{sv}", "message", g_variant_new_string(text.c_str()));
            call_page_function(
                w->view, "const b = window.__VOZIMBRA_BRIDGE__; if (b) b.__dispatchChannel(id, index, message); return null;",
                g_variant_builder_end(&b));
        });
    }

    // The code is stored before the loop is asked to quit, so run reads it after gtk_main returns;
    // the answer is always true.
    bool request_exit(int code) override {
        exit_code_ = code;
        on_main([] { gtk_main_quit(); });
        return true;
    }

    std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        return run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", filters);
    }

    std::optional<std::string> save_file(const std::string& title, const std::string& suggested,
                                         const std::vector<FileFilter>& filters) override {
        return run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested, filters);
    }

    // ---- life cycle ----------------------------------------------------------
    void init() {
        // The web processes (they inherit this environment) collect their whole script
        // heap every time. With generations, pages that animate all day run only young
        // collections: the live heap is a few MiB, so the old generation never grows
        // enough to be collected, and whatever died there stays, with the native memory it
        // holds (about 30 MiB an hour on air). A full collection of a heap this small
        // pauses no longer than a young one, and allocation still paces them (one every
        // few minutes on air).
        setenv("JSC_useGenerationalGC", "0", 0);
        // Done before GTK is initialised and before any web process is started, as with the
        // variable above; setenv with overwrite 0 keeps a value already set in the environment.
        platform::set_rendering_environment(platform::has_gpu_render_node());
        // gtk_init_check reports a missing display instead of aborting; the exception names the
        // display, or says "(DISPLAY is not set)" when the variable is empty or absent.
        if (!gtk_init_check(nullptr, nullptr)) {
            const char* d = std::getenv("DISPLAY");
            throw std::runtime_error(std::string("failed to initialize GTK: cannot open display ") +
                                     (d && *d ? d : "(DISPLAY is not set)"));
        }
        // Only a write on a file system without unnamed files can have left one.
        remove_stale_temporaries(window_state_.file().parent_path());
        // Loaded before any window is built, so build_window_main finds remembered geometry for
        // its label.
        window_state_.load();
        // Created before set_default_icon and before any page request, both of which spawn work on
        // it.
        runtime_ = std::make_unique<Runtime>(Runtime::kIoThreads);

        // Website data and cache live per app identifier, under "webview/data" and
        // "webview/cache".
        auto data_dir = platform::local_data_dir(context_.config.identifier) / "webview";
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", (data_dir / "data").c_str(), "base-cache-directory",
            (data_dir / "cache").c_str(), nullptr);
        // The context keeps the manager it was built with, so the local reference is dropped right
        // after.
        web_context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        const TestHooks& hooks = context_.config.test_hooks;
        // Automation is enabled only when the test hooks ask for it.
        if (hooks.automation) webkit_web_context_set_automation_allowed(web_context_, TRUE);

        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
        // Both schemes are marked secure and CORS-enabled, so a page on the page scheme can make
        // cross-scheme requests to the ipc scheme and read the answers.
        for (const char* scheme : {kPageScheme, kIpcScheme}) {
            webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
        }
        // The app is the handlers' user data with no destroy notify: it must outlive the context,
        // and run_event_loop never frees it.
        webkit_web_context_register_uri_scheme(web_context_, kPageScheme, &GtkApp::on_page_request, this, nullptr);
        webkit_web_context_register_uri_scheme(web_context_, kIpcScheme, &GtkApp::on_ipc_request, this, nullptr);

        // End-to-end tests add a script of their own to every page and read what it
        // logs on standard output.
        bool console_to_stdout = false;
        // If the file cannot be read, test_script_ stays empty and console output stays off.
        if (!hooks.page_script_file.empty()) {
            gchar* text = nullptr;
            if (g_file_get_contents(hooks.page_script_file.c_str(), &text, nullptr, nullptr)) {
                test_script_ = text;
                g_free(text);
                console_to_stdout = true;
            }
        }
        // Transparent windows render otherwise than opaque ones (gtk_view_quirks.h).
        for (bool transparent : {false, true}) {
            // Two settings objects, one for opaque and one for transparent windows, kept for the
            // app's life; build_window_main picks one by desc.transparent.
            WebKitSettings* settings = webkit_settings_new();
            g_object_set(settings, "enable-media-stream", TRUE, "enable-mediasource", TRUE, "enable-webaudio", TRUE,
                         "enable-webgl", TRUE, "media-playback-requires-user-gesture", FALSE,
                         "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
                         FALSE, "enable-developer-extras", hooks.developer_extras ? TRUE : FALSE, nullptr);
            if (hooks.mock_media) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
            if (console_to_stdout) g_object_set(settings, "enable-write-console-messages-to-stdout", TRUE, nullptr);
            quirks::apply_page_features(settings);
            quirks::set_rendering(settings, transparent);
            (transparent ? transparent_settings_ : settings_) = settings;
        }
        // Started last, once runtime_ exists to decode the icon on.
        set_default_icon();
    }

    // Never returns: after the loop ends, the process exits with the code request_exit stored (0
    // by default).
    [[noreturn]] void run() {
        // Overwrites the constructing thread recorded at construction: sync compares against the
        // thread that actually runs gtk_main.
        main_thread_ = std::this_thread::get_id();
        // The main window is built from an idle callback, so it is made inside the running loop; a
        // failure prints the error and exits with status 101.
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* self = static_cast<GtkApp*>(p);
                const auto& w = self->context_.config.main_window;
                WindowDesc desc{w.label, w.url, w.title, w.width, w.height, w.min_width, w.min_height, w.center};
                desc.browser_args = self->context_.config.browser_args;
                if (auto err = self->build_window_main(desc)) {
                    std::fprintf(stderr, "Vozimbra: error while setting up the application: %s\n", err->c_str());
                    std::exit(101);
                }
                // The setup hook runs after the main window exists, so it can use it.
                if (self->builder_.setup) self->builder_.setup(*self);
                return G_SOURCE_REMOVE;
            },
            this);
        gtk_main();
        // Saves window state before the exit below skips destructors.
        cleanup();
        // _Exit does not flush stdio buffers, so they are flushed here first.
        std::fflush(nullptr);
        std::_Exit(exit_code_.load());
    }

    // exchange lets only the first caller save, whether that is run or cleanup_before_exit.
    void cleanup() {
        if (cleaned_.exchange(true)) return;
        window_state_.save();
    }

    Runtime& runtime() override { return *runtime_; }
    void cleanup_before_exit() override { cleanup(); }

private:
    // Runs fn on the main thread and waits for its result (directly when already there).
    template <class F>
    auto sync(F fn) -> decltype(fn()) {
        // Calling directly on the main thread avoids waiting for queued work that only this thread
        // could run.
        if (std::this_thread::get_id() == main_thread_) return fn();
        std::promise<decltype(fn())> p;
        auto fut = p.get_future();
        // Capturing by reference works because fut.get() below blocks until set_value has run, so
        // this frame outlives the queued lambda.
        on_main([&] { p.set_value(fn()); });
        return fut.get();
    }

    // Returns nullptr for an unknown label; used on the main thread only.
    Window* get(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    // A linear scan over the windows; returns nullptr for a view that belongs to none, such as the
    // tracker's.
    Window* window_of_view(WebKitWebView* view) {
        for (auto& [label, w] : windows_)
            if (w->view == view) return w.get();
        return nullptr;
    }

    // Decoded and scaled on a task thread (about 20 ms for the packed PNG), then set on
    // the GTK thread; GTK gives windows already open the default icon when it is set.
    void set_default_icon() {
        // Without an asset table there is no icon to set.
        const AssetTable* table = context_.assets;
        if (!table) return;
        runtime_->spawn([table] {
            // Only the first asset named /assets/icon-*.png is used: the loop returns after it
            // whether or not it decoded.
            for (const auto& path : table->paths()) {
                if (!g_str_has_prefix(path.c_str(), "/assets/icon-") || !g_str_has_suffix(path.c_str(), ".png"))
                    continue;
                auto r = resolve_embedded_asset(*table, path, "");
                if (!r.asset) return;
                GdkPixbuf* scaled = nullptr;
                GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
                if (gdk_pixbuf_loader_write(loader, r.asset->bytes.data(), r.asset->bytes.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr)) {
                    if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader))
                        scaled = gdk_pixbuf_scale_simple(pix, 256, 256, GDK_INTERP_BILINEAR);
                }
                g_object_unref(loader);
                // The scaled pixbuf's reference travels to the main thread and is dropped there
                // after GTK takes its own.
                if (scaled)
                    on_main([scaled] {
                        gtk_window_set_default_icon(scaled);
                        g_object_unref(scaled);
                    });
                return;
            }
        });
    }

    // Builds a window and its view on the main thread; a duplicate label is refused before
    // anything is created.
    std::optional<std::string> build_window_main(const WindowDesc& desc) {
        if (windows_.count(desc.label)) return "a window with label `" + desc.label + "` already exists";
        auto win = std::make_unique<Window>();
        win->app = this;
        win->label = desc.label;
        GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        win->window = GTK_WINDOW(widget);
        gtk_window_set_title(win->window, desc.title.c_str());
        gtk_window_set_decorated(win->window, desc.decorated);
        gtk_window_set_resizable(win->window, desc.resizable);
        gtk_window_set_skip_taskbar_hint(win->window, desc.skip_taskbar);
        gtk_window_set_keep_above(win->window, desc.always_on_top);
        // Hints are set only when some minimum is given; an axis left at 0 keeps no minimum of its
        // own.
        if (desc.min_width > 0 || desc.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = desc.min_width;
            hints.min_height = desc.min_height;
            gtk_window_set_geometry_hints(win->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        // Without an RGBA visual (no compositing screen) the window is still paintable by the app
        // but not see-through.
        if (desc.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(widget);
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
            gtk_widget_set_app_paintable(widget, TRUE);
        }

        // Geometry: what was remembered for this label, else the description's.
        if (auto g = window_state_.get(desc.label)) {
            gtk_window_set_default_size(win->window, g->width, g->height);
            gtk_window_move(win->window, g->x, g->y);
            if (g->maximized) gtk_window_maximize(win->window);
        } else {
            gtk_window_set_default_size(win->window, desc.width, desc.height);
            if (desc.center) gtk_window_set_position(win->window, GTK_WIN_POS_CENTER);
        }

        // Connected before the view is added: a minimised window must still look visible
        // to the page, or it would be throttled to one timer a second and no frames.
        g_signal_connect(widget, "window-state-event", G_CALLBACK(&GtkApp::on_window_state), this);
        g_signal_connect(widget, "configure-event", G_CALLBACK(&GtkApp::on_configure), this);
        g_signal_connect(widget, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        std::string script = VZ_PAGE_BRIDGE_JS;
        const std::string marker = "__VZ_WINDOW_LABEL__";
        // The first occurrence of the marker is replaced by the label as a JS string literal, so
        // each window's bridge knows its own label.
        script.replace(script.find(marker), marker.size(), js_string_literal(desc.label));
        // Injected in the top frame at document start, so the bridge exists before the page's own
        // scripts run.
        WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
        // The test script goes in at document end, after the bridge and the page's scripts.
        if (!test_script_.empty()) {
            WebKitUserScript* ts = webkit_user_script_new(test_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, ts);
            webkit_user_script_unref(ts);
        }
        // The Window record is the user data, so the handler knows which window sent each message.
        g_signal_connect(ucm, "script-message-with-reply-received::vozimbra", G_CALLBACK(&GtkApp::on_script_message),
                         win.get());
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vozimbra", nullptr);

        // Media plays without a user gesture in every window.
        WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
        // Later windows share a web process with the first view in map order, which is by label,
        // not by creation; the first window gets web_context_ directly.
        WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
        WebKitSettings* settings = desc.transparent ? transparent_settings_ : settings_;
        GtkWidget* view_widget;
        if (related) {
            view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                  "user-content-manager", ucm, "website-policies", policies, nullptr));
        } else {
            view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings",
                                                  settings, "user-content-manager", ucm, "website-policies", policies,
                                                  nullptr));
        }
        // The view holds its own references, so the local ones are dropped here.
        g_object_unref(policies);
        g_object_unref(ucm);
        win->view = WEBKIT_WEB_VIEW(view_widget);
        if (desc.transparent) {
            // A fully clear background lets the RGBA visual show through where the page draws
            // nothing.
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(win->view, &clear);
        }
        g_signal_connect(view_widget, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
        g_signal_connect(view_widget, "create", G_CALLBACK(&GtkApp::on_create), this);
        g_signal_connect(view_widget, "permission-request", G_CALLBACK(&GtkApp::on_permission), this);
        g_signal_connect(view_widget, "run-file-chooser", G_CALLBACK(&GtkApp::on_file_chooser), this);
        // Seen before WebKit's own handlers (and before the grip's), never taken from the page.
        g_signal_connect(view_widget, "button-press-event", G_CALLBACK(&GtkApp::on_view_press), win.get());
        g_signal_connect(view_widget, "button-release-event", G_CALLBACK(&GtkApp::on_view_release), win.get());
        // A frameless, resizable window gets edge handling from the grip handlers below.
        if (!desc.decorated && desc.resizable) {
            // No frame to grab: the view's outer pixels resize the window. Connected
            // before WebKit's own handlers, so the page never sees those presses.
            g_signal_connect(view_widget, "button-press-event", G_CALLBACK(&GtkApp::on_grip_press), nullptr);
            g_signal_connect(view_widget, "motion-notify-event", G_CALLBACK(&GtkApp::on_grip_motion), nullptr);
        }
        gtk_container_add(GTK_CONTAINER(widget), view_widget);
        if (desc.transparent) quirks::keep_drawing_while_unmapped(widget, win->view);

        // For example the url "index.html" loads "<origin>/index.html".
        std::string uri = std::string(kOrigin) + "/" + desc.url;
        webkit_web_view_load_uri(win->view, uri.c_str());
        Window* raw = win.get();
        // The record is stored and attached to the widget before it is shown, so window-state and
        // configure events during show_all find it; earlier events find no "vz-window" and are
        // ignored.
        windows_[desc.label] = std::move(win);
        g_object_set_data(G_OBJECT(widget), "vz-window", raw);
        gtk_widget_show_all(widget);
        // Presenting raises and focuses the new window only when the description asks for focus.
        if (desc.focus) gtk_window_present(raw->window);
        return std::nullopt;
    }

    // Calls the bridge's __dispatch in each window, or only in the one named by target; the
    // payload goes as JSON text for the page to parse.
    void deliver_event(const std::string* target, const std::string& event, const std::string& payload_json) {
        for (auto& [label, w] : windows_) {
            if (target && *target != label) continue;
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
            g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
            call_page_function(w->view,
                               "const b = window.__VOZIMBRA_BRIDGE__; if (b) b.__dispatch(event, payload, 0); return null;",
                               g_variant_builder_end(&b));
        }
    }

    // ---- commands --------------------------------------------------------------
    static std::shared_ptr<Reply> script_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
        webkit_script_message_reply_ref(reply);
        g_object_ref(ctx);
        return std::make_shared<Reply>([reply, ctx](bool ok, std::string payload) {
            on_main([reply, ctx, ok, payload = std::move(payload)] {
                if (ok) {
                    JSCValue* v = jsc_value_new_string(ctx, payload.c_str());
                    webkit_script_message_reply_return_value(reply, v);
                    g_object_unref(v);
                } else {
                    webkit_script_message_reply_return_error_message(reply, payload.c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(ctx);
            });
        });
    }

    // Names starting with "plugin:" go to the built-in handler; the name and reply are copied
    // before inv moves, so a command the app's handler does not take can still be rejected.
    void dispatch(Invocation inv) {
        inv.app = this;
        inv.states = builder_.states.get();
        if (inv.name.rfind("plugin:", 0) == 0) {
            handle_plugin(std::move(inv));
            return;
        }
        std::string name = inv.name;
        std::shared_ptr<Reply> reply = inv.reply;
        // A missing handler, or one that returns false, rejects with "Command <name> not found".
        bool handled = builder_.command_handler && builder_.command_handler(*this, std::move(inv));
        if (!handled) reply->reject("Command " + name + " not found");
    }

    // The window's grant is checked before anything else, so a refused command does no work at
    // all.
    void handle_plugin(Invocation inv) {
        if (!plugin_command_allowed(inv.window_label, inv.name)) {
            reject_command(inv, inv.name + " not allowed on window \"" + inv.window_label +
                                    "\"; the window was not granted this command");
            return;
        }
        const Json* args = inv.args();
        const Json empty = Json::object();
        // Arguments that are absent or not an object read as an empty object.
        const Json& a = args && args->is_object() ? *args : empty;
        const std::string& n = inv.name;
        if (n == "plugin:app|version") return resolve_command(inv, context_.config.version);
        if (n == "plugin:app|name") return resolve_command(inv, context_.config.product_name);
        // The arguments come from a page: a member of the wrong type is refused, never thrown.
        auto member = [&a](const char* key, Json fallback) {
            auto it = a.find(key);
            return it == a.end() ? fallback : *it;
        };
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = a.find(key);
            if (it == a.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        // The handler id is echoed back unchanged, 0 when absent.
        if (n == "plugin:event|listen") return resolve_command(inv, member("handler", Json(0)));
        if (n == "plugin:event|unlisten") return resolve_command(inv, nullptr);
        if (n == "plugin:event|emit" || n == "plugin:event|emit_to") {
            auto event = text("event");
            // substr(13) drops "plugin:event|", so the message names the bare command, e.g.
            // "emit_to".
            if (!event) return reject_command(inv, "invalid args `event` for command `" + n.substr(13) + "`: expected a string");
            if (n == "plugin:event|emit") {
                emit_event(*event, member("payload", Json()));
                return resolve_command(inv, nullptr);
            }
            // emit_to needs target to be an object with a string label; anything else is refused
            // with a message, not thrown.
            Json target = member("target", Json::object());
            auto label = target.is_object() ? target.find("label") : target.end();
            if (!target.is_object() || label == target.end() || !label->is_string())
                return reject_command(inv, "invalid args `target` for command `emit_to`: expected a window label");
            emit_event_to(label->get<std::string>(), *event, member("payload", Json()));
            return resolve_command(inv, nullptr);
        }
        // The id is parsed by resource_number and closed with the caller's window label; any
        // failure, including a missing table, rejects with the id as given.
        if (n == "plugin:resources|close") {
            auto rid = member("rid", Json());
            auto table = builder_.states->try_get<ResourceTable>();
            auto number = resource_number(rid);
            if (table && number && table->close(inv.window_label, *number))
                return resolve_command(inv, nullptr);
            return reject_command(inv, "resource id " + rid.dump() + " is invalid");
        }
        // The face tracker's hidden view, in a web process of its own (gtk_tracker_view.h).
        if (n == "plugin:tracker|open")
            return resolve_command(
                inv, tracker_.open(web_context_, settings_, std::string(kOrigin) + "/rastreador.html", test_script_));
        if (n == "plugin:tracker|close") {
            tracker_.close();
            return resolve_command(inv, nullptr);
        }
        if (n == "plugin:window|start_dragging") {
            // The page asks on its press, but the request comes later: the move starts
            // only while that press's button is still down, as that press began it. A
            // click that has ended moves nothing (a move begun without a held button
            // follows the pointer until the next click).
            if (auto* w = get(inv.window_label)) {
                GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w->window));
                GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
                GdkModifierType mask{};
                // The pointer's current button state is read now, at request time; without a GDK
                // window or pointer the mask stays empty and held stays 0.
                if (gdk_window && pointer) gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
                unsigned held = 0;
                // Button masks 1 to 5 become bits 0 to 4: buttons 1 and 3 held give held = 0b101 =
                // 5.
                for (unsigned b = 0; b < 5; ++b)
                    if (mask & (GDK_BUTTON1_MASK << b)) held |= 1u << b;
                if (auto drag = w->press.move_drag(held))
                    gtk_window_begin_move_drag(w->window, static_cast<gint>(drag->button), drag->x_root, drag->y_root,
                                               drag->time);
            }
            return resolve_command(inv, nullptr);
        }
        // Services are tried in order; the first that returns true has taken the command.
        for (auto& service : builder_.plugin_services)
            if (service(*this, inv)) return;
        reject_command(inv, "plugin command " + n + " is not available");
    }

    // The user data is the sending Window, not the app.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer win_ptr) {
        auto* win = static_cast<Window*>(win_ptr);
        return win->app->handle_script_message(*win, value, reply);
    }

    // The reply is wrapped before any check, so every path below answers the page; returning TRUE
    // tells WebKit the reply is handled.
    gboolean handle_script_message(Window& caller, JSCValue* value, WebKitScriptMessageReply* reply) {
        JSCContext* ctx = jsc_value_get_context(value);
        Invocation inv;
        inv.reply = script_reply(reply, ctx);
        // A script message does not say which frame sent it (WebKitGTK passes no frame
        // here); the bridge is injected in the top frame only, and the page policy and
        // the navigation check keep other origins out of our frames.
        if (!is_our_page(webkit_web_view_get_uri(caller.view))) {
            inv.reply->reject("commands are answered only for the application's own pages");
            return TRUE;
        }
        if (!jsc_value_is_object(value)) {
            inv.reply->reject("malformed command message");
            return TRUE;
        }
        JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
        JSCValue* args = jsc_value_object_get_property(value, "args");
        // A missing or non-string cmd becomes an empty name; missing or non-string args become
        // "{}".
        char* cmd_s = jsc_value_is_string(cmd) ? jsc_value_to_string(cmd) : nullptr;
        char* args_s = jsc_value_is_string(args) ? jsc_value_to_string(args) : nullptr;
        inv.name = cmd_s ? cmd_s : "";
        inv.window_label = caller.label;
        // take_command_args may refuse the arguments; its text is then the rejection.
        std::optional<std::string> refused = take_command_args(inv, args_s ? args_s : "{}");
        g_free(cmd_s);
        g_free(args_s);
        // Both property values were new references from jsc_value_object_get_property.
        g_object_unref(cmd);
        g_object_unref(args);
        if (refused) inv.reply->reject(std::move(*refused));
        else dispatch(std::move(inv));
        return TRUE;
    }

    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
        static_cast<GtkApp*>(self_ptr)->handle_ipc(request);
    }

    // Answers an ipc request with a status and a plain-text body; the CORS headers let a page on
    // the app's origin read the answer.
    static void finish_ipc(WebKitURISchemeRequest* request, guint status, const std::string& body) {
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_status(resp, status, nullptr);
        webkit_uri_scheme_response_set_content_type(resp, "text/plain; charset=utf-8");
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(h, "Content-Type", "text/plain; charset=utf-8");
        soup_message_headers_append(h, "Access-Control-Allow-Origin", kOrigin);
        soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(h, "Access-Control-Allow-Headers", "*");
        webkit_uri_scheme_response_set_http_headers(resp, h);
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // The window label is set only when the request comes from one of the windows and that view
    // shows the app's own page; otherwise it stays empty.
    void handle_ipc(WebKitURISchemeRequest* request) {
        IpcRequest req;
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        Window* caller = view ? window_of_view(view) : nullptr;
        if (caller && is_our_page(webkit_web_view_get_uri(view))) req.window_label = caller->label;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        req.method = method ? method : "";
        const char* path = webkit_uri_scheme_request_get_path(request);
        req.path = path ? path : "";
        if (SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(request)) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, hs);
            const char *k, *v;
            while (soup_message_headers_iter_next(&it, &k, &v)) {
                std::string key = k;
                // Header names are lowercased, so lookups can use one spelling whatever case the
                // page sent.
                for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
                req.headers[key] = v;
            }
        }
        // The body is read only if take_ipc_request asks for it; a read error ends it like end of
        // stream.
        auto read_body = [request] {
            Bytes body;
            if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
                guint8 buf[65536];
                for (;;) {
                    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
                    if (n <= 0) break;
                    body.insert(body.end(), buf, buf + n);
                }
                g_object_unref(in);
            }
            return body;
        };
        // take_ipc_request either answers at once (answer is set) or hands an Invocation to
        // dispatch; the request is referenced until its Reply answers with 200 on success or 400
        // on failure.
        auto answer = take_ipc_request(std::move(req), read_body, [this, request](Invocation inv) {
            g_object_ref(request);
            inv.reply = std::make_shared<Reply>([request](bool ok, std::string payload) {
                on_main([request, ok, payload = std::move(payload)] {
                    finish_ipc(request, ok ? 200 : 400, payload);
                    g_object_unref(request);
                });
            });
            dispatch(std::move(inv));
        });
        if (answer) finish_ipc(request, answer->status, answer->body);
    }

    // The file is found and decompressed on a task thread: the GTK thread, which also
    // answers the page's other requests and draws, never waits for a decoder. Only the
    // answer itself is given on the GTK thread, as WebKit requires.
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<GtkApp*>(self_ptr);
        const char* p = webkit_uri_scheme_request_get_path(request);
        std::string path = p ? p : "/";
        // The request is referenced until its answer is given on the main thread.
        g_object_ref(request);
        self->runtime_->spawn([self, request, path = std::move(path)] {
            // Held by shared_ptr because on_main stores the lambda in a std::function, which needs
            // a copyable callable, without copying the asset.
            auto res = std::make_shared<AssetResult>(
                resolve_embedded_asset(self->assets(), path, self->context_.config.csp));
            on_main([request, res] {
                finish_page(request, std::move(*res));
                g_object_unref(request);
            });
        });
    }

    // A missing asset fails the request with a 404 error carrying the resolver's text; otherwise
    // the bytes move into a heap vector that the GBytes frees when the stream is done with it.
    static void finish_page(WebKitURISchemeRequest* request, AssetResult res) {
        if (!res.asset) {
            GError* err = g_error_new_literal(g_quark_from_static_string("vozimbra"), 404, res.error.c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        auto* owned = new std::vector<std::uint8_t>(std::move(res.asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                   [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                   owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(resp, res.asset->mime.c_str());
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(h, "Content-Type", res.asset->mime.c_str());
        // nosniff keeps the browser to the declared type; a CSP header is sent only when the asset
        // has one.
        soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
        if (res.asset->csp) soup_message_headers_append(h, "Content-Security-Policy", res.asset->csp->c_str());
        webkit_uri_scheme_response_set_http_headers(resp, h);
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- window and view signals ----------------------------------------------
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Other decisions, such as responses, go to WebKit's default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Our windows show our own pages only; links leave through open_link.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_our_page(uri)) {
            // Every new-window request and every navigation off the app's pages is refused;
            // about:blank is refused without a log line.
            if (g_strcmp0(uri, "about:blank") != 0)
                std::fprintf(stderr, "Vozimbra: navegação recusada: %s\n", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // Returning no view means a page never opens a web view of its own.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // Only camera, microphone and device-list requests from the app's own pages are allowed; every
    // other request is denied.
    static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
        const bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ||
                           WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
        if (media && is_our_page(webkit_web_view_get_uri(view))) webkit_permission_request_allow(request);
        else webkit_permission_request_deny(request);
        return TRUE;
    }

    // A page's file input gets a dialog like the app's own: a Portuguese title and a
    // named filter for what the input accepts, instead of the web view's default.
    static gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
        const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
        auto accepts = [types](const char* prefix) {
            for (auto t = types; t && *t; ++t)
                if (g_str_has_prefix(*t, prefix)) return true;
            return false;
        };
        // A single choice and a multiple one get different titles, e.g. "Escolher imagem" against
        // "Adicionar imagens".
        const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
        const char* title = multiple ? "Escolher arquivos" : "Escolher arquivo";
        GtkFileFilter* filter = nullptr;
        if (accepts("image/")) {
            title = multiple ? "Adicionar imagens" : "Escolher imagem";
            filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, "Imagens");
            gtk_file_filter_add_mime_type(filter, "image/*");
        } else if (accepts("audio/")) {
            title = "Escolher áudio";
            filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, "Áudio");
            gtk_file_filter_add_mime_type(filter, "audio/*");
        } else if (GtkFileFilter* own = webkit_file_chooser_request_get_mime_types_filter(request)) {
            filter = own;  // the chooser adds its own reference
        }
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
            title, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Abrir", "_Cancelar");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (filter) gtk_file_chooser_add_filter(chooser, filter);  // sinks a new filter, refs the page's
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
        // The request is referenced until the response, which answers it and also drops the
        // dialog.
        g_object_ref(request);
        g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer req_ptr) {
                             auto* req = static_cast<WebKitFileChooserRequest*>(req_ptr);
                             GSList* files = response == GTK_RESPONSE_ACCEPT
                                                 ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d))
                                                 : nullptr;
                             if (files) {
                                 std::vector<const gchar*> names;
                                 // WebKit takes a NULL-terminated array, hence the closing
                                 // nullptr.
                                 for (GSList* f = files; f; f = f->next) names.push_back(static_cast<gchar*>(f->data));
                                 names.push_back(nullptr);
                                 webkit_file_chooser_request_select_files(req, names.data());
                                 g_slist_free_full(files, g_free);
                             } else {
                                 webkit_file_chooser_request_cancel(req);
                             }
                             g_object_unref(req);
                             g_object_unref(d);
                         }),
                         request);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
        return TRUE;
    }

    // Only single presses are recorded, not double or triple ones; FALSE lets WebKit handle the
    // press too.
    static gboolean on_view_press(GtkWidget*, GdkEventButton* ev, gpointer win_ptr) {
        if (ev->type == GDK_BUTTON_PRESS)
            static_cast<Window*>(win_ptr)->press.press(ev->button, ev->time, ev->x_root, ev->y_root);
        return FALSE;
    }

    static gboolean on_view_release(GtkWidget*, GdkEventButton* ev, gpointer win_ptr) {
        // Every release is passed on, so the press record knows which buttons are no longer down.
        static_cast<Window*>(win_ptr)->press.release(ev->button);
        return FALSE;
    }

    // Measured in the view's own coordinates against its allocated size.
    static std::optional<GripEdge> grip_at(GtkWidget* view, double x, double y) {
        return grip_edge(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), x, y);
    }

    static gboolean on_grip_press(GtkWidget* view, GdkEventButton* ev, gpointer) {
        if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
        auto edge = grip_at(view, ev->x, ev->y);
        if (!edge) return FALSE;
        // Indexed by the GripEdge value, so this order must match that enum's order.
        static constexpr GdkWindowEdge kEdges[] = {
            GDK_WINDOW_EDGE_NORTH, GDK_WINDOW_EDGE_SOUTH, GDK_WINDOW_EDGE_EAST, GDK_WINDOW_EDGE_WEST,
            GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_SOUTH_WEST,
            GDK_WINDOW_EDGE_SOUTH_EAST,
        };
        gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(view)), kEdges[static_cast<int>(*edge)],
                                     static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                     static_cast<gint>(ev->y_root), ev->time);
        // TRUE stops the press here, so the page never sees it.
        return TRUE;
    }

    static gboolean on_grip_motion(GtkWidget* view, GdkEventMotion* ev, gpointer) {
        GdkWindow* win = gtk_widget_get_window(view);
        if (!win) return FALSE;
        auto edge = grip_at(view, ev->x, ev->y);
        // The "vz-grip" mark tells whether this handler set the cursor, so leaving the edge resets
        // it only then.
        const bool shown = g_object_get_data(G_OBJECT(view), "vz-grip") != nullptr;
        if (edge) {
            GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(win), grip_cursor(*edge));
            gdk_window_set_cursor(win, cursor);
            // The theme may lack the named cursor, in which case the window keeps the default.
            if (cursor) g_object_unref(cursor);
            g_object_set_data(G_OBJECT(view), "vz-grip", GINT_TO_POINTER(1));
            // TRUE keeps edge motion from the page.
            return TRUE;
        }
        if (shown) {
            gdk_window_set_cursor(win, nullptr);
            g_object_set_data(G_OBJECT(view), "vz-grip", nullptr);
        }
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* ev, gpointer self_ptr) {
        auto* self = static_cast<GtkApp*>(self_ptr);
        // Events that arrive before build_window_main attaches the record find none and are
        // skipped.
        if (auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(widget), "vz-window"))) {
            w->minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
            w->maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
            self->record_geometry(*w);
        }
        // Called for every state event, with or without a record.
        quirks::hide_iconified(ev);
        return FALSE;
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self_ptr) {
        auto* self = static_cast<GtkApp*>(self_ptr);
        if (auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(widget), "vz-window"))) self->record_geometry(*w);
        return FALSE;
    }

    // Reads the window's current size and position; the minimised flag goes separately so the
    // store can treat that state on its own.
    void record_geometry(Window& w) {
        WindowGeometry g;
        gtk_window_get_size(w.window, &g.width, &g.height);
        gtk_window_get_position(w.window, &g.x, &g.y);
        g.maximized = w.maximized;
        window_state_.record(w.label, g, w.minimized);
    }

    // The label is copied before erase, which frees the record; state is saved at once, then the
    // app's hook hears of the destroyed window.
    static void on_destroy(GtkWidget* widget, gpointer self_ptr) {
        auto* self = static_cast<GtkApp*>(self_ptr);
        auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(widget), "vz-window"));
        if (!w) return;
        std::string label = w->label;
        // The tracker closes with the main window.
        if (label == "main") self->tracker_.close();  // it serves the main page only
        self->windows_.erase(label);
        self->window_state_.save();
        if (self->builder_.on_window_event) self->builder_.on_window_event(*self, label, WindowEvent::Destroyed);
    }

    // The lock is taken on the calling thread, so dialogs from several tasks run one after
    // another; on the main thread sync runs the dialog directly.
    std::optional<std::string> run_dialog(GtkFileChooserAction action, const std::string& title,
                                          const std::string& suggested, const std::vector<FileFilter>& filters) {
        // One dialog at a time, run modally on the main loop; the calling task waits.
        std::lock_guard one(dialog_mutex_);
        return sync([&]() -> std::optional<std::string> {
            GtkWindow* parent = nullptr;
            // The dialog is parented to the main window when it is open.
            if (auto* w = get("main")) parent = w->window;
            GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
                title.c_str(), parent, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Salvar" : "_Abrir", "_Cancelar");
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
            if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
                if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
            }
            for (const auto& f : filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f.name.c_str());
                for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
                gtk_file_chooser_add_filter(chooser, filter);
            }
            std::optional<std::string> out;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
                // A choice with no local path (a network location) is still a choice:
                // its address goes back, and the caller refuses it as no local path.
                if (char* file = gtk_file_chooser_get_filename(chooser)) {
                    out = file;
                    g_free(file);
                } else if (char* uri = gtk_file_chooser_get_uri(chooser)) {
                    out = uri;
                    g_free(uri);
                } else {
                    // An accepted dialog with neither a path nor an address still returns a value,
                    // the empty string.
                    out = std::string();
                }
            }
            // Dropping the dialog after a cancel as well.
            g_object_unref(dlg);
            return out;
        });
    }

private:
    // Declared before window_state_, whose initialiser reads builder_ and context_.
    AppBuilder builder_;
    AppContext context_;
    WindowStateStore window_state_;
    // Runs the icon decode and page lookups off the main thread.
    std::unique_ptr<Runtime> runtime_;
    WebKitWebContext* web_context_ = nullptr;
    WebKitSettings* settings_ = nullptr;              // opaque windows
    WebKitSettings* transparent_settings_ = nullptr;  // transparent windows
    // Kept sorted by label; the first entry is the view later windows are related to.
    std::map<std::string, std::unique_ptr<Window>> windows_;
    // Held by run_dialog across the whole dialog.
    std::mutex dialog_mutex_;
    std::string test_script_;
    // A tracker whose web process ended by itself is told to the main page at once, by
    // its number (the answer of its open), so that a notice never stops a later tracker.
    TrackerView tracker_{[this](std::uint64_t number) {
        // The event goes to the main window only, carrying the tracker's number.
        emit_event_to("main", kTrackerEndedEvent, Json{{"tracker", number}});
    }};
    std::atomic<int> exit_code_{0};
    std::atomic<bool> cleaned_{false};
    // Set to the constructing thread here and replaced in run by the thread that runs the loop.
    std::thread::id main_thread_ = std::this_thread::get_id();
};

// Defined here, where GtkApp is complete, so the deleter can destroy it.
void GtkAppDeleter::operator()(GtkApp* app) const { delete app; }

// If init throws, the AppPtr deletes the app as the exception leaves.
AppPtr build_app(AppBuilder builder, AppContext context) {
    AppPtr app(new GtkApp(std::move(builder), std::move(context)));
    app->init();
    return app;
}

void run_event_loop(AppPtr app) {
    // Never deleted: run ends the process with _Exit.
    GtkApp* raw = app.release();  // lives until the process ends
    raw->run();
}


}  // namespace vz::fw
