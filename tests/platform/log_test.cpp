#include "platform/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(LogLine, DroppedWithoutStandardError) {
  StderrRedirect closed(-1);
  EXPECT_NO_THROW(log_line("아무도 읽지 않음"));
}

}  // namespace
}  // namespace vorna::platform
