// app/update_state.h: the desktop program's update state and the narrow
// interface through which the command dispatcher and the settings reach
// it. GTK-free: the hooks are how results reach the program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/update_manifest.h"
#include "platform/sealed_file.h"

namespace vorna::app {

// The downloaded installer, verified and held. `file` is a sealed memory
// copy of it: what was verified is what is re-verified and started, so the
// file on disk (at `path`) is never trusted again after the copy.
struct StagedInstaller {
  std::string path;  // the installer in the updates folder, display form
  UpdateManifest manifest;
  std::shared_ptr<const platform::SealedFile> file;
};

struct UpdateState {
  std::optional<UpdateManifest> pending;              // the manifest of the last check that found a newer version
  std::shared_ptr<const StagedInstaller> staged;      // null: none
  std::optional<nlohmann::json> last;                 // the last check result
  uint64_t address_epoch = 0;                         // counts resets: results of an older address are dropped
};

struct UpdateConfig {
  std::string running_version;  // canonical semver of this program
  std::string public_key = {};  // minisign public key text; builtin_update_public_key() when empty
  std::string curl_path = "/usr/bin/curl";
  // The Debian package that may have installed this program: when it did,
  // an update comes through apt (apt_upgrade_command), and no downloaded
  // installer is run over the package manager's files. Whether it did is
  // `package_owns_program`'s answer (dpkg's file list, tens of ms), asked
  // once, by the first check, download or install, never on the way to
  // the first window; without one it did.
  std::string apt_package = {};
  std::function<bool()> package_owns_program = {};
};

// The command that installs a newer version of `package` through apt.
[[nodiscard]] std::string apt_upgrade_command(std::string_view package);

// The refusal of a download or install for a packaged program.
[[nodiscard]] std::string packaged_update_text(std::string_view package);

// How the update code reaches the rest of the program; all four are set.
// Every hook may be called from a worker thread; those touching GTK must
// move their work to the main thread themselves.
struct UpdateHooks {
  // Copies `update_url` under the settings lock (never called while the
  // update lock is held).
  std::function<std::string()> update_url;
  std::function<void(const std::string&)> log;
  // Sets the title of the window "main" if it exists.
  std::function<void(const std::string&)> set_main_title;
  // Ends the event loop with the exit code (after an install).
  std::function<void(int)> end_event_loop;
};

// The settings page's view of the update state.
struct UpdateView {
  nlohmann::json last;  // null when no check result is kept
  bool ready = false;   // an installer is staged
};

// Outcome of `update_install`, delivered on the install's worker thread:
// success (the installer runs and the program ends 300 ms later), or the
// rejection text.
using InstallDone = std::function<void(std::optional<std::string> failure)>;

class Updater {
 public:
  Updater(UpdateConfig config, UpdateHooks hooks);
  ~Updater();  // waits for a running install worker
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Command `update_check`: blocks for the network round trip (run it on a
  // worker). The UpdateCheckResult, or the failure text.
  [[nodiscard]] std::expected<nlohmann::json, std::string> check();
  // Command `update_download`: blocks for the download and verification.
  // The DownloadResult, or the failure text.
  [[nodiscard]] std::expected<nlohmann::json, std::string> download();
  // Command `update_install`: returns at once. With nothing staged `done`
  // is called before this returns; otherwise the re-verification (the whole
  // installer is read and hashed) runs on a worker thread, which starts the
  // installer, calls `done`, waits 300 ms and calls end_event_loop(0).
  void install(InstallDone done);

  // The start-up check: one check on a thread of its own, logged as
  // "업데이트 확인: {}" (the result as compact JSON) or "업데이트 확인 실패: {}".
  void start_startup_check();

  [[nodiscard]] UpdateView view() const;
  // An `update_url` change: no pending manifest, no staged installer, no
  // last result; a check or download still running for the old address
  // keeps nothing. Callable with the settings lock held.
  void reset();

  // Replaces the set_main_title and end_event_loop hooks (the shell's part,
  // which exists only after the update state); safe against workers using
  // them meanwhile.
  void connect_shell(std::function<void(const std::string&)> set_main_title, std::function<void(int)> end_event_loop);
  void set_main_title(const std::string& title) const;
  void end_event_loop(int code) const;

  [[nodiscard]] const UpdateConfig& config() const noexcept { return config_; }
  // The package that installed this program; empty when none did. Asks
  // package_owns_program on the first call only. Any thread.
  [[nodiscard]] const std::string& apt_package() const;
  [[nodiscard]] const UpdateHooks& hooks() const noexcept { return hooks_; }
  [[nodiscard]] std::string_view public_key() const noexcept;

  // The update lock and the state it guards, for the check and download.
  std::mutex& update_mu() const noexcept { return update_mu_; }
  UpdateState& state() noexcept { return state_; }  // guarded by update_mu_

 private:
  void run_install(std::shared_ptr<const StagedInstaller> staged, InstallDone done, std::stop_token stop);

  UpdateConfig config_;
  mutable std::once_flag package_asked_;
  mutable std::string apt_package_;  // set once under package_asked_
  UpdateHooks hooks_;             // set_main_title and end_event_loop guarded by shell_mu_
  mutable std::mutex shell_mu_;
  mutable std::mutex update_mu_;
  UpdateState state_;  // guarded by update_mu_
  std::mutex exit_mu_;
  std::condition_variable_any exit_cv_;          // ends the 300 ms wait early at destruction
  std::mutex install_mu_;
  std::vector<std::jthread> threads_;   // installs and the start-up check; guarded by install_mu_; stopped and joined first at destruction
};

}  // namespace vorna::app
