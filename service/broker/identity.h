// service/broker/identity.h: the checks with which the broker and the worker prove
// each other and themselves. Every peer check of the service program sits
// here, next to what it defends against.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/proc_identity.h"

namespace vorna::service {

// Groups that give their members a way to root, to every user's files or
// to the machine's devices and logs: a worker never carries them, as a
// filtered token keeps an administrator's groups for deny only. staff may
// write /usr/local, systemd-journal reads every user's journal, lpadmin
// runs the printing system's filters as lp, kvm and input reach raw
// devices (every key typed on the console).
inline constexpr std::string_view admin_group_names[] = {
    "root", "sudo",  "wheel",           "adm",     "disk", "docker", "lxd", "libvirt",
    "shadow", "staff", "systemd-journal", "lpadmin", "kvm",  "input"};

// What the broker remembers of a verified limited identity, to notice a
// change later: a worker whose credentials changed, an owner who logged in
// anew.
struct TokenFingerprint {
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> groups;  // sorted
  uint64_t cap_inheritable = 0, cap_permitted = 0, cap_effective = 0, cap_bounding = 0, cap_ambient = 0;
  bool no_new_privs = false;
  std::optional<uint32_t> login_uid;  // none: no login session (the system's side)
  std::string session;                // the owner's logind session id; empty for a process
  bool operator==(const TokenFingerprint&) const = default;
};

// The administrative gids of this system as first looked up. The checks
// below look them up afresh as well (a group made since counts too).
[[nodiscard]] const std::vector<uint32_t>& admin_gids();

// The groups a worker of `uid` runs with: the user's groups without the
// administrative ones and without gid 0. The primary gid is refused the
// same way: "token is not a verified limited user token".
struct LimitedIdentity {
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> groups;  // sorted
  std::string home;
};
[[nodiscard]] std::expected<LimitedIdentity, std::string> limited_identity(uint32_t uid);

// Proves that `creds` (of a process whose login uid is `login_uid`) are a
// limited identity of user `expected_uid` without a login session: every
// uid is the expected one and not root; no gid is 0 and no group
// administrative; no capability in any set; no_new_privs set.
//   wrong user, root expected, or a login session -> "token SID/session mismatch"
//   anything else                                 -> "token is not a verified limited user token"
[[nodiscard]] std::expected<TokenFingerprint, std::string> check_limited_token(
    const platform::ProcessCredentials& creds, std::optional<uint32_t> login_uid, uint32_t expected_uid);

// Reads the process's live credentials and checks them; a process with a
// controlling terminal fails as one with a login session does.
[[nodiscard]] std::expected<TokenFingerprint, std::string> check_process_token(uint32_t pid, uint32_t expected_uid);

// Proves that the running program is `configured` (the build's protected
// install path) and that every component of that path is root's and
// writable by no one else; returns its canonical path. Fails with
// "production service must run from its protected install path".
[[nodiscard]] std::expected<std::string, std::string> protected_install_path(const std::string& configured);

// The worker's image must be one its user cannot read: a process that
// execs a readable image is dumpable until it protects itself, and in that
// time its user could take its channel to the broker or write its memory.
// "worker image is readable by its user (mode 0755): install it 0711" for
// an image of that user's or with any read bit for group or others.
[[nodiscard]] std::expected<void, std::string> check_worker_image(const std::string& path, uint32_t user_uid);

// Whether the process's image is `canonical`.
[[nodiscard]] std::expected<bool, std::string> image_path_matches(uint32_t pid, const std::string& canonical);

// The worker's proof of its broker: the process `pid` still runs, started at
// `start_time` and runs as root in every uid. (Its image is root's to
// read, not the worker's: the worker relies on the broker having checked
// the worker's own image, which is the same protected file.) Returns a
// pidfd to watch it by. "worker broker identity mismatch" for every mismatch.
[[nodiscard]] std::expected<platform::Fd, std::string> verify_broker_identity(uint32_t pid, uint64_t start_time);

}  // namespace vorna::service
