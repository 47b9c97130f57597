// Another program on the test's desktop, as a browser page that says "drag this onto the
// app" would be: a window whose whole area drags the URI given as the first argument, as
// text/uri-list and as text. It reports the drag's steps on standard output.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_uri;

enum Target : guint { URI_LIST, TEXT };

void say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

void data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == URI_LIST) {
    gchar* uris[] = {g_uri.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, g_uri.c_str(), -1);
  }
  say("drag source: data sent");
}

void drag_begin(GtkWidget*, GdkDragContext*, gpointer) { say("drag source: began"); }
void drag_end(GtkWidget*, GdkDragContext*, gpointer) { say("drag source: ended"); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  g_uri = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new("drag this onto the app"));
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/uri-list"), 0, URI_LIST},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, TEXT},
      {const_cast<gchar*>("text/plain"), 0, TEXT},
      {const_cast<gchar*>("UTF8_STRING"), 0, TEXT},
  };
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, G_N_ELEMENTS(targets),
                      GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(area, "drag-data-get", G_CALLBACK(data_get), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(drag_begin), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(drag_end), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  say("drag source: shown");
  gtk_main();
  return 0;
}
