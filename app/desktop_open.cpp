#include "app/desktop_open.h"

#include <gio/gio.h>

namespace vorna::app {
namespace {

constexpr int show_items_timeout_ms = 3000;

std::expected<void, std::string> launch(const std::string& uri) {
  GError* error = nullptr;
  if (uri.empty() || !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    const int code = error != nullptr ? error->code : G_IO_ERROR_INVALID_ARGUMENT;
    if (error != nullptr) g_error_free(error);
    return std::unexpected("열기 실패(코드 " + std::to_string(code) + ")");
  }
  return {};
}

}  // namespace

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

std::expected<void, std::string> open_with_default(const std::string& path) { return launch(file_uri(path)); }

std::expected<void, std::string> open_uri(const std::string& uri) { return launch(uri); }

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
  const std::string uri = file_uri(path);
  if (uri.empty()) return std::unexpected(std::string("열기 실패(코드 ") + std::to_string(G_IO_ERROR_INVALID_ARGUMENT) + ")");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms,
        nullptr, nullptr);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  gchar* parent = g_path_get_dirname(path.c_str());
  const std::string folder(parent);
  g_free(parent);
  return launch(file_uri(folder));
}

}  // namespace vorna::app
