/*
 * Tests how the pipe name is built from a fixed base and an optional suffix, which suffixes are
 * refused and with what message, and how the suffix is taken from an environment variable.
 */
#include "protocol/pipe_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace vorna::protocol {
namespace {

// The start of every refusal message; the refused suffix follows it unchanged.
constexpr std::string_view refusal = "파이프 접미사는 영문 · 숫자 · - · _ 1~32자: ";

TEST(PipeName, BuildsFromTheBaseAndAnOptionalSuffix) {
  EXPECT_EQ(pipe_base_name.size(), 25u);
  EXPECT_EQ(*pipe_name(std::nullopt), "\\\\.\\pipe\\vornafile-engine");
  EXPECT_EQ(*pipe_name("dev_1"), "\\\\.\\pipe\\vornafile-engine-dev_1");
  const std::string longest(32, 'a');
  // 25 base characters, a hyphen and 32 suffix characters give 58.
  EXPECT_EQ(pipe_name(longest)->size(), 58u);
  const std::string worker = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(*pipe_name(worker), std::string(pipe_base_name) + "-" + worker);

  // Each of these is refused: empty, 33 characters, a space, a dot, either slash, a multibyte
  // non-ASCII sequence and an embedded NUL.
  const std::string refused[] = {"", std::string(33, 'a'), "dev 1", "dev.1", "dev/1", "dev\\1", "\xED\x95\x9C",
                                 std::string("a\0b", 3)};
  for (const std::string& suffix : refused) {
    SCOPED_TRACE(suffix);
    auto name = pipe_name(suffix);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message, std::string(refusal) + suffix);
  }
}

// Sets VORNA_PIPE_SUFFIX for one test and restores it afterwards.
class PipeSuffixEnv : public ::testing::Test {
 protected:
  // Saves the variable's current value, if any, so TearDown can restore it or unset it.
  void SetUp() override {
    if (const char* v = ::getenv(pipe_suffix_env)) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(pipe_suffix_env, saved_->c_str(), 1);
    } else {
      ::unsetenv(pipe_suffix_env);
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(PipeSuffixEnv, TakesTheSuffixAsItStands) {
  ::unsetenv(pipe_suffix_env);
  EXPECT_EQ(*pipe_name_from_env(), pipe_base_name);
  ::setenv(pipe_suffix_env, "", 1);
  EXPECT_EQ(*pipe_name_from_env(), pipe_base_name);
  ::setenv(pipe_suffix_env, "\xFF\xFE", 1);  // not UTF-8: as if unset
  EXPECT_EQ(*pipe_name_from_env(), pipe_base_name);
  ::setenv(pipe_suffix_env, "dev", 1);
  EXPECT_EQ(*pipe_name_from_env(), std::string(pipe_base_name) + "-dev");
  ::setenv(pipe_suffix_env, " dev", 1);  // not trimmed
  EXPECT_EQ(pipe_name_from_env().error().message, std::string(refusal) + " dev");
}

}  // namespace
}  // namespace vorna::protocol
