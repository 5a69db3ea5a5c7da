#include <chrono>
#include <cstring>

#include "app/update_state.h"
#include "app/update_verify.h"

namespace vorna::app {
namespace {

constexpr auto exit_delay = std::chrono::milliseconds(300);  // lets the page see the answer before we go

}  // namespace

void Updater::install(InstallDone done) {
  if (!apt_package().empty()) {
    done(packaged_update_text(apt_package()));
    return;
  }
  std::shared_ptr<const StagedInstaller> staged;
  {
    std::lock_guard lock(update_mu_);
    staged = state_.staged;
  }
  if (!staged) {
    done(std::string("검증된 인스톨러가 없습니다"));
    return;
  }
  // Reading and hashing up to 500 MB must not hold up the window's thread.
  std::lock_guard lock(install_mu_);
  threads_.emplace_back([this, staged = std::move(staged), done = std::move(done)](std::stop_token stop) mutable {
    run_install(std::move(staged), std::move(done), stop);
  });
}

void Updater::run_install(std::shared_ptr<const StagedInstaller> staged, InstallDone done, std::stop_token stop) {
  // The sealed copy cannot change, so it is verified without the update
  // lock; the lock is taken afterwards only to see that the same record is
  // still staged (no check, download or address change replaced it) while
  // the installer is started.
  auto verified = verify_update_file(staged->manifest, *staged->file, public_key(), config_.running_version);
  if (!verified) {
    hooks_.log("설치 직전 재검증 실패: " + verified.error());
    done(verified.error());
    return;
  }
  {
    std::unique_lock lock(update_mu_);
    if (state_.staged != staged) {
      lock.unlock();
      done(std::string("검증된 인스톨러가 없습니다"));
      return;
    }
    auto started = staged->file->start_detached(staged->path, staged->manifest.args);
    if (!started) {
      lock.unlock();
      done("인스톨러를 실행할 수 없습니다: " + std::string(std::strerror(started.error().err)));
      return;
    }
    hooks_.log("인스톨러 실행 후 종료: " + staged->path);
  }
  done(std::nullopt);
  std::unique_lock lock(exit_mu_);
  if (exit_cv_.wait_for(lock, stop, exit_delay, [] { return false; })) return;
  if (stop.stop_requested()) return;
  end_event_loop(0);
}

}  // namespace vorna::app
