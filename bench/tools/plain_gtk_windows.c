/* plain-gtk-windows: the peer of the widget host's memory benchmark, a plain GTK 3 program with
 * three small undecorated windows that Cairo fills, titled "plain-1" to "plain-3". Runs until it
 * is terminated. */
#include <gtk/gtk.h>

static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)widget;
  (void)data;
  cairo_set_source_rgb(cr, 0.055, 0.052, 0.072);
  cairo_paint(cr);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i <= 3; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    char title[16];
    g_snprintf(title, sizeof title, "plain-%d", i);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, i == 3 ? 364 : 170, 170);
    g_signal_connect(area, "draw", G_CALLBACK(draw), NULL);
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}
