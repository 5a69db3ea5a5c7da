/*
 * Drives a running program from a test: once the main page has loaded, it connects to the test's
 * socket and serves commands on the GLib main loop. on_readable reads one frame, handle dispatches
 * on the command's keys, and answer writes one frame back. js and snapshot answer later, from
 * WebKit callbacks that hold this object's pointer, so the object has to outlive those calls. The
 * destructor removes the socket watch.
 */
#include "app/test_hook.h"

#include <cairo.h>
#include <glib-unix.h>

#include <span>

#include "app/app_log.h"
#include "platform/socket_client.h"
#include "protocol/frame.h"
#include "transport/frame_io.h"

namespace vorna::app {

TestHook::TestHook(std::string socket_path, TestHookTarget& target)
    : socket_path_(std::move(socket_path)), target_(target) {}

TestHook::~TestHook() {
  // Removing the source stops on_readable from being called with a freed object. source_ is 0 when
  // no connection was made or after the peer closed.
  if (source_ != 0) g_source_remove(source_);
}

void TestHook::main_page_loaded() {
  // A failed connection leaves socket_ empty, so the next page load tries again.
  if (socket_) return;
  auto fd = platform::connect_unix_socket(socket_path_);
  if (!fd) {
    app_log("test hook: " + platform::os_error_text(fd.error().err));
    return;
  }
  socket_ = std::move(*fd);
  source_ = g_unix_fd_add(socket_.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
}

gboolean TestHook::on_readable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<TestHook*>(data);
  // The test writes whole frames; a blocking read of one is short.
  auto frame = transport::read_frame(self->socket_, protocol::max_request_frame_bytes);
  // Any read failure, the peer closing among them, ends the watch. source_ is zeroed so the
  // destructor does not remove it a second time, and a later page load may reconnect.
  if (!frame) {
    self->source_ = 0;
    self->socket_.reset();
    return G_SOURCE_REMOVE;
  }
  const auto* begin = reinterpret_cast<const char*>(frame->data());
  // A parse without exceptions turns bad JSON into a discarded value, which is not an object and
  // is answered "not an object".
  self->handle(nlohmann::json::parse(begin, begin + frame->size(), nullptr, false));
  return G_SOURCE_CONTINUE;
}

void TestHook::answer(const nlohmann::json& reply) {
  const std::string bytes = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)transport::write_frame(socket_, std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

void TestHook::handle(const nlohmann::json& command) {
  auto error = [](const std::string& text) { return nlohmann::json{{"ok", false}, {"error", text}}; };
  // Keys are checked in a fixed order and the first match answers: state, tray, tray_activate,
  // close, then js, then snapshot. For state and tray only the key's presence counts.
  if (!command.is_object()) return answer(error("not an object"));
  if (command.contains("state")) return answer({{"ok", true}, {"value", target_.window_state()}});
  if (command.contains("tray")) return answer({{"ok", true}, {"value", target_.tray_menu_state()}});
  if (auto it = command.find("tray_activate"); it != command.end() && it->is_string()) {
    const bool found = target_.activate_tray_item(it->get<std::string>());
    return answer(found ? nlohmann::json{{"ok", true}, {"value", nullptr}} : error("no such item"));
  }
  if (auto it = command.find("close"); it != command.end() && it->is_string()) {
    const bool found = target_.request_close(it->get<std::string>() == "settings");
    return answer(found ? nlohmann::json{{"ok", true}, {"value", nullptr}} : error("no such window"));
  }
  // Any window value other than "settings" selects the main view.
  const bool settings = command.value("window", "") == "settings";
  WebKitWebView* view = target_.hook_view(settings);
  if (view == nullptr) return answer(error(settings ? "no settings view" : "no main view"));
  if (auto it = command.find("js"); it != command.end() && it->is_string()) {
    const std::string body = it->get<std::string>();
    // The body runs as a function with no arguments. this travels as the callback's data, and the
    // answer is sent from the callback.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<TestHook*>(data);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
          if (value == nullptr) {
            self->answer({{"ok", false}, {"error", err != nullptr ? err->message : "failed"}});
            if (err != nullptr) g_error_free(err);
            return;
          }
          nlohmann::json out = nullptr;
          // An undefined result, or one that cannot be turned into JSON, is answered as null.
          if (!jsc_value_is_undefined(value)) {
            char* json = jsc_value_to_json(value, 0);
            if (json != nullptr) {
              out = nlohmann::json::parse(json, nullptr, false);
              g_free(json);
            }
          }
          g_object_unref(value);
          self->answer({{"ok", true}, {"value", out}});
        },
        this);
    return;
  }
  if (auto it = command.find("snapshot"); it != command.end() && it->is_string()) {
    // Holds a copy of the path for the callback. Created with new and owned by the unique_ptr in
    // the callback, it is freed on every path out of it.
    struct Pending {
      TestHook* self;
      std::string path;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
          if (surface == nullptr) {
            pending->self->answer({{"ok", false}, {"error", err != nullptr ? err->message : "failed"}});
            if (err != nullptr) g_error_free(err);
            return;
          }
          const cairo_status_t status = cairo_surface_write_to_png(surface, pending->path.c_str());
          cairo_surface_destroy(surface);
          pending->self->answer(status == CAIRO_STATUS_SUCCESS
                                    ? nlohmann::json{{"ok", true}, {"value", nullptr}}
                                    : nlohmann::json{{"ok", false}, {"error", cairo_status_to_string(status)}});
        },
        new Pending{this, it->get<std::string>()});
    return;
  }
  answer(error("unknown command"));
}

}  // namespace vorna::app
