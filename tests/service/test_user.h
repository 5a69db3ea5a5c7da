// tests/service/test_user.h: a real second user for tests of the broker,
// made with useradd and removed with userdel (with its /tmp socket folder).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace vorna::service::testing {

class TestUser {
 public:
  // Null when not root or useradd fails; `why` then says which.
  static std::unique_ptr<TestUser> create(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root: the broker starts its worker as another user";
      return nullptr;
    }
    const std::string name = "vornat" + std::to_string(::getpid() % 100000) + std::to_string(counter()++);
    const std::string cmd = "useradd -M -N -s /usr/sbin/nologin -d /nonexistent " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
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
    std::error_code ec;
    std::filesystem::remove_all("/tmp/vornafile-" + std::to_string(uid_), ec);
    (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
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
