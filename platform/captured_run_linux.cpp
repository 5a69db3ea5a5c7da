/*
 * Runs a program with standard output and standard error on two pipes, draining both in one poll
 * loop until each reaches end of file. Standard error is kept up to stderr_keep_bytes and anything
 * beyond is read and dropped. Standard output goes to the file, to memory, or nowhere, and is
 * counted against the cap either way. Passing the cap or a failed read or write kills the child,
 * and every started child is waited for before returning.
 */
#include "platform/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/process.h"

namespace vorna::platform {
namespace {

constexpr size_t read_chunk_bytes = 64 * 1024;

}  // namespace

std::expected<CapturedRun, RunFailure> run_captured(const std::string& path, std::span<const std::string> args,
                                                    OutputTarget out, uint64_t out_cap_bytes) {
  Fd out_file;
  if (out.file != nullptr) {
    // The file is opened before the child starts, so a file that cannot be opened fails at the
    // output stage and no program runs.
    out_file.reset(::open(out.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out_file) return std::unexpected(RunFailure{RunStage::output, {errno, "open"}});
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(RunFailure{RunStage::start, {errno, "pipe2"}});
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(RunFailure{RunStage::start, {errno, "pipe2"}});
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  ProcessOptions options;
  options.program = path;
  options.args.assign(args.begin(), args.end());
  options.stdin_fd = stream_null;
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  options.close_other_fds = true;
  auto started = start_process(options);
  if (!started) return std::unexpected(RunFailure{RunStage::start, started.error().sys});
  Process& child = *started;
  // The parent's write ends must close here: while they stay open, the read ends never see end of
  // file and the loop would not finish.
  out_write.reset();
  err_write.reset();

  CapturedRun run;
  uint64_t out_bytes = 0;
  std::optional<RunFailure> failure;
  std::vector<char> buf(read_chunk_bytes);
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = RunFailure{RunStage::wait, {errno, "poll"}};
      break;
    }
    for (int i = 0; i < 2 && !failure; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failure = RunFailure{RunStage::wait, {errno, "read"}};
        break;
      }
      if (n == 0) {
        // End of file: a negative fd makes poll ignore this entry, and the loop stops once both
        // entries are -1.
        fds[i].fd = -1;
        continue;
      }
      size_t got = static_cast<size_t>(n);
      if (i == 1) {
        // Once err is full, room is 0; later chunks are still read so the program never blocks on
        // a full pipe, but they are dropped.
        size_t room = stderr_keep_bytes - std::min(stderr_keep_bytes, run.err.size());
        run.err.append(buf.data(), std::min(room, got));
        continue;
      }
      // Written as a subtraction so nothing overflows. With a cap of 100 and 90 bytes taken, a
      // chunk of 11 exceeds the 10 left, and that chunk is not stored.
      if (got > out_cap_bytes - out_bytes) {
        run.over_cap = true;
        break;
      }
      out_bytes += got;
      if (out_file) {
        if (auto wrote = write_all(out_file.get(), std::string_view(buf.data(), got)); !wrote) {
          failure = RunFailure{RunStage::output, wrote.error()};
        }
      } else if (out.memory != nullptr) {
        out.memory->append(buf.data(), got);
      }
    }
    if (run.over_cap || failure) {
      child.signal(SIGKILL);
      break;
    }
  }
  auto end = child.wait();
  // A failure from the loop is reported ahead of whatever the wait returned.
  if (failure) return std::unexpected(*failure);
  if (!end) return std::unexpected(RunFailure{RunStage::wait, end.error()});
  run.exit_code = end->exit_code();
  return run;
}

}  // namespace vorna::platform
