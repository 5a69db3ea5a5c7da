// app/desktop_shell.h: everything the program shows outside its pages: the
// main and settings windows (one web view each, pages from vorna://), the
// tray menu, the second-start listener and the page bridge. GTK is touched
// on the main thread only; blocking work runs on a small thread pool and
// comes back through the main context.
#pragma once
#include <functional>
#include <memory>

#include "platform/fd.h"

namespace vorna::app {

struct AppState;
struct AssetTable;

// SIGTERM (logout, kill), SIGINT (Ctrl-C) and SIGHUP taken into the main
// loop for as long as it lives. Made before the program starts anything it
// must end itself (the development service): from then on no stop signal
// ends the process on the spot; the shell ends its loop on one as the
// tray's quit item does, and main's clean-up runs.
class StopSignalSources {
 public:
  StopSignalSources();
  ~StopSignalSources();
  StopSignalSources(const StopSignalSources&) = delete;
  StopSignalSources& operator=(const StopSignalSources&) = delete;

  // What a signal does once the loop runs; before it is set (or before the
  // loop runs) a signal waits in the main context.
  void on_signal(std::function<void(int signal)> fn) { on_signal_ = std::move(fn); }

 private:
  static int dispatch(void* self_and_signal);
  std::function<void(int)> on_signal_;
  unsigned sources_[3] = {0, 0, 0};
  struct Slot {
    StopSignalSources* self;
    int signal;
  } slots_[3];
};

struct ShellOptions {
  bool tray = false;          // start hidden in the tray
  platform::Fd activation;    // the single-instance listener, or invalid
  StopSignalSources* stop_signals = nullptr;
};

// Builds the windows and the tray and runs the main loop until the program
// ends (the tray's quit item, or the last window closed). gtk_init must
// have succeeded. Returns the exit code.
int run_desktop_shell(AppState& app, const AssetTable& assets, ShellOptions options);

}  // namespace vorna::app
