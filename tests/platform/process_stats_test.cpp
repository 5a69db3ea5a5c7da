/*
 * Tests `parse_process_memory`, which turns five kB counters of /proc status text into bytes and
 * fails with EINVAL if any one of them is bad. It also checks `read_process_memory` on the live
 * process and under a missing root, the CPU-time, processor-count and pid readers, and
 * `status_counter_bytes` again through this header.
 */
#include "platform/process_stats.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace vorna::platform {
namespace {

// VmSize, VmPeak, VmRSS, VmHWM and RssAnon map to size, peak size, rss, peak rss and private
// bytes; Threads is not read.
constexpr const char* status_text =
    "Name:\tvorna-service\nVmPeak:\t  200 kB\nVmSize:\t  100 kB\nVmHWM:\t    40 kB\n"
    "VmRSS:\t    30 kB\nRssAnon:\t    12 kB\nThreads:\t4\n";

TEST(ProcessStatsTest, MemoryCountersFromTheStatusText) {
  const auto m = parse_process_memory(status_text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size_bytes, 100u * 1024);
  EXPECT_EQ(m->peak_size_bytes, 200u * 1024);
  EXPECT_EQ(m->rss_bytes, 30u * 1024);
  EXPECT_EQ(m->peak_rss_bytes, 40u * 1024);
  EXPECT_EQ(m->private_bytes, 12u * 1024);

  // A counter missing, in another unit, unreadable or too large fails the
  // whole reading rather than reporting a wrong figure.
  const struct {
    const char* from;
    const char* to;
  } broken[] = {
      {"VmRSS:\t    30 kB\n", ""},
      {"VmRSS:\t    30 kB", "VmRSS:\t    30 MB"},
      {"VmRSS:\t    30 kB", "VmRSS:\t    kB"},
      {"VmRSS:\t    30 kB", "VmRSS:\t    -30 kB"},
      {"VmRSS:\t    30 kB", "VmRSS:\t    18014398509481984 kB"},  // 2^54 kB: 2^64 bytes
      {"VmRSS:", "VmRSSx:"},
      {"RssAnon:\t    12 kB\n", ""},
  };
  for (const auto& row : broken) {
    SCOPED_TRACE(row.to);
    std::string text = status_text;
    // Each `from` text occurs once in `status_text`, so replacing at the first match changes only
    // the intended line.
    text.replace(text.find(row.from), std::string_view(row.from).size(), row.to);
    const auto bad = parse_process_memory(text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().err, EINVAL);
  }
}

TEST(ProcessStatsTest, ReadsThisProcess) {
  const auto m = read_process_memory();
  ASSERT_TRUE(m.has_value());
  EXPECT_GT(m->rss_bytes, 0u);
  // A peak is never below the current figure it tracks.
  EXPECT_GE(m->peak_rss_bytes, m->rss_bytes);
  EXPECT_GE(m->peak_size_bytes, m->size_bytes);
  EXPECT_GT(m->private_bytes, 0u);
  // Anonymous resident memory is part of total resident memory.
  EXPECT_LE(m->private_bytes, m->rss_bytes);

  // With another filesystem root the status file is missing, which gives ENOENT rather than the
  // parse error EINVAL.
  const auto missing = read_process_memory(FsRoot{"/nonexistent-root"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().err, ENOENT);

  const auto cpu = process_cpu_ms();
  ASSERT_TRUE(cpu.has_value());
  EXPECT_GE(*cpu, 0.0);
  EXPECT_GE(processor_count(), 1u);
  EXPECT_EQ(current_process_id(), static_cast<uint32_t>(::getpid()));
}

// Same rows as the private_memory test: both functions are also declared through process_stats.h.
TEST(ProcessStatsTest, ReadsOneCounterOfTheStatusText) {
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
