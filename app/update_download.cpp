/*
 * Turns the pending manifest into a staged, verified installer. download_and_stage_update copies
 * the pending manifest under the update lock and then works without it. installer_name and
 * updates_folder give the target path, and run_curl writes into a ".part" file that is then
 * renamed into place. That file is copied into a sealed memory file, and only the copy is
 * verified. The lock is taken again only to stage the record, and only if pending still equals the
 * copy taken at the start.
 */
#include "app/update_download.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/update_check.h"
#include "app/update_verify.h"
#include "platform/captured_run.h"

namespace vorna::app {
namespace fs = std::filesystem;

std::string installer_name(std::string_view url) {
  size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.size() < 4 || !name.ends_with(".run") || name.find_first_of(":?\\") != std::string_view::npos) return {};
  return std::string(name);
}

std::string updates_folder() {
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.cache";
  } else {
    return {};
  }
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (base == "/") base.clear();
  return base + "/VornaFile/updates";
}

std::expected<nlohmann::json, std::string> download_and_stage_update(Updater& updater) {
  std::optional<UpdateManifest> started_from;
  {
    std::lock_guard lock(updater.update_mu());
    // A copy is taken so the download runs without the lock and can later be compared with
    // whatever is pending by then.
    if (updater.state().pending) started_from = clone_update_manifest(*updater.state().pending);
  }
  if (!started_from) return std::unexpected(std::string("먼저 업데이트를 확인하세요"));
  const UpdateManifest& manifest = *started_from;

  auto fail = [&](std::string text) -> std::expected<nlohmann::json, std::string> {
    updater.hooks().log("업데이트 내려받기 · 검증 실패: " + text);
    return std::unexpected(std::move(text));
  };

  const std::string name = installer_name(manifest.url);
  if (name.empty()) return fail("url의 파일 이름이 .run이 아닙니다");
  const std::string folder = updates_folder();
  if (folder.empty()) return fail("XDG_CACHE_HOME을 알 수 없습니다");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const std::string path = folder + "/" + name;
  const std::string part = path + ".part";
  // A leftover .part from an earlier failed download is removed first; an error here is ignored.
  fs::remove(part, ec);

  auto fetched = run_curl(updater.config().curl_path,
                          {"--max-time", "600", "--max-filesize", std::to_string(installer_cap_bytes), manifest.url},
                          platform::OutputTarget{nullptr, &part}, installer_cap_bytes);
  if (!fetched) return fail(fetched.error());  // a partial ".part" file stays behind

  fs::remove(path, ec);
  fs::rename(part, path, ec);
  if (ec) return fail(ec.message());

  // From here on only the sealed copy counts: it is what is verified now,
  // verified again at install and started.
  auto sealed = platform::SealedFile::copy_of(path, name);
  if (!sealed) {
    fs::remove(path, ec);
    return fail("설치 파일을 잠글 수 없습니다: " + std::string(std::strerror(sealed.error().err)));
  }
  auto staged = std::make_shared<StagedInstaller>(
      StagedInstaller{path, manifest, std::make_shared<const platform::SealedFile>(std::move(*sealed))});
  auto verified = verify_update_file(manifest, *staged->file, updater.public_key(), updater.config().running_version);
  if (!verified) {
    fs::remove(path, ec);
    return fail(verified.error());
  }

  // Declared before the locked block so the previous record, possibly the last owner of its sealed
  // file, is destroyed after the lock is released.
  std::shared_ptr<const StagedInstaller> replaced;  // released after the lock
  bool kept = false;
  {
    std::lock_guard lock(updater.update_mu());
    UpdateState& s = updater.state();
    // Stage only for the manifest that is still pending: after an address
    // change or a newer check this download is of no use and is dropped.
    if (s.pending && *s.pending == manifest) {
      replaced = std::move(s.staged);
      s.staged = std::move(staged);
      kept = true;
    }
  }
  if (!kept) return fail("먼저 업데이트를 확인하세요");
  updater.hooks().log("업데이트 검증 · 잠금 완료: v" + manifest.version + " · " + path);
  return nlohmann::json{{"path", path}, {"ready", true}, {"version", manifest.version}};
}

}  // namespace vorna::app
