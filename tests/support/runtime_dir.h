// tests/support/runtime_dir.h: a private XDG_RUNTIME_DIR for as long as the
// object lives, so that the sockets and locks placed there are the test's
// own. The variable's former value comes back at the end.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "tests/support/fixture_tree.h"

namespace vorna::testsupport {

class RuntimeDir {
 public:
  RuntimeDir() {
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) before_ = was;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  ~RuntimeDir() {
    if (before_) {
      ::setenv("XDG_RUNTIME_DIR", before_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  [[nodiscard]] const std::string& path() const noexcept { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> before_;
};

}  // namespace vorna::testsupport
