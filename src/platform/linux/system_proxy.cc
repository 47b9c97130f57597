/*
 * Reads the desktop's proxy settings through GSettings and turns them into host:port strings and a
 * comma-separated bypass list. The result is nullopt when the schema is not installed or the mode
 * is not "manual". In manual mode a result always comes back, with an empty string for a protocol
 * that has no host.
 */
#include "platform/system_proxy.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace orvane::platform {
namespace {

constexpr const char* PROXY_SCHEMA = "org.gnome.system.proxy";

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectUnref>;

// g_settings_new aborts on a schema that is not installed, so look it up first.
bool schema_installed(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

// Takes ownership of `s` and frees it, as the GSettings string getters return a new allocation.
// Null becomes an empty string.
std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// "host:port" of one protocol's child settings; empty when no host is set.
std::string host_port(GSettings* parent, const char* child) {
  SettingsPtr s(g_settings_get_child(parent, child));
  if (!s) return {};
  std::string host = take_string(g_settings_get_string(s.get(), "host"));
  if (host.empty()) return {};
  int port = g_settings_get_int(s.get(), "port");
  // A port of zero or below counts as not set and the host goes out alone; "proxy.local" with 8080
  // gives "proxy.local:8080".
  if (port <= 0) return host;
  return host + ":" + std::to_string(port);
}

}  // namespace

std::optional<SystemProxy> system_proxy() {
  if (!schema_installed(PROXY_SCHEMA)) return std::nullopt;
  SettingsPtr settings(g_settings_new(PROXY_SCHEMA));
  if (!settings) return std::nullopt;
  if (take_string(g_settings_get_string(settings.get(), "mode")) != "manual") return std::nullopt;

  SystemProxy out;
  out.http = host_port(settings.get(), "http");
  out.https = host_port(settings.get(), "https");
  gchar** hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
  for (gchar** h = hosts; h && *h; ++h) {
    std::string host = *h;
    // "*.example.com" is written ".example.com" in NO_PROXY syntax.
    if (host.starts_with("*")) host.erase(0, 1);
    // Skipped before the comma is added, so the list never holds an empty entry.
    if (host.empty()) continue;
    if (!out.bypass.empty()) out.bypass += ",";
    out.bypass += host;
  }
  g_strfreev(hosts);
  return out;
}

}  // namespace orvane::platform
