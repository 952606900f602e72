/* The yardstick of the desktop role's memory at rest: GTK 3 initialised and
   an AppIndicator with a one-item menu, nothing else, until it is ended. */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("Çıkış");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  AppIndicator* indicator =
      app_indicator_new("bare-gtk-indicator", "dialog-password", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  gtk_main();
  g_object_unref(indicator);
  return 0;
}
