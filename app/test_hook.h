// app/test_hook.h: how the desktop tests drive a running program. When
// VORNA_TEST_HOOK names a Unix socket, the program connects to it once the
// main page has loaded and answers framed JSON commands, one at a time:
//   {"js": BODY}            BODY run as an async function in the main page;
//                           {"ok":true,"value":RESULT} or {"ok":false,"error":TEXT}
//   {"snapshot": PATH}      the main view's visible part written as a PNG
//   "window": "settings"    beside js or snapshot: the settings window's view
//   {"state": true}         which windows exist and show
//   {"tray": true}          the tray menu's items
//   {"tray_activate": ID}   the tray item ID chosen, as a click would
//   {"close": "main"}       the window's close button pressed ("settings" too)
// Unset, nothing of this exists.
#pragma once
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "platform/fd.h"

namespace vorna::app {

class TestHookTarget {
 public:
  virtual ~TestHookTarget() = default;
  virtual WebKitWebView* hook_view(bool settings) = 0;
  virtual nlohmann::json window_state() = 0;
  virtual nlohmann::json tray_menu_state() = 0;
  virtual bool activate_tray_item(const std::string& id) = 0;
  // Asks the window to close as its title bar's button does; false when
  // there is no such window.
  virtual bool request_close(bool settings) = 0;
};

class TestHook {
 public:
  TestHook(std::string socket_path, TestHookTarget& target);
  ~TestHook();
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

  // Connects on the first call; later loads change nothing.
  void main_page_loaded();

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  void handle(const nlohmann::json& command);
  void answer(const nlohmann::json& reply);

  const std::string socket_path_;
  TestHookTarget& target_;
  platform::Fd socket_;
  guint source_ = 0;
};

}  // namespace vorna::app
