#include "app/update_check.h"

#include <chrono>
#include <cstring>

#include "base/utf8.h"
#include "platform/captured_run.h"

namespace vorna::app {
namespace {

// What curl itself says when a server announces a length over --max-filesize.
constexpr std::string_view over_cap_text = "curl: (63) Maximum file size exceeded";

}  // namespace

uint64_t checked_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::expected<void, std::string> run_curl(const std::string& curl_path, const std::vector<std::string>& args,
                                          platform::OutputTarget out, uint64_t cap_bytes) {
  // -q first: the user's ~/.curlrc (a proxy, `insecure`, an output file)
  // does not change how updates are fetched.
  std::vector<std::string> argv = {"-q", "-fsSL", "--proto", "=https", "--proto-redir", "=https"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::run_captured(curl_path, argv, out, cap_bytes);
  if (!run) {
    const char* text = std::strerror(run.error().sys.err);
    if (run.error().stage == platform::RunStage::output) return std::unexpected(std::string(text));
    return std::unexpected("curl을 실행할 수 없습니다: " + std::string(text));
  }
  if (run->over_cap) return std::unexpected("내려받기 실패: " + std::string(over_cap_text));
  if (run->exit_code != 0) {
    std::string err;
    append_utf8_lossy(err, run->err);
    return std::unexpected("내려받기 실패: " + std::string(trim_white_space(err)));
  }
  return {};
}

std::expected<nlohmann::json, std::string> check_for_update(Updater& updater) {
  // The epoch first, the address second: a reset in between makes this
  // check keep nothing rather than keep a result of the old address.
  uint64_t epoch;
  {
    std::lock_guard lock(updater.update_mu());
    epoch = updater.state().address_epoch;
  }
  const std::string url = updater.hooks().update_url();
  if (!url.starts_with("https://")) return std::unexpected(std::string("업데이트 주소가 없어 비활성입니다"));
  const std::string& current = updater.config().running_version;

  auto fail = [&](std::string text) -> std::expected<nlohmann::json, std::string> {
    updater.hooks().log("업데이트 확인할 수 없음: " + text);
    nlohmann::json result = {
        {"checked_ms", checked_ms_now()}, {"current", current}, {"reason", text}, {"unavailable", true}};
    std::lock_guard lock(updater.update_mu());
    if (updater.state().address_epoch == epoch) updater.state().last = std::move(result);
    return std::unexpected(std::move(text));
  };

  std::string body;
  auto fetched = run_curl(updater.config().curl_path,
                          {"--max-time", "20", "--max-filesize", std::to_string(manifest_cap_bytes), url},
                          platform::OutputTarget{&body, nullptr}, manifest_cap_bytes);
  if (!fetched) return fail(fetched.error());
  auto manifest = parse_update_manifest(body);
  if (!manifest) return fail(manifest.error());

  auto mine = parse_semver(current);
  auto theirs = parse_semver(manifest->version);
  bool available = mine && theirs && compare_semver(*theirs, *mine) > 0;
  nlohmann::json result = {{"available", available},
                           {"checked_ms", checked_ms_now()},
                           {"current", current},
                           {"notes", manifest->notes},
                           {"version", manifest->version}};
  // A packaged program is updated by apt: the result names the command.
  if (available && !updater.apt_package().empty()) {
    result["apt_command"] = apt_upgrade_command(updater.apt_package());
  }
  std::shared_ptr<const StagedInstaller> dropped;  // released after the lock
  {
    std::lock_guard lock(updater.update_mu());
    UpdateState& s = updater.state();
    if (s.address_epoch != epoch) return result;  // the address changed meanwhile: keep nothing
    s.last = result;
    if (available) s.pending = clone_update_manifest(*manifest);
    else s.pending.reset();
    dropped = std::move(s.staged);
    s.staged = nullptr;
  }
  updater.set_main_title(available ? "보르나파일 · 업데이트 있음 v" + manifest->version : "보르나파일");
  return result;
}

}  // namespace vorna::app
