/*
 * Reads per-process facts from the live /proc and the user and group databases. Text files are
 * read whole by read_text and handed to pure parsers: status_value and parse_numbers for status
 * lines, stat_fields for the stat line, so each read_* function is a read followed by the matching
 * parse. The pidfd functions wait for a process's end through poll, while path_is_root_protected
 * and process_dumpable judge ownership by lstat or stat.
 */
#include "platform/proc_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vorna::platform {
namespace {

// Reads a whole /proc file; /proc lies about sizes, so read to EOF.
std::expected<std::string, SysError> read_text(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError{errno, "open"});
  return read_to_end(fd);
}

// Pid 42 with leaf "stat" gives "/proc/42/stat".
std::string proc_path(uint32_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The value part of "Key:\tvalue" in a status text; empty when absent.
std::optional<std::string_view> status_value(std::string_view text, std::string_view key) {
  // The first matching line wins, with leading blanks removed; the key must be followed directly
  // by ':', so "Cap" does not match a "CapEff:" line.
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      return line;
    }
    at = eol + 1;
  }
  return std::nullopt;
}

// Reads blank-separated numbers in `base` into `out`, replacing its contents; an empty or
// all-blank text gives true with no numbers, and any token that is not a number or overflows 64
// bits gives false. Base 16 reads capability masks, which carry no 0x prefix.
bool parse_numbers(std::string_view text, std::vector<uint64_t>& out, int base) {
  out.clear();
  while (true) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty()) return true;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc{}) return false;
    out.push_back(v);
    text.remove_prefix(static_cast<size_t>(end - text.data()));
  }
}

// The fields after the last ')' of a stat text; field 3 is index 0.
std::optional<std::vector<std::string_view>> stat_fields(std::string_view text) {
  // The last ')' is taken because the name may hold ')': for "7 (a) b) S 1 7" the fields are "S",
  // "1" and "7".
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    const size_t end = rest.find_first_of(" \n");
    // Trailing blanks or newlines produce no empty field.
    if (rest.empty()) break;
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

}  // namespace

std::expected<ProcessCredentials, SysError> parse_proc_status(std::string_view text) {
  ProcessCredentials c;
  std::vector<uint64_t> nums;
  // Uid and Gid must carry exactly four ids each: real, effective, saved and file system.
  auto ids = [&](std::string_view key, uint32_t (&into)[4]) {
    auto v = status_value(text, key);
    if (!v || !parse_numbers(*v, nums, 10) || nums.size() != 4) return false;
    for (int i = 0; i < 4; ++i) into[i] = static_cast<uint32_t>(nums[static_cast<size_t>(i)]);
    return true;
  };
  // A missing line that is not required passes and leaves the field at 0, which only CapAmb is
  // allowed; the others must hold exactly one hex mask.
  auto cap = [&](std::string_view key, uint64_t& into, bool required) {
    auto v = status_value(text, key);
    if (!v) return !required;
    if (!parse_numbers(*v, nums, 16) || nums.size() != 1) return false;
    into = nums[0];
    return true;
  };
  if (!ids("Uid", c.uid) || !ids("Gid", c.gid)) return std::unexpected(SysError{EINVAL, "parse status"});
  auto groups = status_value(text, "Groups");
  // An empty Groups line is valid and leaves groups empty.
  if (!groups || !parse_numbers(*groups, nums, 10)) return std::unexpected(SysError{EINVAL, "parse status"});
  for (uint64_t g : nums) c.groups.push_back(static_cast<uint32_t>(g));
  if (!cap("CapInh", c.cap_inheritable, true) || !cap("CapPrm", c.cap_permitted, true) ||
      !cap("CapEff", c.cap_effective, true) || !cap("CapBnd", c.cap_bounding, true) ||
      !cap("CapAmb", c.cap_ambient, false))
    return std::unexpected(SysError{EINVAL, "parse status"});
  auto nnp = status_value(text, "NoNewPrivs");
  // NoNewPrivs must read exactly "0" or "1".
  if (!nnp || (*nnp != "0" && *nnp != "1")) return std::unexpected(SysError{EINVAL, "parse status"});
  c.no_new_privs = *nnp == "1";
  return c;
}

std::expected<uint64_t, SysError> parse_proc_start_time(std::string_view text) {
  auto fields = stat_fields(text);
  // Field 22 is the 20th after the name (fields 3, 4, …).
  if (!fields || fields->size() < 20) return std::unexpected(SysError{EINVAL, "parse stat"});
  // Index 19 is field 22, since index 0 is field 3; the whole field must be digits, so any
  // trailing character is EINVAL.
  const std::string_view f = (*fields)[19];
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc{} || end != f.data() + f.size()) return std::unexpected(SysError{EINVAL, "parse stat"});
  return v;
}

std::expected<ProcessCredentials, SysError> read_process_credentials(uint32_t pid) {
  auto text = read_text(proc_path(pid, "status"));
  if (!text) return std::unexpected(text.error());
  return parse_proc_status(*text);
}

std::expected<uint64_t, SysError> read_process_start_time(uint32_t pid) {
  auto text = read_text(proc_path(pid, "stat"));
  if (!text) return std::unexpected(text.error());
  return parse_proc_start_time(*text);
}

std::expected<bool, SysError> has_controlling_terminal(uint32_t pid) {
  auto text = read_text(proc_path(pid, "stat"));
  if (!text) return std::unexpected(text.error());
  auto fields = stat_fields(*text);
  // Index 4 is field 7, tty_nr; "0" means no controlling terminal.
  if (!fields || fields->size() < 5) return std::unexpected(SysError{EINVAL, "parse stat"});
  return (*fields)[4] != "0";  // field 7, tty_nr
}

std::expected<std::optional<uint32_t>, SysError> read_login_uid(uint32_t pid) {
  auto text = read_text(proc_path(pid, "loginuid"));
  if (!text) {
    if (text.error().err == ENOENT) return std::optional<uint32_t>{};  // no audit support: no login session
    return std::unexpected(text.error());
  }
  uint32_t v = 0;
  // Only the leading digits are read; what follows them, such as a missing newline or an extra
  // one, is not examined.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc{}) return std::unexpected(SysError{EINVAL, "parse loginuid"});
  (void)end;
  // 4294967295 is the unset marker and maps to none, like a missing file.
  if (v == UINT32_MAX) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{v};
}

std::expected<std::string, SysError> read_process_exe(uint32_t pid) {
  char buf[PATH_MAX + 1];
  // readlink adds no NUL, so the string is built from the returned length, at most PATH_MAX bytes.
  const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buf, PATH_MAX);
  if (n < 0) return std::unexpected(SysError{errno, "readlink"});
  return std::string(buf, static_cast<size_t>(n));
}

std::expected<Fd, SysError> open_pidfd(uint32_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::unexpected(SysError{errno, "pidfd_open"});
  return Fd(static_cast<int>(fd));  // pidfds are always close-on-exec
}

bool pidfd_wait_ended(const Fd& pidfd, int timeout_ms) noexcept {
  // A pidfd turns readable when its process ends, so POLLIN is the wait; an EINTR restarts the
  // poll with the full timeout again.
  pollfd p{pidfd.get(), POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;  // readable (ended), or a failed poll, which counts as ended
  }
}

// An invalid pidfd counts as not alive; otherwise a 0 ms poll decides.
bool pidfd_alive(const Fd& pidfd) noexcept { return pidfd.valid() && !pidfd_wait_ended(pidfd, 0); }

std::expected<FileAccess, SysError> file_access(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError{errno, "stat"});
  // stat follows links, so this describes the target; only the 07777 bits of the mode are kept.
  return FileAccess{st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)};
}

std::expected<bool, SysError> process_dumpable(uint32_t pid) {
  // The owner is worked out anew on every lookup; the folder itself
  // always shows the process's user, so it is the memory file that tells.
  struct stat st {};
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  if (::stat(mem.c_str(), &st) != 0) return std::unexpected(SysError{errno, "stat"});
  auto creds = read_process_credentials(pid);
  if (!creds) return std::unexpected(creds.error());
  // A process of root's is root's either way; only another user's tells.
  return st.st_uid != 0 && st.st_uid == creds->uid[1];
}

std::expected<void, SysError> path_is_root_protected(const std::string& path) {
  // Only absolute paths are checked; "" or "usr/bin" is EINVAL.
  if (path.empty() || path.front() != '/') return std::unexpected(SysError{EINVAL, "protected path"});
  std::string prefix;
  size_t at = 0;
  while (true) {
    const std::string component = prefix.empty() ? std::string("/") : prefix;
    struct stat st {};
    // lstat sees a link at any step as a link rather than following it.
    if (::lstat(component.c_str(), &st) != 0) return std::unexpected(SysError{errno, "lstat"});
    if (S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return std::unexpected(SysError{EPERM, "protected path"});
    if (at >= path.size()) break;
    size_t next = path.find('/', at + 1);
    if (next == std::string::npos) next = path.size();
    // For "/usr/bin" the checks run on "/", "/usr" and "/usr/bin" in that order, each prefix
    // ending before the next '/'.
    prefix = path.substr(0, next);
    at = next;
    // A trailing '/' would make the last prefix the whole path again: "/usr/" stops after "/usr",
    // and "/" after the root itself.
    if (prefix.size() == path.size() && path.back() == '/') break;
  }
  return {};
}

std::expected<std::string, SysError> own_exe_path() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(SysError{errno, "readlink"});
  return std::string(buf, static_cast<size_t>(n));
}

std::expected<std::string, SysError> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which is freed once copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::unexpected(SysError{errno, "realpath"});
  std::string out(real);
  ::free(real);
  return out;
}

std::vector<uint32_t> group_ids(const std::vector<std::string_view>& names) {
  std::vector<uint32_t> out;
  // Names not found, or whose lookup fails, add nothing; the gids come out sorted, and a repeated
  // name gives a repeated gid.
  std::vector<char> buf(16384);
  for (std::string_view name : names) {
    group gr{};
    group* found = nullptr;
    const std::string n(name);
    if (::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found)
      out.push_back(static_cast<uint32_t>(found->gr_gid));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<UserGroups, SysError> user_groups(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // errno is cleared so that, when no entry is found, a descriptor shortage raised during the
  // lookup can be told apart from an unknown user.
  errno = 0;
  const int r = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  if (r != 0) return std::unexpected(SysError{r, "getpwuid_r"});
  // Without a descriptor for the database the look-up finds nothing: that
  // is a shortage, not a missing user.
  if (!found && (errno == EMFILE || errno == ENFILE)) return std::unexpected(SysError{errno, "getpwuid_r"});
  if (!found) return std::unexpected(SysError{EINVAL, "getpwuid_r"});
  UserGroups out;
  out.gid = static_cast<uint32_t>(pw.pw_gid);
  out.name = pw.pw_name;
  out.home = pw.pw_dir;
  // getgrouplist returns -1 and sets count to the needed size when 64 is too few; the vector grows
  // to that size and the call repeats.
  int count = 64;
  std::vector<gid_t> gids(static_cast<size_t>(count));
  errno = 0;
  while (::getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &count) < 0) gids.resize(static_cast<size_t>(count));
  // The same for the group database, which would leave the user in fewer groups.
  if (errno == EMFILE || errno == ENFILE) return std::unexpected(SysError{errno, "getgrouplist"});
  // The list holds the primary gid passed in; sorting and removing duplicates leaves it there
  // once.
  gids.resize(static_cast<size_t>(count));
  for (gid_t g : gids) out.groups.push_back(static_cast<uint32_t>(g));
  std::sort(out.groups.begin(), out.groups.end());
  out.groups.erase(std::unique(out.groups.begin(), out.groups.end()), out.groups.end());
  return out;
}

}  // namespace vorna::platform
