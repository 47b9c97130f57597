/*
 * Shows one tray icon, as a StatusNotifierItem served over the session bus or, failing that, as a
 * GtkStatusIcon. create_tray exports the item object and its dbusmenu, claims a bus name and then
 * watches for the StatusNotifierWatcher; from then on the watcher callbacks decide whether
 * show_fallback shows or hides the GTK icon. Both routes end in the same on_icon and on_menu
 * callbacks, kept in Tray::options. The library callbacks carry a raw Tray pointer, so the object
 * has to outlive them, and create_tray hands it out without ever freeing it on success.
 */
#include "shell/tray.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace orvane {

namespace {

// GDBus checks incoming calls against this description, so a property added here also needs a
// branch in sni_get_property. The methods have no out arguments, which is why sni_method_call can
// answer them all with an empty reply.
constexpr const char* SNI_INTERFACE_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

// Shared state of both icon routes, passed as user data to the callbacks below. The options stay
// here because properties, menus and clicks read them long after create_tray has returned.
struct Tray {
  TrayOptions options;
  // Null when there is no session bus; flush_tray then has nothing to do.
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  DbusmenuServer* menu_server = nullptr;
  // Null until show_fallback is first asked to show the icon; fallback_menu is created together
  // with it.
  GtkStatusIcon* fallback = nullptr;
  GtkWidget* fallback_menu = nullptr;
};

namespace {

// Gives the icon as a list of at most one (width, height, bytes) entry. An icon with zero width,
// or whose byte count is not width * height * 4, yields an empty list, so the property keeps its
// type.
GVariant* icon_pixmaps(const WindowIcon& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon.width && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
    // RGBA to ARGB32 in network byte order.
    std::vector<uint8_t> argb(icon.rgba.size());
    // Alpha moves from last to first: a pixel stored as R=10, G=20, B=30, A=255 becomes the bytes
    // 255, 10, 20, 30. Writing single bytes keeps the result independent of the machine's byte
    // order.
    for (size_t i = 0; i < icon.rgba.size(); i += 4) {
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    // The variant copies the data, so argb may go out of scope before the reply is sent.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", int(icon.width), int(icon.height), bytes);
  }
  return g_variant_builder_end(&list);
}

// Answers property reads from the options at the time of the call. Returned variants are floating
// and GDBus takes them over; a null return must come with error set, as the last branch does.
GVariant* sni_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                           gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(tray->options.id.c_str());
  if (p == "Title") return g_variant_new_string(tray->options.tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "IconPixmap") return icon_pixmaps(tray->options.icon);
  if (p == "ToolTip") {
    // An empty array has no child to take a type from, so the element type is named explicitly.
    // The "@" in the format string below then inserts this ready-made value as it is.
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    return g_variant_new("(s@a(iiay)ss)", "", none, tray->options.tooltip.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(SNI_MENU_PATH);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void sni_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  std::string_view m = method;
  // The answer is queued before on_icon runs, so the caller's reply does not depend on what the
  // callback does, even if it starts the shutdown that ends in flush_tray.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The host shows the menu itself from dbusmenu on a right click; Activate is the
  // primary click. Everything else is only reported as "other".
  if (tray->options.on_icon)
    tray->options.on_icon(m == "Activate" ? TrayIconEvent::LeftClickUp : TrayIconEvent::Other);
}

// No setter is given, since the interface declares its properties as read only.
const GDBusInterfaceVTable SNI_VTABLE = {sni_method_call, sni_get_property, nullptr, {}};

// Declared ahead because the watcher callbacks need it, while its definition sits further down
// within the block that silences GTK deprecation warnings.
void show_fallback(Tray* tray, bool visible);

// Ends the call begun in watcher_appeared. A failed or timed out registration means no host will
// draw our item, so the GTK icon is shown; a success hides it again, so that two icons do not
// stand side by side.
void registered_with_watcher(GObject* source, GAsyncResult* res, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!reply) {
    fprintf(stderr, "tray: status notifier registration failed: %s\n", err ? err->message : "unknown error");
    g_clear_error(&err);
    show_fallback(tray, true);
    return;
  }
  g_variant_unref(reply);
  show_fallback(tray, false);
}

// Runs whenever the watcher name gains an owner, so a restarted watcher is told about the item
// again. The call is asynchronous with a limit of 5000 ms, and the fallback stays as it is until
// the result arrives.
void watcher_appeared(GDBusConnection* bus, const char*, const char*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  g_dbus_connection_call(bus, SNI_WATCHER_NAME, "/StatusNotifierWatcher", SNI_WATCHER_NAME,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", tray->bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, registered_with_watcher, tray);
}

// GLib also calls this when the name has no owner at the start of the watch. That is how the
// fallback appears on a desktop without a watcher, not only when a running one exits.
void watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  show_fallback(static_cast<Tray*>(data), true);
}

void menu_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvane-id"));
  if (id && tray->options.on_menu) tray->options.on_menu(id);
}

// Mirrors options.items into a dbusmenu tree. A separator gets neither an id nor a handler, so it
// cannot reach on_menu.
void build_dbus_menu(Tray* tray) {
  tray->menu_server = dbusmenu_server_new(SNI_MENU_PATH);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& it : tray->options.items) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (it.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, it.label.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      // The item owns this copy of the id and frees it with g_free when it is destroyed;
      // menu_item_activated only borrows it.
      g_object_set_data_full(G_OBJECT(item), "orvane-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(menu_item_activated), tray);
    }
    dbusmenu_menuitem_child_append(root, item);
    // The root took its own reference on append, so ours is dropped here; the server does the same
    // for the root below.
    g_object_unref(item);
  }
  dbusmenu_server_set_root(tray->menu_server, root);
  g_object_unref(root);
}

// --- the GtkStatusIcon fallback ---

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void fallback_menu_item(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvane-id"));
  if (id && tray->options.on_menu) tray->options.on_menu(id);
}

// Only the release of button 1 is reported, and TrayIconEvent::Other is not sent on this route.
// Button 3 opens the menu here because no host does it for a GtkStatusIcon. TRUE stops further
// handling of the event.
gboolean fallback_button_release(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (ev->button == 1 && tray->options.on_icon) tray->options.on_icon(TrayIconEvent::LeftClickUp);
  if (ev->button == 3) gtk_menu_popup_at_pointer(GTK_MENU(tray->fallback_menu), reinterpret_cast<GdkEvent*>(ev));
  return TRUE;
}

// Builds the icon and its menu on the first request to show them; later calls only switch
// visibility. A request to hide before anything was built returns early, so a desktop with a
// working watcher never creates the GTK widgets.
void show_fallback(Tray* tray, bool visible) {
  if (!tray->fallback) {
    if (!visible) return;
    GdkPixbuf* pix = window_icon_pixbuf(tray->options.icon);
    tray->fallback = pix ? gtk_status_icon_new_from_pixbuf(pix) : gtk_status_icon_new();
    if (pix) g_object_unref(pix);
    gtk_status_icon_set_tooltip_text(tray->fallback, tray->options.tooltip.c_str());
    gtk_status_icon_set_title(tray->fallback, tray->options.tooltip.c_str());
    gtk_status_icon_set_name(tray->fallback, tray->options.id.c_str());
    tray->fallback_menu = gtk_menu_new();
    for (const auto& it : tray->options.items) {
      GtkWidget* item = it.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(it.label.c_str());
      if (!it.id.empty()) {
        g_object_set_data_full(G_OBJECT(item), "orvane-id", g_strdup(it.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(fallback_menu_item), tray);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->fallback_menu), item);
    }
    gtk_widget_show_all(tray->fallback_menu);
    // A new menu starts with a floating reference and is not put into a container, so Tray takes
    // the reference itself to keep the menu for later clicks.
    g_object_ref_sink(tray->fallback_menu);
    g_signal_connect(tray->fallback, "button-release-event", G_CALLBACK(fallback_button_release), tray);
  }
  gtk_status_icon_set_visible(tray->fallback, visible);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// Blocks until the outgoing messages are written. A null tray or a tray without a bus is accepted,
// and a flush error is ignored.
void flush_tray(Tray* tray) {
  if (tray && tray->bus) g_dbus_connection_flush_sync(tray->bus, nullptr, nullptr);
}

GdkPixbuf* window_icon_pixbuf(const WindowIcon& icon) {
  // The size check matters because the pixbuf below reads height rows of width * 4 bytes with no
  // bounds of its own. A 2 x 3 icon needs exactly 24 bytes.
  if (!icon.width || !icon.height || icon.rgba.size() != size_t(icon.width) * icon.height * 4) return nullptr;
  GdkPixbuf* view = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                             int(icon.height), int(icon.width) * 4, nullptr, nullptr);
  // The view only borrows icon.rgba and would dangle once the icon goes away, so the caller gets a
  // deep copy, which it must unref.
  GdkPixbuf* copy = gdk_pixbuf_copy(view);
  g_object_unref(view);
  return copy;
}

Result<Tray*, std::string> create_tray(TrayOptions options) {
  auto tray = std::make_unique<Tray>();
  tray->options = std::move(options);

  GError* err = nullptr;
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!tray->bus) {
    // No session bus: only the fallback can show the icon.
    g_clear_error(&err);
    // A missing bus is not a failure of create_tray: the caller still gets a usable Tray, with bus
    // left null.
    show_fallback(tray.get(), true);
    return tray.release();
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(SNI_INTERFACE_XML, &err);
  if (!node) {
    std::string msg = err ? err->message : "bad interface description";
    g_clear_error(&err);
    return fail(msg);
  }
  // Once this succeeds GDBus holds the raw Tray pointer. The failure returns up to here free the
  // Tray through unique_ptr, so no step after this one may return an error.
  guint reg = g_dbus_connection_register_object(tray->bus, SNI_OBJECT_PATH, node->interfaces[0], &SNI_VTABLE,
                                                tray.get(), nullptr, &err);
  // The registration keeps its own reference to the interface description.
  g_dbus_node_info_unref(node);
  if (!reg) {
    std::string msg = err ? err->message : "cannot export the tray icon";
    g_clear_error(&err);
    return fail(msg);
  }
  build_dbus_menu(tray.get());
  // The process id keeps the name distinct between running instances: process 4321 asks for
  // "org.kde.StatusNotifierItem-4321-1".
  tray->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  g_bus_own_name_on_connection(tray->bus, tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
  // Comes last because watcher_appeared sends bus_name to the watcher, and by then the object and
  // the menu have to be exported to answer the host's questions.
  g_bus_watch_name_on_connection(tray->bus, SNI_WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                 watcher_vanished, tray.get(), nullptr);
  return tray.release();
}

}  // namespace orvane
