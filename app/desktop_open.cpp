/*
 * Opens files, folders and web addresses through GIO's default handlers, and reveals a file
 * through the session bus's FileManager1 ShowItems call. Paths become file URIs via
 * g_filename_to_uri first, so a relative path fails before anything is launched. Every GLib
 * failure becomes one text built by failure_text. Each GError, URI and bus reference is released
 * before returning.
 */
#include "app/desktop_open.h"

#include <gio/gio.h>

namespace vorna::app {
namespace {

// Milliseconds the ShowItems call may wait for a file manager before the folder fallback is used.
constexpr int show_items_timeout_ms = 3000;

// GIO's own account of a failure (no application registered for the type,
// no such file, ...), after the Korean noun of the outcome.
std::string failure_text(const GError* error) {
  // A null error still yields a text, so callers always get a message.
  return std::string("열기 실패: ") + (error != nullptr ? error->message : "알 수 없는 오류");
}

std::expected<void, std::string> launch(const std::string& uri) {
  GError* error = nullptr;
  // No launch context is passed, so the handler starts without startup notification data.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = failure_text(error);
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

// The file URI of an absolute path, or the failure text.
std::expected<std::string, std::string> uri_of(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = failure_text(error);
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

}  // namespace

// Any conversion failure, such as a relative path, gives an empty string rather than the error
// text.
std::string file_uri(const std::string& path) { return uri_of(path).value_or(std::string()); }

std::expected<void, std::string> open_with_default(const std::string& path) {
  auto uri = uri_of(path);
  if (!uri) return std::unexpected(uri.error());
  return launch(*uri);
}

std::expected<void, std::string> open_uri(const std::string& uri) { return launch(uri); }

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
  auto uri = uri_of(path);
  if (!uri) return std::unexpected(uri.error());
  // A missing session bus skips straight to opening the parent folder.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    const gchar* uris[] = {uri->c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms,
        nullptr, nullptr);
    g_object_unref(bus);
    // A null reply covers no owner of the name, an error, or the timeout; all of them fall through
    // to the folder.
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  // For "/home/a/b.txt" the folder opened is "/home/a", and the result is that open's outcome.
  gchar* parent = g_path_get_dirname(path.c_str());
  const std::string folder(parent);
  g_free(parent);
  return open_with_default(folder);
}

}  // namespace vorna::app
