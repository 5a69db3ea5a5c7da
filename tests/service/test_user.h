// tests/service/test_user.h: a real second user for tests of the broker,
// made with useradd and removed with userdel (with its /tmp socket folder).
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorna::service::testing {

// Puts the test build of vorna-service at its protected install path, mode
// 0711 as the package installs it, in a
// root-owned folder outside the checkout (the checkout may lie below a folder
// that others can write, such as /tmp, which the path check refuses). The copy
// is made under a lock and only when the bytes differ, and renamed into place,
// so a worker running from it (another test's) is never disturbed. False with
// `why` set when that cannot be done.
inline bool install_protected_copy(const std::string& built, const std::string& target, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path to = target;
  fs::create_directories(to.parent_path(), ec);
  for (fs::path dir = to.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (dir.string().find("vornafile-tests") == std::string::npos) break;
    fs::permissions(dir, fs::perms(0755), ec);
  }
  const int lock = ::open((to.parent_path() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    why = "cannot lock " + to.parent_path().string();
    if (lock >= 0) ::close(lock);
    return false;
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (fs::exists(to, ec) && bytes(to) == bytes(built)) {
    // The broker refuses an image its worker's user can read.
    fs::permissions(to, fs::perms(0711), ec);
    if (ec) why = "cannot make " + target + " 0711: " + ec.message();
    return !ec;
  }
  const fs::path tmp = to.string() + ".new" + std::to_string(::getpid());
  fs::copy_file(built, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    why = "cannot copy the test build to " + tmp.string() + ": " + ec.message();
    return false;
  }
  fs::permissions(tmp, fs::perms(0711), ec);
  fs::rename(tmp, to, ec);
  if (ec) {
    why = "cannot place the test build at " + target + ": " + ec.message();
    return false;
  }
  return true;
}

// Runs an account tool (useradd, usermod, groupadd...) and retries while
// another process holds the user database's lock.
inline bool run_account_tool(const std::string& command) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status == 0) return true;
    // 1 and 10: the password or group file could not be updated (its lock
    // is held); anything else is an answer.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 10)) return false;
    ::usleep(200000);
  }
  return false;
}

class TestUser {
 public:
  // Null when not root or useradd fails; `why` then says which.
  static std::unique_ptr<TestUser> create(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root: the broker starts its worker as another user";
      return nullptr;
    }
    const std::string name = "vornat" + std::to_string(::getpid() % 100000) + std::to_string(counter()++);
    if (!run_account_tool("useradd -M -N -s /usr/sbin/nologin -d /nonexistent " + name)) {
      why = "useradd failed";
      return nullptr;
    }
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) {
      why = "new user not found";
      return nullptr;
    }
    return std::unique_ptr<TestUser>(new TestUser(name, static_cast<uint32_t>(pw->pw_uid), static_cast<uint32_t>(pw->pw_gid)));
  }

  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  ~TestUser() {
    if (name_.empty()) return;
    for (const auto& [pid, state] : processes()) ::kill(pid, SIGKILL);  // a test that failed half-way
    std::error_code ec;
    std::filesystem::remove_all("/tmp/vornafile-" + std::to_string(uid_), ec);
    (void)run_account_tool("userdel " + name_);
  }

  // The user's processes (by real uid) with their state letter ('T': stopped).
  [[nodiscard]] std::vector<std::pair<pid_t, char>> processes() const {
    std::vector<std::pair<pid_t, char>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "status");
      std::string line;
      char state = 0;
      long uid = -1;
      while (std::getline(in, line)) {
        if (line.rfind("State:", 0) == 0 && line.size() > 7) state = line[line.find_first_not_of(" \t", 6)];
        if (line.rfind("Uid:", 0) == 0) uid = std::strtol(line.c_str() + 4, nullptr, 10);
      }
      if (uid == static_cast<long>(uid_)) out.emplace_back(static_cast<pid_t>(std::stol(name)), state);
    }
    return out;
  }

  [[nodiscard]] uint32_t uid() const { return uid_; }
  [[nodiscard]] uint32_t gid() const { return gid_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  TestUser(std::string name, uint32_t uid, uint32_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string name_;
  uint32_t uid_, gid_;
};

}  // namespace vorna::service::testing
