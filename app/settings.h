// app/settings.h: the user's four settings, their file, and the autostart
// entry; `get_settings` and `set_settings` answer from here.
//
//   settings: <config>/VornaFile/settings.json (temporary file, fsync,
//             rename, fsync of the folder)
//   autostart: <config>/autostart/vornafile.desktop, Exec="<program>" --tray
//              with the program's icon; <program> is the command on PATH
//              that runs this program (/usr/bin/vornafile when installed),
//              else the program's own path
// <config> is $XDG_CONFIG_HOME, else ~/.config.
#pragma once
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/version.h"

namespace vorna::app {

inline constexpr const char* app_version = project_version;
inline constexpr const char* homepage_url = "https://vornafile.app/";
inline constexpr const char* default_update_url = "https://vornafile.app/update/latest.json";

struct Settings {
  bool close_to_tray = true;
  bool update_auto_check = true;
  std::string update_url = default_update_url;
  std::vector<std::string> duplicate_excluded_paths;  // normalised by the exclusion list rule
  bool operator==(const Settings&) const = default;
};

// Where this user's files lie; any of them may be unknown.
struct SettingsPlaces {
  std::optional<std::string> settings_file;   // .../VornaFile/settings.json
  std::optional<std::string> autostart_file;  // .../autostart/vornafile.desktop
  std::optional<std::string> program;         // the running program, for the autostart line
  std::string icon;                           // the program's icon name, for the autostart entry
  // The running program's own path when `program` is a command on PATH: an
  // entry that names it (as earlier builds wrote it) runs this program too.
  std::optional<std::string> program_path;
  std::string program_error;                  // why `program` is unknown
};
[[nodiscard]] SettingsPlaces settings_places_from_env();

// The file's object: the four keys in byte order.
[[nodiscard]] nlohmann::json settings_to_json(const Settings& settings);
// The file's text: two-space indent, no newline at the end.
[[nodiscard]] std::string settings_file_text(const Settings& settings);

// A new record from `current` and a patch; only a bad exclusion list fails
// (and it is checked first, so a failed patch changes nothing). Keys of the
// wrong type and unknown keys are ignored.
[[nodiscard]] std::expected<Settings, std::string> apply_settings_patch(const Settings& current,
                                                                        const nlohmann::json& patch);

// Never fails: a missing, unreadable or damaged file gives the defaults (an
// unacceptable exclusion list alone is dropped). Logs nothing, writes nothing.
[[nodiscard]] Settings load_settings(const std::optional<std::string>& path);

// "\"<program>\" --tray" with the program's path in its display form.
[[nodiscard]] std::string autostart_command_line(const std::string& program);
// The autostart entry's whole text for `program`, with `icon` (an icon
// theme name) when not empty.
[[nodiscard]] std::string autostart_entry_text(const std::string& program, const std::string& icon);

// Called, with the settings lock held, when a saved change moved update_url:
// the update state is emptied there.
using UpdateUrlChanged = std::function<void()>;
// What the view shows of the update state.
struct UpdateFacts {
  nlohmann::json last;  // null when none is kept
  bool ready = false;
};
using UpdateFactsReader = std::function<UpdateFacts()>;

// The settings record behind its lock, and the two commands.
class SettingsStore {
 public:
  SettingsStore(SettingsPlaces places, Settings loaded, UpdateUrlChanged on_url_change = {},
                UpdateFactsReader update_facts = {});

  [[nodiscard]] Settings copy() const;
  // `get_settings`: never fails.
  [[nodiscard]] nlohmann::json view() const;
  // `set_settings`: the new view, or the rejection text; after a rejection
  // the settings are those before the call.
  [[nodiscard]] std::expected<nlohmann::json, std::string> set(const nlohmann::json& patch);

 private:
  [[nodiscard]] bool autostart_registered() const;
  [[nodiscard]] std::expected<void, std::string> switch_autostart(bool on) const;
  [[nodiscard]] std::expected<void, std::string> save(const Settings& candidate) const;

  const SettingsPlaces places_;
  const UpdateUrlChanged on_url_change_;
  const UpdateFactsReader update_facts_;
  mutable std::mutex settings_mu_;
  Settings settings_;  // guarded by settings_mu_
};

}  // namespace vorna::app
