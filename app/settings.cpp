/*
 * Keeps the user's settings record and the autostart entry in step with their files under the
 * config folder. settings_places_from_env finds where those files lie and which command the entry
 * should run. load_settings builds the start-up record by applying the file's object as a patch to
 * the defaults. SettingsStore::set applies a patch under the lock, switches autostart when asked,
 * saves only a changed record, and then answers with view, which takes its own copy under the same
 * lock. exec_value writes the entry's Exec value and exec_program reads it back, so
 * autostart_registered can recognise entries written for another path.
 */
#include "app/settings.h"

#include <cstdlib>
#include <cstring>

#include "app/app_log.h"
#include "base/utf8.h"
#include "platform/socket_client.h"
#include "platform/user_files.h"
#include "protocol/exclusions.h"

namespace vorna::app {
namespace {

// Both type checks in apply_settings_patch give this text: a value that is not an array, and an
// array holding any element that is not a string.
constexpr const char* exclusions_type_text = "중복 제외 경로는 문자열 배열이어야 합니다";

// Paths are bytes; what goes into the view and the desktop entry passes through append_utf8_lossy
// first.
std::string display_form(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

// Drops every leading byte order mark, not only the first: two marks before "{" leave "{", so the
// JSON parse sees the object itself.
std::string strip_boms(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return std::string(text);
}

// With no '/' in the path, rfind gives npos and substr keeps the whole path; "/home/u/a.json"
// gives "/home/u".
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Folds only ASCII letters, and bytes from 0x80 up must match exactly; strings of different
// lengths are never equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The Exec value of the entry: the program as one quoted argument (inside
// the quotes '"', '`', '$' and '\' take a backslash, '%' is doubled), then
// the key file's own escapes for '\' and line breaks.
std::string exec_value(const std::string& program) {
  // Two passes, in this order, and exec_program undoes them in reverse. For /opt/a$b the first
  // pass gives "/opt/a\$b" --tray, and the second doubles that backslash, so the value is
  // "/opt/a\\$b" --tray.
  std::string quoted = "\"";
  for (char c : display_form(program)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  // The flag follows the closing quote and so gets no first-pass escapes; the second pass leaves
  // it alone because it holds no backslash or line break.
  quoted += "\" --tray";
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else if (c == '\r') value += "\\r";
    else if (c == '\t') value += "\\t";
    else value += c;
  }
  return value;
}

// The program an Exec value names in the form exec_value writes: the key
// file's escapes undone, one quoted argument, then " --tray". None for any
// other form.
std::optional<std::string> exec_program(std::string_view value) {
  // Undoes the key-file escapes, including \s for a space, which exec_value never writes; a lone
  // backslash at the end is kept as it is.
  std::string line;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      c = next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next == 's' ? ' ' : next;
    }
    line += c;
  }
  // An unquoted program, as in Exec=vornafile --tray, is not recognised.
  if (!line.starts_with('"')) return std::nullopt;
  std::string program;
  size_t i = 1;
  // Stops at the first quote that has no backslash before it. A backslash takes the next byte
  // literally, and "%%" becomes one '%'.
  for (; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      program += line[++i];
    } else {
      if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
      program += line[i];
    }
  }
  // A value with no closing quote ends with i at the line's end and is rejected. Otherwise exactly
  // " --tray" must follow, in any ASCII case: "\"/usr/bin/vornafile\" --TRAY" passes, but an extra
  // argument after it fails.
  if (i >= line.size() || !equal_ignoring_ascii_case(std::string_view(line).substr(i + 1), " --tray")) {
    return std::nullopt;
  }
  return program;
}

}  // namespace

// Without a config folder both file places stay unknown. The icon is not set here.
SettingsPlaces settings_places_from_env() {
  SettingsPlaces places;
  if (auto config = platform::user_config_dir()) {
    places.settings_file = *config + "/VornaFile/settings.json";
    places.autostart_file = *config + "/autostart/vornafile.desktop";
  }
  auto exe = platform::self_exe_path();
  if (exe) {
    // The session runs the entry's command with its own PATH: the user's
    // command (the link an install puts on PATH) stays right when the
    // program behind it moves.
    const char* path = std::getenv("PATH");
    // The last path component is looked up on PATH. When no command is found, program is the
    // program's own path and program_path stays unset, because it is filled only when the two
    // differ.
    const std::string name = exe->substr(exe->rfind('/') + 1);
    places.program = platform::command_on_path(name, *exe, path != nullptr ? path : "").value_or(*exe);
    if (*places.program != *exe) places.program_path = std::move(*exe);
  } else {
    // Set only when the own path cannot be found; switch_autostart puts it into its rejection
    // text.
    places.program_error = platform::os_error_text(exe.error().err);
  }
  return places;
}

// nlohmann::json's default object keeps its keys sorted, which gives the byte order of the file's
// keys.
nlohmann::json settings_to_json(const Settings& settings) {
  nlohmann::json object = nlohmann::json::object();
  object["close_to_tray"] = settings.close_to_tray;
  object["duplicate_excluded_paths"] = settings.duplicate_excluded_paths;
  object["update_auto_check"] = settings.update_auto_check;
  object["update_url"] = settings.update_url;
  return object;
}

std::string settings_file_text(const Settings& settings) {
  // With the replace handler, invalid UTF-8 in a string (an exclusion path, the update address) is
  // written as a replacement character rather than making dump throw.
  return settings_to_json(settings).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Settings, std::string> apply_settings_patch(const Settings& current, const nlohmann::json& patch) {
  Settings next = current;
  // A patch that is not an object, such as null or an array, succeeds and leaves the record
  // unchanged.
  if (!patch.is_object()) return next;
  if (auto it = patch.find("duplicate_excluded_paths"); it != patch.end()) {
    if (!it->is_array()) return std::unexpected(std::string(exclusions_type_text));
    std::vector<std::string> entries;
    for (const auto& element : *it) {
      if (!element.is_string()) return std::unexpected(std::string(exclusions_type_text));
      entries.push_back(element.get<std::string>());
    }
    // The list is validated and normalised as a whole, and its error text becomes the rejection
    // text.
    auto normalized = protocol::normalize_exclusion_list(entries);
    if (!normalized) return std::unexpected(std::string(normalized.error()));
    next.duplicate_excluded_paths = std::move(*normalized);
  }
  if (auto it = patch.find("close_to_tray"); it != patch.end() && it->is_boolean()) next.close_to_tray = it->get<bool>();
  if (auto it = patch.find("update_auto_check"); it != patch.end() && it->is_boolean()) {
    next.update_auto_check = it->get<bool>();
  }
  if (auto it = patch.find("update_url"); it != patch.end() && it->is_string()) {
    // The address is trimmed of white space. An empty or non-https address is still stored, and
    // view then reports updates as disabled.
    next.update_url = std::string(trim_white_space(it->get_ref<const std::string&>()));
  }
  return next;
}

Settings load_settings(const std::optional<std::string>& path) {
  if (!path) return {};
  auto bytes = platform::read_whole_file(*path);
  // Invalid UTF-8 rejects the whole file. A parse without exceptions turns bad JSON into a
  // discarded value, and null stands in for it, which the patch treats as no change, so the result
  // is the defaults.
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  nlohmann::json value = nlohmann::json::parse(strip_boms(*bytes), nullptr, false);
  if (value.is_discarded()) value = nullptr;
  auto loaded = apply_settings_patch(Settings{}, value);
  if (loaded) return *loaded;
  // The retry keeps the file's other keys and drops only the rejected list.
  value.erase("duplicate_excluded_paths");  // only the list can fail, and only in an object
  return apply_settings_patch(Settings{}, value).value_or(Settings{});
}

// Used for the view, so it has the display form but none of the key-file escapes of exec_value.
std::string autostart_command_line(const std::string& program) { return "\"" + display_form(program) + "\" --tray"; }

std::string autostart_entry_text(const std::string& program, const std::string& icon) {
  // The Icon line appears only when icon is not empty, and the text ends with a newline.
  return "[Desktop Entry]\nType=Application\nName=VornaFile\nExec=" + exec_value(program) +
         (icon.empty() ? std::string() : "\nIcon=" + icon) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

SettingsStore::SettingsStore(SettingsPlaces places, Settings loaded, UpdateUrlChanged on_url_change,
                             UpdateFactsReader update_facts)
    : places_(std::move(places)),
      on_url_change_(std::move(on_url_change)),
      update_facts_(std::move(update_facts)),
      settings_(std::move(loaded)) {}

Settings SettingsStore::copy() const {
  std::lock_guard lock(settings_mu_);
  // The copy is taken under the lock, so view works on a consistent record without holding the
  // lock.
  return settings_;
}

bool SettingsStore::autostart_registered() const {
  // Both a missing file and a missing program mean not registered.
  if (!places_.autostart_file || !places_.program) return false;
  auto text = platform::read_whole_file(*places_.autostart_file);
  if (!text) return false;
  const std::string expected = exec_value(*places_.program);
  // When there is no separate own path, by_path is the same as expected, and comparing twice does
  // no harm.
  const std::string by_path = places_.program_path ? exec_value(*places_.program_path) : expected;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    // Handles a last line that has no trailing newline.
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    if (line.starts_with("Exec=")) {
      const std::string_view value = line.substr(5);
      // Only the first Exec= line decides; later lines are never looked at.
      if (equal_ignoring_ascii_case(value, expected) || equal_ignoring_ascii_case(value, by_path)) return true;
      // Written under another PATH, or through another link: what counts is
      // the file it names.
      const auto named = exec_program(value);
      return named && platform::same_file(*named, places_.program_path.value_or(*places_.program));
    }
    at = end + 1;
  }
  return false;
}

std::expected<void, std::string> SettingsStore::switch_autostart(bool on) const {
  // Only turning autostart on needs the program's path; turning it off needs just the file's
  // place.
  if (on && !places_.program) return std::unexpected("실행 파일 경로를 알 수 없습니다: " + places_.program_error);
  if (!places_.autostart_file) return std::unexpected(std::string("자동 실행 폴더를 열 수 없습니다(코드 2)"));
  const std::string& file = *places_.autostart_file;
  if (on) {
    if (auto dir = platform::make_dirs(parent_of(file)); !dir) {
      return std::unexpected("자동 실행 폴더를 열 수 없습니다(코드 " + std::to_string(dir.error().err) + ")");
    }
    // Writes a temporary file beside the entry and swaps it in, so a failed write leaves the old
    // entry in place.
    auto written =
        platform::replace_file_durably(file, file + ".tmp", autostart_entry_text(*places_.program, places_.icon));
    if (!written) return std::unexpected("자동 실행 설정을 바꿀 수 없습니다(코드 " + std::to_string(written.error().sys.err) + ")");
  } else if (auto removed = platform::remove_file(file); !removed) {
    return std::unexpected("자동 실행 설정을 바꿀 수 없습니다(코드 " + std::to_string(removed.error().err) + ")");
  }
  // Logged only after the change has succeeded.
  app_log(on ? "자동 실행 켬" : "자동 실행 끔");
  return {};
}

std::expected<void, std::string> SettingsStore::save(const Settings& candidate) const {
  if (!places_.settings_file) return std::unexpected(std::string("XDG_CONFIG_HOME를 찾을 수 없습니다"));
  const std::string& file = *places_.settings_file;
  if (auto dir = platform::make_dirs(parent_of(file)); !dir) {
    return std::unexpected("설정 폴더를 만들 수 없습니다: " + platform::os_error_text(dir.error().err));
  }
  auto written = platform::replace_file_durably(file, file + ".tmp", settings_file_text(candidate));
  if (!written) {
    const std::string text = platform::os_error_text(written.error().sys.err);
    // The message tells apart a failure to write the temporary file and a failure to swap it in.
    if (written.error().stage == platform::ReplaceStage::write) return std::unexpected("설정을 쓸 수 없습니다: " + text);
    return std::unexpected("설정을 바꿔 넣을 수 없습니다: " + text);
  }
  return {};
}

std::expected<nlohmann::json, std::string> SettingsStore::set(const nlohmann::json& patch) {
  {
    std::lock_guard lock(settings_mu_);
    // The patch is checked before anything is touched, so a bad exclusion list changes neither the
    // entry nor the file.
    auto candidate = apply_settings_patch(settings_, patch);
    if (!candidate) return std::unexpected(candidate.error());
    if (patch.is_object()) {
      // autostart is not a field of Settings: it only switches the entry and never enters the
      // comparison below.
      if (auto it = patch.find("autostart"); it != patch.end() && it->is_boolean()) {
        if (auto ok = switch_autostart(it->get<bool>()); !ok) return std::unexpected(ok.error());
      }
    }
    // A patch that changes nothing, for example one holding only autostart, writes no file.
    if (*candidate != settings_) {
      if (auto ok = save(*candidate); !ok) return std::unexpected(ok.error());
      if (candidate->update_url != settings_.update_url && on_url_change_) on_url_change_();
      // The record is replaced only after the file is saved, so a failed save keeps the earlier
      // settings.
      settings_ = std::move(*candidate);
    }
  }
  // Called after the lock's scope ends, because view takes settings_mu_ again through copy, and
  // std::mutex cannot be locked twice by one thread.
  return view();
}

nlohmann::json SettingsStore::view() const {
  const Settings settings = copy();
  nlohmann::json view = nlohmann::json::object();
  view["version"] = app_version;
  view["homepage"] = homepage_url;
  view["settings"] = settings_to_json(settings);
  view["settings_path"] = places_.settings_file ? nlohmann::json(display_form(*places_.settings_file)) : nullptr;
  view["autostart_command"] = places_.program ? nlohmann::json(autostart_command_line(*places_.program)) : nullptr;
  // Read from disk on every call, so an entry edited by hand shows up at once.
  view["autostart"] = autostart_registered();
  const UpdateFacts facts = update_facts_ ? update_facts_() : UpdateFacts{};
  nlohmann::json update = nlohmann::json::object();
  // Only an https address enables update checks, the same rule the update check itself applies.
  update["enabled"] = settings.update_url.starts_with("https://");
  update["can_install"] = true;
  update["last"] = facts.last;
  update["ready"] = facts.ready;
  view["update"] = std::move(update);
  return view;
}

}  // namespace vorna::app
