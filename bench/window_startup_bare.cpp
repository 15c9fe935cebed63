// The baseline of window_startup: the least a WebKitGTK window can be. One
// GTK window of the real window's size and title, one web view, a page of
// plain text of about what the Tasks page shows first. Linked against GTK
// and WebKit only, so that none of the core's libraries weigh on its memory.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Kelvaro</title></head>
<body style="margin:32px;font:14px -apple-system,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif;color:#1d1d1f;background:#fff">
<h1 style="font-size:20px">Tasks</h1><p>Active 0 · Interrupted 0 · Finished 0</p>
<p>No tasks yet. Tasks submitted from feature pages will appear here.</p></body></html>)";

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kelvaro");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
  return 0;
}
