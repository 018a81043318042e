// The tray icon: an Ayatana application indicator (StatusNotifierItem) with
// the window's menu; balloons are desktop notifications
// (org.freedesktop.Notifications). The indicator needs its picture as a
// file, so the icon is written once into a folder of our own (mode 0700,
// made by g_dir_make_tmp) and removed with the icon.

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <utility>
#include <vector>

#include "ui/toolkit/gtk/gtk_internal.h"
#include "ui/toolkit/skin.h"

namespace oru::ui::gtk {
namespace {

// Bus name of the watcher that hosts status-notifier icons; Add refuses to show the icon while the
// bus has no owner for it.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// The icon is written as kIconName plus ".png" in icon_dir_, and the indicator looks up this name
// in that folder.
constexpr const char* kIconName = "oru-tray";

// True when some process offers the notification area on the session bus.
bool HasStatusNotifierHost(GDBusConnection* bus) {
  if (!bus) return false;
  // The bus daemon is asked synchronously and waited on for at most 1000 ms; a failed or timed-out
  // call counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// One indicator and one menu are kept for the object's lifetime: Add shows the indicator, Remove
// only makes it passive, and the destructor frees it. Menu commands and balloon clicks reach the
// handler from GLib callbacks that receive this object as user data.
class GtkTray final : public TrayIcon {
 public:
  explicit GtkTray(TrayHandler handler) : handler_(std::move(handler)) {
    // Without a session bus, Add fails at HasStatusNotifierHost and ShowBalloon returns at once.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_) {
      // Listens to ActionInvoked for every notification on the server; OnAction keeps only the one
      // whose id matches the last balloon.
      action_signal_ = g_dbus_connection_signal_subscribe(
          bus_, nullptr, "org.freedesktop.Notifications", "ActionInvoked", "/org/freedesktop/Notifications", nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &GtkTray::OnAction, this, nullptr);
    }
  }

  ~GtkTray() override {
    // Cancelled before anything is freed, so a Notify still in flight completes with an error, and
    // OnNotified returns before touching this object.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    Remove();
    if (indicator_) g_object_unref(indicator_);
    if (menu_) gtk_widget_destroy(menu_);
    if (bus_) {
      if (action_signal_) g_dbus_connection_signal_unsubscribe(bus_, action_signal_);
      g_object_unref(bus_);
    }
    if (!icon_dir_.empty()) {
      // The file is removed first, because g_rmdir only removes an empty folder.
      g_remove((icon_dir_ + "/" + kIconName + ".png").c_str());
      g_rmdir(icon_dir_.c_str());
    }
  }

  bool Add(const ImageData& icon, const std::string& tooltip) override {
    // A second Add while the icon is shown changes nothing, not even the tooltip.
    if (added_) return true;
    if (!HasStatusNotifierHost(bus_) || !WriteIcon(icon)) return false;
    // The indicator and its menu are made on the first successful Add only; an Add after Remove
    // reuses them.
    if (!indicator_) {
      indicator_ = app_indicator_new_with_path("oru-installer", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                               icon_dir_.c_str());
      BuildMenu();
    }
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    added_ = true;
    return true;
  }

  void Remove() override {
    // Passive hides the item from the host, while the indicator stays alive for the next Add.
    if (indicator_ && added_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    added_ = false;
  }

  bool added() const override { return added_; }

  void SetTooltip(const std::string& tooltip) override {
    if (indicator_) app_indicator_set_title(indicator_, tooltip.c_str());
  }

  void ShowBalloon(const std::string& title, const std::string& text, std::chrono::milliseconds timeout) override {
    if (!bus_) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The server invokes "default" when the balloon itself is clicked. OnAction turns any action
    // of this balloon into kBalloonClick.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", title.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    // Empty until an icon has been written, so the balloon then shows no picture.
    const std::string icon = icon_dir_.empty() ? "" : icon_dir_ + "/" + kIconName + ".png";
    // replaces_id is the last balloon's id, 0 before the first one, so a new balloon replaces the
    // previous one instead of stacking. OnNotified stores the id of the reply.
    g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "oru", notification_id_, icon.c_str(), title.c_str(),
                                         text.c_str(), &actions, &hints, static_cast<gint32>(timeout.count())),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, cancel_, &GtkTray::OnNotified, this);
  }

  void SetMenu(std::vector<TrayMenuItem> items) override {
    items_ = std::move(items);
    // Before the indicator exists, the items are only kept; the first Add builds the menu from
    // them.
    if (indicator_) BuildMenu();
  }

 private:
  bool WriteIcon(const ImageData& icon) {
    // icon_dir_ marks the icon as written, so only the first call encodes and writes; later icons
    // are ignored.
    if (!icon_dir_.empty()) return true;
    const std::string png = EncodePng(icon);
    if (png.empty()) return false;
    // The XXXXXX part is replaced with random characters, and the folder is made under the
    // temporary directory.
    gchar* dir = g_dir_make_tmp("oru-tray-XXXXXX", nullptr);
    if (!dir) return false;
    icon_dir_ = dir;
    g_free(dir);
    const std::string path = icon_dir_ + "/" + kIconName + ".png";
    return g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr);
  }

  void BuildMenu() {
    // The menu is rebuilt from items_ each time. The reference taken by ref_sink is the one
    // gtk_widget_destroy drops here and in the destructor.
    if (menu_) gtk_widget_destroy(menu_);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuItem& item : items_) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      // The command id travels on the item as a pointer-sized int, and OnMenuItem reads it back,
      // so no per-item closure is needed.
      g_object_set_data(G_OBJECT(entry), "oru-command", GINT_TO_POINTER(item.command));
      g_signal_connect(entry, "activate", G_CALLBACK(&GtkTray::OnMenuItem), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
      gtk_widget_show(entry);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (!items_.empty()) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
      // The first item also answers a secondary activation of the icon.
      if (children) app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(children->data));
      g_list_free(children);
    }
  }

  static void OnMenuItem(GtkMenuItem* item, GtkTray* self) {
    const int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "oru-command"));
    if (self->handler_) self->handler_(TrayEvent::kMenuCommand, command);
  }

  static void OnNotified(GObject* bus, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (!reply) return;  // cancelled, or no notification service: the balloon is dropped
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // The id is stored only on a successful reply.
    static_cast<GtkTray*>(data)->notification_id_ = id;
  }

  static void OnAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // Actions of any other notification are ignored.
    if (id == self->notification_id_ && self->handler_) self->handler_(TrayEvent::kBalloonClick, 0);
  }

  TrayHandler handler_;
  // Cancels a pending Notify when the icon goes, so its answer finds no
  // dangling icon.
  GCancellable* cancel_ = g_cancellable_new();
  GDBusConnection* bus_ = nullptr;
  guint action_signal_ = 0;
  guint32 notification_id_ = 0;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<TrayMenuItem> items_;
  std::string icon_dir_;
  bool added_ = false;
};

}  // namespace

// The window argument is not used.
std::unique_ptr<TrayIcon> CreateTray(Window&, TrayHandler handler) {
  return std::make_unique<GtkTray>(std::move(handler));
}

}  // namespace oru::ui::gtk
