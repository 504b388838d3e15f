// The desktop window: GTK 3 and WebKit2GTK 4.1 on the GUI thread. The main window shows the node's
// own page; its navigation and new-window hooks decide which addresses it shows itself (the rest go
// to the desktop's handlers), its drag-and-drop events are handed to the page, and its microphone
// and camera are allowed for the node's own origin only. Every GTK and WebKit call happens on the
// GUI thread: work from elsewhere comes back through g_idle_add.
#include "desktop/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <spdlog/spdlog.h>

#include "core/common/env_settings.hpp"
#include "core/common/process_limits.hpp"
#include "desktop/desktop_node.hpp"
#include "desktop/url_policy.hpp"

namespace corvane::desktop {

namespace {

struct Shell {
    std::unique_ptr<DesktopNode> node;
    GtkWidget* main_window = nullptr;
    WebKitWebView* main_view = nullptr;
    int windows = 0;  // open windows, main and extra; the loop ends with the last
    bool drag_entered = false;
    bool drag_dropping = false;
};

Shell* g_shell = nullptr;
std::atomic<uint32_t> g_popup_counter{1};

void window_gone(GtkWidget*, gpointer) {
    if (--g_shell->windows <= 0) gtk_main_quit();
}

// A top-level window titled "Corvane", named by its label, at its size and no smaller than its least.
GtkWidget* new_window(const std::string& label, int width, int height, int min_width, int min_height) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), "Corvane");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    return window;
}

void run_script(const std::string& script) {
    if (!g_shell->main_view) return;
    // A script that cannot run is of no consequence to the window.
    webkit_web_view_evaluate_javascript(g_shell->main_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

// ---- extra windows ------------------------------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
GtkWidget* create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer);

void open_popup_window(const std::string& url) {
    uint32_t n = g_popup_counter.fetch_add(1);
    auto* data = new std::pair<uint32_t, std::string>(n, url);
    g_idle_add(
        [](gpointer p) -> gboolean {
            std::unique_ptr<std::pair<uint32_t, std::string>> job(static_cast<std::pair<uint32_t, std::string>*>(p));
            std::string label = "pop-" + std::to_string(job->first);
            GtkWidget* window = new_window(label, 1100, 760, 640, 440);
            GtkWidget* view = webkit_web_view_new();
            gtk_container_add(GTK_CONTAINER(window), view);
            // The same address policy as the main window: the node's own pages stay, the rest go to
            // the desktop's handlers.
            g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
            g_signal_connect(view, "create", G_CALLBACK(create_web_view), nullptr);
            webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), job->second.c_str());
            g_signal_connect(window, "destroy", G_CALLBACK(window_gone), nullptr);
            ++g_shell->windows;
            gtk_widget_show_all(window);
            spdlog::info("opened window {} on {}", label, address_for_log(job->second));
            return G_SOURCE_REMOVE;
        },
        data);
}

// ---- the main window's hooks --------------------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string url = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (is_internal_url(url, g_shell->node->port))
            open_popup_window(url);
        else
            open_external(*g_shell->node, url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (is_internal_url(url, g_shell->node->port)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    open_external(*g_shell->node, url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// window.open: the engine asks for a web view; the hook opens its own window (or the desktop's
// handler) and gives none back.
GtkWidget* create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = uri ? uri : "";
    if (is_internal_url(url, g_shell->node->port))
        open_popup_window(url);
    else
        open_external(*g_shell->node, url);
    return nullptr;
}

gboolean permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    bool own = uri && is_own_origin(uri, g_shell->node->port);
    if (own && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

// Dropped files reach the page as paths through window.__cvnDrag, on the node's own page only.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return paths;
    for (gchar** u = uris; *u; ++u) {
        gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
        if (file) {
            paths.emplace_back(file);
            g_free(file);
        }
    }
    g_strfreev(uris);
    return paths;
}

bool bridge_allowed() {
    const char* uri = g_shell->main_view ? webkit_web_view_get_uri(g_shell->main_view) : nullptr;
    return uri && is_own_origin(uri, g_shell->node->port);
}

gboolean drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!g_shell->drag_entered) {
        g_shell->drag_entered = true;
        GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
        if (target != GDK_NONE) gtk_drag_get_data(widget, context, target, time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) {
    // GTK sends a leave before every drop too; a drop that follows takes its place.
    g_idle_add(
        [](gpointer) -> gboolean {
            if (g_shell->drag_entered && !g_shell->drag_dropping) {
                g_shell->drag_entered = false;
                if (bridge_allowed()) run_script(drag_script("leave", {}));
            }
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    g_shell->drag_dropping = true;
    GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
    if (target == GDK_NONE) {
        g_shell->drag_dropping = false;
        gtk_drag_finish(context, FALSE, FALSE, time);
        return TRUE;
    }
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;
}

void drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                        gpointer) {
    auto paths = dropped_paths(data);
    if (g_shell->drag_dropping) {
        g_shell->drag_dropping = false;
        g_shell->drag_entered = false;
        gtk_drag_finish(context, TRUE, FALSE, time);
        if (bridge_allowed()) run_script(drag_script("drop", paths));
    } else if (bridge_allowed()) {
        run_script(drag_script("enter", paths));
    }
}

void main_window_destroyed(GtkWidget*, gpointer) {
    stop_runners(*g_shell->node);
    g_shell->main_view = nullptr;
}

// ---- the main window ----------------------------------------------------------------------------

void open_main_window() {
    GtkWidget* window = new_window("main", 1280, 840, 720, 480);

    // The page knows it runs in the desktop program by this (silent) bridge.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "cvn");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    // Every window the page asks for goes through the new-window hook below, so the engine's own
    // pop-up blocking would only stop the page's own windows (window.open after a fetch).
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(window), view);

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(create_web_view), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(permission_request), nullptr);
    // The drop bridge takes file drags over from the web view.
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(view, GTK_DEST_DEFAULT_HIGHLIGHT, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(view, "drag-motion", G_CALLBACK(drag_motion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(drag_leave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(drag_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(main_window_destroyed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(window_gone), nullptr);

    g_shell->main_window = window;
    g_shell->main_view = WEBKIT_WEB_VIEW(view);
    ++g_shell->windows;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), g_shell->node->window_address.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));

    const char* selftest = env_text("CVN_SELFTEST_MIC");
    if (selftest && std::strcmp(selftest, "1") == 0) {
        g_timeout_add_seconds(
            8,
            [](gpointer) -> gboolean {
                run_script(std::string(kMicSelfTestScript));
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
}

gboolean quit_on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int run_desktop_app() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Corvane failed to start: %s\n", "cannot open the display");
        return 1;
    }
    Shell shell;
    g_shell = &shell;
    try {
        shell.node = start_desktop_node(corvane::io_thread_count());
        open_main_window();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Corvane failed to start: %s\n", e.what());
        spdlog::error("Corvane failed to start: {}", e.what());
        shell.node.reset();
        g_shell = nullptr;
        return 1;
    }
    g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
    g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
    gtk_main();
    spdlog::info("the last window closed; stopping");
    shell.node.reset();
    g_shell = nullptr;
    return 0;
}

}  // namespace corvane::desktop

extern "C" int corvane_run_desktop_app() { return corvane::desktop::run_desktop_app(); }
