#include "platform/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vorna::platform {
namespace {

// Points fd 2 at `fd` for the life of the object, then puts it back.
class StderrRedirect {
 public:
  explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) {
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    else ::close(STDERR_FILENO);
  }
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogLine, WritesWholeStampedLines) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  uint64_t before = unix_now_ms();
  {
    StderrRedirect to_pipe(p[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 40; ++i) log_line("드라이브 " + std::string(200, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(p[1]);
  std::string text = drain(p[0]);
  ::close(p[0]);

  int lines = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    ASSERT_THAT(line, ::testing::MatchesRegex("\\[vorna-service [0-9]+\\] .*"));
    uint64_t ms = std::stoull(line.substr(15));
    EXPECT_GE(ms, before);
    std::string body = line.substr(line.find("] ") + 2);
    ASSERT_EQ(body.size(), std::string("드라이브 ").size() + 200);
    EXPECT_EQ(body.find_first_not_of(body.back(), std::string("드라이브 ").size()), std::string::npos)
        << "lines interleaved";
  }
  EXPECT_EQ(lines, 160);
}

// A line that cannot be written is dropped and counted, whatever the
// reason, and the next line that can be written is written whole.
TEST(LogLine, DropsAndCountsLinesThatCannotBeWritten) {
  // A pipe whose reader is gone raises SIGPIPE unless it is ignored, as the
  // service does; the test does the same while it runs.
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);

  std::vector<int> readers;  // read ends kept open until the end
  struct Case {
    const char* name;
    std::function<int()> open_target;  // the fd that becomes standard error; -1: none
  };
  const Case cases[] = {
      {"standard error closed (EBADF)", [] { return -1; }},
      {"a full disk (ENOSPC)", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"a full non-blocking pipe (EAGAIN)",
       [&readers] {
         int p[2];
         if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
         const std::string block(4096, 'x');
         while (::write(p[1], block.data(), block.size()) > 0) {
         }
         readers.push_back(p[0]);
         return p[1];
       }},
      {"a reader that is gone (EPIPE)",
       [] {
         int p[2];
         if (::pipe2(p, O_CLOEXEC) != 0) return -1;
         ::close(p[0]);
         return p[1];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int target = c.open_target();
    const uint64_t before = log_lines_dropped();
    {
      StderrRedirect redirect(target);
      log_line("쓸 수 없는 줄");
      log_line(std::string(100000, 'z'));
    }
    if (target >= 0) ::close(target);
    EXPECT_EQ(log_lines_dropped(), before + 2);
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &saved, nullptr), 0);
  for (int fd : readers) ::close(fd);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const uint64_t before = log_lines_dropped();
  {
    StderrRedirect to_pipe(p[1]);
    log_line("다시 씀");
  }
  ::close(p[1]);
  EXPECT_THAT(drain(p[0]), ::testing::MatchesRegex("\\[vorna-service [0-9]+\\] 다시 씀\n"));
  ::close(p[0]);
  EXPECT_EQ(log_lines_dropped(), before);
}

// A burst is let through whole; after it, lines come at the budget's rate
// and every refused one is counted once.
TEST(LineBudgetTest, LetsABurstThroughThenTheRateAndCountsTheRest) {
  using namespace std::chrono_literals;
  const LineBudget::Clock::time_point t0{};
  LineBudget budget(5, 2);
  const struct {
    std::chrono::milliseconds at;
    uint32_t lines;
    uint32_t taken;
  } steps[] = {
      {0ms, 8, 5},      // the burst, three refused
      {200ms, 3, 0},    // 0.4 of a line earned
      {700ms, 3, 1},    // one whole line by now, not two
      {10000ms, 9, 5},  // a long pause earns the burst again, not more
      {9000ms, 2, 0},   // a clock that goes back earns nothing
  };
  uint64_t refused = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    uint32_t taken = 0;
    for (uint32_t i = 0; i < step.lines; ++i) taken += budget.take(t0 + step.at);
    EXPECT_EQ(taken, step.taken);
    refused += step.lines - taken;
  }
  EXPECT_EQ(budget.take_refused(), refused);
  EXPECT_EQ(budget.take_refused(), 0u);
}

// How long a reader that spent the budget sleeps before the next line may
// go, and lines it counts without asking for each.
TEST(LineBudgetTest, SaysWhenTheNextLineMayGoAndCountsLinesInBulk) {
  using namespace std::chrono_literals;
  const LineBudget::Clock::time_point t0{};
  LineBudget budget(2, 10);
  EXPECT_EQ(budget.wait_for_line(t0), LineBudget::Clock::duration::zero());
  EXPECT_TRUE(budget.take(t0));
  EXPECT_TRUE(budget.take(t0));
  const struct {
    std::chrono::milliseconds at, wait;
  } rows[] = {{0ms, 100ms}, {60ms, 40ms}, {100ms, 0ms}, {5000ms, 0ms}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at.count());
    const auto wait = budget.wait_for_line(t0 + row.at);
    EXPECT_GE(wait, LineBudget::Clock::duration(row.wait));
    EXPECT_LE(wait, LineBudget::Clock::duration(row.wait) + 1us);
  }
  budget.refuse(5000);
  EXPECT_FALSE(budget.take(t0 + 50ms));
  EXPECT_EQ(budget.refused(), 5001u);
  EXPECT_EQ(budget.take_refused(), 5001u);
}

}  // namespace
}  // namespace vorna::platform
