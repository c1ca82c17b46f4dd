// The reference of bx_startup_bench: a bare WebKitGTK window, full screen,
// that shows the renderer page at BX_BARE_URL and hands it one load message
// (BX_BARE_LOAD, JSON) through a minimal window.__bxHost, as the player's
// shell would. Nothing else: no supervisor, no runtime, no content proxy.
// It runs until it is stopped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  gtk_window_fullscreen(GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string host = std::string("(function(){var load=") + load +
                           ";window.__bxHost={post:function(){},onMessage:function(cb){"
                           "setTimeout(function(){cb(load);},0);return function(){};}};})();";
  WebKitUserScript* script =
      webkit_user_script_new(host.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
