/*
 * Implements the identity checks. It turns a uid into a limited identity with the administrative
 * groups dropped, proves that a process's live credentials are such an identity and fingerprints
 * them, checks this program's own install path and the worker image's mode, and checks a worker's
 * broker. Each group check takes the administrative gids through admin_gids_now, so a group made
 * after the first look-up still counts. A failure returns one of the fixed texts below or the OS
 * error's text.
 */
#include "service/broker/identity.h"

#include <algorithm>
#include <cstdio>

namespace vorna::service {
namespace {

constexpr std::string_view mismatch = "token SID/session mismatch";
constexpr std::string_view not_limited = "token is not a verified limited user token";
constexpr std::string_view not_protected = "production service must run from its protected install path";
constexpr std::string_view broker_mismatch = "worker broker identity mismatch";

// The administrative gids as the group file has them now, so that a group
// made since the start (a package that brings docker) counts too; never
// fewer than the first look-up found, so a look-up that fails loses none.
std::vector<uint32_t> admin_gids_now() {
  // Appends the first look-up's gids, then sorts and removes duplicates, because is_admin_gid
  // searches binarily; e.g. now {27, 4} and first {4, 999} give {4, 27, 999}.
  std::vector<uint32_t> now =
      platform::group_ids(std::vector<std::string_view>(std::begin(admin_group_names), std::end(admin_group_names)));
  const auto& first = admin_gids();
  now.insert(now.end(), first.begin(), first.end());
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  return now;
}

bool is_admin_gid(const std::vector<uint32_t>& admin, uint32_t gid) {
  // Gid 0 counts as administrative even when no root group was found; `admin` must be sorted.
  return gid == 0 || std::binary_search(admin.begin(), admin.end(), gid);
}

}  // namespace

const std::vector<uint32_t>& admin_gids() {
  // Static local, so this look-up runs once, on the first call, and later calls reuse its result.
  static const std::vector<uint32_t> gids =
      platform::group_ids(std::vector<std::string_view>(std::begin(admin_group_names), std::end(admin_group_names)));
  return gids;
}

std::expected<LimitedIdentity, std::string> limited_identity(uint32_t uid) {
  // Root is refused as a mismatch before any user database read.
  if (uid == 0) return std::unexpected(std::string(mismatch));
  auto user = platform::user_groups(uid);
  if (!user) return std::unexpected(platform::os_error_text(user.error().err));
  const auto admin = admin_gids_now();
  // An administrative primary gid refuses the whole identity, while administrative supplementary
  // groups are only filtered out below.
  if (is_admin_gid(admin, user->gid)) return std::unexpected(std::string(not_limited));
  LimitedIdentity out{uid, user->gid, {}, user->home};
  for (uint32_t g : user->groups)
    if (!is_admin_gid(admin, g)) out.groups.push_back(g);
  return out;
}

std::expected<TokenFingerprint, std::string> check_limited_token(const platform::ProcessCredentials& creds,
                                                                 std::optional<uint32_t> login_uid,
                                                                 uint32_t expected_uid) {
  // Any login uid present is a mismatch, even one equal to the expected uid: only a process
  // without a login session passes.
  if (expected_uid == 0 || login_uid) return std::unexpected(std::string(mismatch));
  for (uint32_t u : creds.uid)
    if (u != expected_uid) return std::unexpected(std::string(mismatch));
  const auto admin = admin_gids_now();
  for (uint32_t g : creds.gid)
    if (is_admin_gid(admin, g)) return std::unexpected(std::string(not_limited));
  for (uint32_t g : creds.groups)
    if (is_admin_gid(admin, g)) return std::unexpected(std::string(not_limited));
  // ORing the five sets fails the check if any capability bit is set in any of them.
  if (creds.cap_inheritable | creds.cap_permitted | creds.cap_effective | creds.cap_bounding | creds.cap_ambient)
    return std::unexpected(std::string(not_limited));
  if (!creds.no_new_privs) return std::unexpected(std::string(not_limited));
  TokenFingerprint fp;
  // The loops above proved that every uid entry equals expected_uid, so the first entry stands for
  // all of them; `session` stays empty for a process.
  fp.uid = creds.uid[0];
  fp.gid = creds.gid[0];
  fp.groups = creds.groups;
  // Sorting lets two fingerprints compare equal whatever order the kernel listed the groups in.
  std::sort(fp.groups.begin(), fp.groups.end());
  fp.cap_inheritable = creds.cap_inheritable;
  fp.cap_permitted = creds.cap_permitted;
  fp.cap_effective = creds.cap_effective;
  fp.cap_bounding = creds.cap_bounding;
  fp.cap_ambient = creds.cap_ambient;
  fp.no_new_privs = creds.no_new_privs;
  fp.login_uid = login_uid;
  return fp;
}

std::expected<TokenFingerprint, std::string> check_process_token(uint32_t pid, uint32_t expected_uid) {
  auto creds = platform::read_process_credentials(pid);
  if (!creds) return std::unexpected(platform::os_error_text(creds.error().err));
  auto login = platform::read_login_uid(pid);
  if (!login) return std::unexpected(platform::os_error_text(login.error().err));
  // The system's side has no terminal either: a worker that kept one could
  // be reached through it.
  auto tty = platform::has_controlling_terminal(pid);
  if (!tty) return std::unexpected(platform::os_error_text(tty.error().err));
  if (*tty) return std::unexpected(std::string(mismatch));
  return check_limited_token(*creds, *login, expected_uid);
}

std::expected<std::string, std::string> protected_install_path(const std::string& configured) {
  auto want = platform::canonical_path(configured);
  if (!want) return std::unexpected(platform::os_error_text(want.error().err));
  auto running = platform::own_exe_path();
  if (!running) return std::unexpected(platform::os_error_text(running.error().err));
  // The running image must equal the canonical path, and `configured` must already be canonical;
  // e.g. a configured path holding ".." or a symlink canonicalizes to something else and is
  // refused.
  if (*running != *want || *want != configured) return std::unexpected(std::string(not_protected));
  if (!platform::path_is_root_protected(*want)) return std::unexpected(std::string(not_protected));
  return *want;
}

std::expected<void, std::string> check_worker_image(const std::string& path, uint32_t user_uid) {
  auto access = platform::file_access(path);
  if (!access) return std::unexpected(platform::os_error_text(access.error().err));
  // Passes only for an image not owned by the user and with no group or other read bit; e.g. 0711
  // & 044 = 0 passes, while 0755 & 044 = 044 fails.
  if (access->uid != user_uid && (access->mode & 044) == 0) return {};
  char mode[8];
  // Four octal digits, e.g. "0755", fill the message.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(access->mode));
  return std::unexpected("worker image is readable by its user (mode " + std::string(mode) + "): install it 0711");
}

std::expected<bool, std::string> image_path_matches(uint32_t pid, const std::string& canonical) {
  auto exe = platform::read_process_exe(pid);
  if (!exe) return std::unexpected(platform::os_error_text(exe.error().err));
  return *exe == canonical;
}

std::expected<platform::Fd, std::string> verify_broker_identity(uint32_t pid, uint64_t start_time) {
  auto pidfd = platform::open_pidfd(pid);
  if (!pidfd) return std::unexpected(std::string(broker_mismatch));
  // The start time is read after the pidfd exists: if the pid was reused
  // before, the start time differs; after, the pidfd still names ours.
  auto started = platform::read_process_start_time(pid);
  if (!started) return std::unexpected(platform::os_error_text(started.error().err));
  // A live pidfd alongside a matching start time shows that the process it names is still the one
  // that started then.
  if (*started != start_time || !platform::pidfd_alive(*pidfd)) return std::unexpected(std::string(broker_mismatch));
  auto creds = platform::read_process_credentials(pid);
  if (!creds) return std::unexpected(platform::os_error_text(creds.error().err));
  // Every uid entry must be root, not only the effective one.
  for (uint32_t u : creds->uid)
    if (u != 0) return std::unexpected(std::string(broker_mismatch));
  return std::move(*pidfd);
}

}  // namespace vorna::service
