// Opening and revealing through GIO, without a display: what a failure says
// and which bytes a path travels as.
#include "app/desktop_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::app {
namespace {

// A home whose data folders register no application at all.
class DesktopOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorna-open-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/data");
    for (const char* name : variables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::setenv(name, std::string_view(name).starts_with("DBUS") ? "disabled:" : (dir_ + "/data").c_str(), 1);
    }
  }
  // The other tests of this program start the desktop program with this
  // environment.
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) ::setenv(variables[i], saved_[i]->c_str(), 1);
      else ::unsetenv(variables[i]);
    }
    std::filesystem::remove_all(dir_);
  }
  static constexpr const char* variables[] = {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                                              "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::optional<std::string>> saved_;
  std::string dir_;
};

TEST_F(DesktopOpenTest, FailuresCarryGioMessage) {
  // A lone 0xFF byte and CP949 한글: the path reaches GIO as its own bytes.
  for (const std::string name : {"report.txt", "a\xFF.txt", "\xC7\xD1\xB1\xDB.txt"}) {
    const std::string path = dir_ + "/" + name;
    SCOPED_TRACE(path);
    ASSERT_TRUE(std::ofstream(path).good());
    for (const bool reveal : {false, true}) {
      const auto outcome = reveal ? reveal_in_file_manager(path) : open_with_default(path);
      ASSERT_FALSE(outcome);
      // GIO's text follows the noun, never a bare code.
      EXPECT_TRUE(outcome.error().starts_with("열기 실패: ")) << outcome.error();
      EXPECT_GT(outcome.error().size(), std::string("열기 실패: ").size() + 8) << outcome.error();
      EXPECT_EQ(outcome.error().find("코드"), std::string::npos) << outcome.error();
    }
  }
  EXPECT_EQ(file_uri(dir_ + "/a\xFF.txt"), "file://" + dir_ + "/a%FF.txt");
  const auto relative = open_with_default("relative/name");
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().starts_with("열기 실패: ")) << relative.error();
}

}  // namespace
}  // namespace vorna::app
