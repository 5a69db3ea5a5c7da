/*
 * Parses vorna-service's arguments in two phases. parse_command_line walks the arguments once,
 * filling ServiceOptions and handing each --pipe-suffix value to a callback. choose_mode then
 * checks the combination against the suffix as it stands and picks service, console or worker.
 * Refusals come back as HostExit values, not exceptions. The decimal and --volumes helpers serve
 * both the parser and the console start-up.
 */
#include "service/host/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "base/version.h"
#include "protocol/pipe_name.h"

namespace vorna::service {

namespace {

// Together with seed_unit this caps a seed at 0x1FFFFF epochs: the largest multiple of 2^32 not
// above 2^53-1 is 0x1FFFFF << 32.
constexpr uint64_t max_seed = (uint64_t{1} << 53) - 1;  // no worker generation goes past 2^53-1
constexpr uint64_t seed_unit = uint64_t{1} << 32;       // one epoch

// Usage errors exit with 2; worker start-up checks exit with 1 and a fixed prefix.
HostExit usage(std::string message) { return HostExit{2, std::move(message)}; }
HostExit worker_failed(std::string_view why) { return HostExit{1, "limited worker failed: " + std::string(why)}; }

// Exactly 32 characters, each a digit or a to f in either case.
bool is_hex_suffix(std::string_view s) noexcept {
  if (s.size() != 32) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}


}  // namespace

std::string_view usage_text() noexcept {
  return "사용법: vorna-service --console --pipe-suffix <이름> [--volumes <마운트 지점,...>]\n"
         "       vorna-service            (설치된 서비스: systemd의 vornafile-index.service가 root로 실행)\n"
         "\n"
         "  --console              개발용 서버: 이 사용자로 색인을 만들고 소켓에서 직접 답합니다.\n"
         "                         root로는 실행하지 않습니다. SIGTERM, SIGINT, SIGHUP에 소켓을 지우고 끝납니다.\n"
         "  --pipe-suffix <이름>   소켓 이름의 접미사(영문 · 숫자 · - · _ 1~32자):\n"
         "                         $XDG_RUNTIME_DIR/vornafile-engine-<이름>.sock\n"
         "                         (XDG_RUNTIME_DIR가 없으면 /tmp/vornafile-<uid>/ 아래)\n"
         "  --volumes <목록>       색인할 볼륨의 마운트 지점을 쉼표로 구분: /,/home 또는 /mnt/usb\n"
         "                         마운트 지점이 아닌 폴더는 고르지 않습니다(findmnt로 확인).\n"
         "                         없으면 모든 로컬 볼륨을 색인합니다.\n"
         "  --worker ...           브로커가 띄우는 제한된 작업자 전용입니다.\n"
         "  --help                 이 도움말을 보이고 끝납니다.\n"
         "  --version              버전을 보이고 끝납니다.";
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Rejects before multiplying, so nothing wraps. With max 255 and value 25, digit 6 gives
    // (255-6)/10 = 24, so 256 is refused, while digit 5 gives 25 and 255 is accepted.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// At npos, substr takes the rest of the text as the last item and the loop then stops; trimmed
// items left empty are skipped.
std::vector<std::string> split_volume_list(std::string_view value) {
  std::vector<std::string> items;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = trim_white_space(value.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

// An empty list has no relative item.
bool has_relative_volume_item(const std::vector<std::string>& items) noexcept {
  return std::ranges::any_of(items, [](const std::string& item) { return !item.starts_with('/'); });
}

std::vector<std::string> absolute_volume_items(std::vector<std::string> items, std::string_view working_folder) {
  for (std::string& item : items) {
    if (item.starts_with('/')) continue;
    item = (std::filesystem::path(working_folder) / item).lexically_normal().string();
  }
  return items;
}

std::expected<ServiceOptions, HostExit> parse_command_line(std::span<const std::string_view> args,
                                                           const std::function<void(std::string_view)>& set_suffix) {
  ServiceOptions o;
  // Options that take a value advance i themselves, so a value such as "--help" is consumed and
  // never read as an option.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    // Consumes the next argument even when it fails to parse; a missing value and a malformed one
    // give the same message.
    const auto number = [&](uint64_t max, const char* message) -> std::expected<uint64_t, HostExit> {
      if (!has_value) return std::unexpected(usage(message));
      const auto n = parse_unsigned(args[++i], max);
      if (!n) return std::unexpected(usage(message));
      return *n;
    };
    // Returns at once, so arguments after --help are never checked.
    if (arg == "--help") {
      return std::unexpected(HostExit{0, std::string(usage_text())});
    } else if (arg == "--version") {
      return std::unexpected(HostExit{0, std::string("vorna-service ") + project_version});
    } else if (arg == "--console") {
      o.console = true;
    } else if (arg == "--worker") {
      o.worker = true;
    } else if (arg == "--pipe-suffix") {
      if (!has_value) return std::unexpected(usage("--pipe-suffix 값이 필요합니다"));
      // The value is not checked here; choose_mode checks it once the environment holds it.
      set_suffix(args[++i]);
    } else if (arg == "--volumes") {
      // With no value after it, the selection is unset: all drives.
      if (!has_value) {
        // This also discards a list from an earlier --volumes.
        o.volumes.reset();
        continue;
      }
      // A later --volumes replaces an earlier list; a value of only commas and spaces gives an
      // empty list, selecting no volume.
      o.volumes = split_volume_list(args[++i]);
    } else if (arg == "--broker-pid") {
      const auto n = number(std::numeric_limits<uint32_t>::max(), "invalid --broker-pid");
      if (!n) return std::unexpected(n.error());
      o.broker_pid = static_cast<uint32_t>(*n);
    } else if (arg == "--broker-created") {
      const auto n = number(std::numeric_limits<uint64_t>::max(), "invalid --broker-created");
      if (!n) return std::unexpected(n.error());
      o.broker_created = *n;
    } else if (arg == "--generation-seed") {
      const auto n = number(std::numeric_limits<uint64_t>::max(), "invalid --generation-seed");
      if (!n) return std::unexpected(n.error());
      o.generation_seed = *n;
    } else {
      return std::unexpected(usage("알 수 없는 인자: " + std::string(arg)));
    }
  }
  return o;
}

std::expected<HostMode, HostExit> choose_mode(const ServiceOptions& o, const std::optional<std::string>& suffix) {
  if (o.worker) {
    if (o.console || o.volumes) return std::unexpected(usage("worker arguments cannot be combined with console/volumes"));
    // These three test presence only; of the values, only the seed is checked below.
    if (!o.broker_pid) return std::unexpected(worker_failed("missing broker PID"));
    if (!o.broker_created) return std::unexpected(worker_failed("missing broker creation time"));
    if (!o.generation_seed) return std::unexpected(worker_failed("missing production generation seed"));
    const uint64_t seed = *o.generation_seed;
    // A seed of 0 passes the presence check above, so it is refused here; 4294967296 (epoch 1)
    // passes, while 4294967297 leaves a remainder and fails.
    if (seed == 0 || seed > max_seed || seed % seed_unit != 0) {
      return std::unexpected(worker_failed("invalid production generation seed"));
    }
    // A suffix that is not valid UTF-8 is reported as missing, before the hex check.
    if (!suffix || !is_valid_utf8(*suffix)) return std::unexpected(worker_failed("missing private suffix"));
    if (!is_hex_suffix(*suffix)) return std::unexpected(worker_failed("invalid private suffix"));
    return HostMode::worker;
  }
  // Outside worker mode, any worker-only option is a usage error.
  if (o.broker_pid || o.broker_created || o.generation_seed) return std::unexpected(usage("worker-only arguments"));
  if (o.console) return HostMode::console;
  // The suffix includes one inherited through VORNA_PIPE_SUFFIX, so a set variable alone refuses
  // service mode.
  if (o.volumes || suffix) return std::unexpected(usage("systemd 실행에는 --volumes/--pipe-suffix를 사용하지 않습니다."));
  return HostMode::service;
}

}  // namespace vorna::service
