/*
 * Tests `status_counter_bytes`, which finds one counter by its exact key in /proc status-style
 * text and returns its kB value in bytes. Also checks that `private_memory_bytes` reads a positive
 * figure for this process. A missing key, a wrong unit, an empty number or an overflow is refused
 * with EINVAL.
 */
#include "platform/private_memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace vorna::platform {
namespace {

TEST(PrivateMemory, ReadsOneCounterOfTheStatusText) {
  struct Row {
    const char* status;
    std::optional<uint64_t> bytes;  // none: EINVAL
  };
  const Row rows[] = {
      {"Name:\tx\nVmRSS:\t  900 kB\nRssAnon:\t    1234 kB\nRssFile: 7 kB\n", 1234 * 1024},
      {"RssAnon:\t0 kB", 0},
      {"RssAnonymous:\t5 kB\n", std::nullopt},  // another key that begins alike
      {"VmRSS:\t900 kB\n", std::nullopt},       // missing
      {"RssAnon:\t12 MB\n", std::nullopt},
      {"RssAnon:\t kB\n", std::nullopt},
      {"RssAnon:\t99999999999999999999 kB\n", std::nullopt},  // past u64 in bytes
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    const auto got = status_counter_bytes(r.status, "RssAnon");
    if (r.bytes) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *r.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().err, EINVAL);
    }
  }
  const auto own = private_memory_bytes();
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(*own, 0u);
}

}  // namespace
}  // namespace vorna::platform
