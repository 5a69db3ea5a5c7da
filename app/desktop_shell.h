// app/desktop_shell.h: everything the program shows outside its pages: the
// main and settings windows (one web view each, pages from vorna://), the
// tray menu, the second-start listener and the page bridge. GTK is touched
// on the main thread only; blocking work runs on a small thread pool and
// comes back through the main context.
#pragma once
#include <memory>

#include "platform/fd.h"

namespace vorna::app {

struct AppState;
struct AssetTable;

struct ShellOptions {
  bool tray = false;          // start hidden in the tray
  platform::Fd activation;    // the single-instance listener, or invalid
};

// Builds the windows and the tray and runs the main loop until the program
// ends (the tray's quit item, or the last window closed). gtk_init must
// have succeeded. Returns the exit code.
int run_desktop_shell(AppState& app, const AssetTable& assets, ShellOptions options);

}  // namespace vorna::app
