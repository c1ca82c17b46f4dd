// The reference of the whole-program benchmarks: a bare WebKitGTK window, full
// screen, that shows the renderer page at BX_BARE_URL and hands it one load
// message (BX_BARE_LOAD, JSON) through a minimal window.__bxHost, as the
// player's shell would. Nothing else: no supervisor, no runtime, no content
// proxy. It runs until it is stopped.
//
// For the benchmarks that change the programme as it plays, BX_BARE_LOAD_FILE
// may name a file holding the latest load message: SIGUSR1 reloads the page
// (which is then handed the file's message), SIGUSR2 hands the file's message
// to the page as it is, as the shell sends a new load to a playing page.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Bare {
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string load;
  const char* load_file = nullptr;
};

// The host object: the load message for the page's first listener, and later
// messages for every listener.
void set_host_script(Bare& bare) {
  const std::string host = std::string("(function(){var load=") + bare.load +
                           ";var listeners=[];window.__bxHost={post:function(){},onMessage:function(cb){"
                           "listeners.push(cb);setTimeout(function(){cb(load);},0);return function(){};}};"
                           "Object.defineProperty(window,'__bxBareDeliver',{value:function(m){"
                           "listeners.forEach(function(cb){cb(m);});}});})();";
  webkit_user_content_manager_remove_all_scripts(bare.content);
  WebKitUserScript* script =
      webkit_user_script_new(host.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(bare.content, script);
  webkit_user_script_unref(script);
}

// The latest load message of the file, when there is one.
void read_load(Bare& bare) {
  if (bare.load_file == nullptr) return;
  std::ifstream in(bare.load_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty()) bare.load = text;
}

gboolean on_reload(gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  read_load(*bare);
  set_host_script(*bare);
  webkit_web_view_reload(bare->view);
  return G_SOURCE_CONTINUE;
}

gboolean on_new_load(gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  read_load(*bare);
  const std::string script = "window.__bxBareDeliver && window.__bxBareDeliver(" + bare->load + ");";
  webkit_web_view_evaluate_javascript(bare->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("BX_BARE_URL");
  const char* load = std::getenv("BX_BARE_LOAD");
  if (url == nullptr || load == nullptr) {
    std::fputs("bx_startup_bare: needs BX_BARE_URL and BX_BARE_LOAD\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
  // Without a window manager the full-screen request does nothing: the window
  // then covers the monitor by its own place and size, as the player's does.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr && std::getenv("BX_BARE_COVER") != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_move(GTK_WINDOW(window), area.x, area.y);
    gtk_window_set_default_size(GTK_WINDOW(window), area.width, area.height);
  }
  gtk_window_fullscreen(GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  Bare bare;
  bare.load = load;
  bare.load_file = std::getenv("BX_BARE_LOAD_FILE");
  read_load(bare);
  bare.content = webkit_user_content_manager_new();
  set_host_script(bare);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(bare.content);
  bare.view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_unix_signal_add(SIGUSR1, &on_reload, &bare);
  g_unix_signal_add(SIGUSR2, &on_new_load, &bare);
  webkit_web_view_load_uri(bare.view, url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
