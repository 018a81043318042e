// The floor of the first-window time: the least a GTK 3 program does to show
// a window of the installer's size, which it leaves once the window has
// drawn. Built and run by bench/startup/run.sh.

#include <gtk/gtk.h>

namespace {

gboolean Quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean Drawn(GtkWidget*, cairo_t*, gpointer) {
  static bool once = false;
  if (!once) g_timeout_add(100, &Quit, nullptr);
  once = true;
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor window");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  g_signal_connect_after(window, "draw", G_CALLBACK(&Drawn), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
