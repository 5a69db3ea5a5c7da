// tests/support/service_child.h: running the real vorna-service as a child
// process of a test or benchmark, as another user, on loop-mounted images
// in a mount namespace of the caller's own. Root only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace vorna::testsupport {

// Moves the calling process into a mount namespace of its own, with every
// mount private, so that its mounts are seen by it and its children only.
// Must run before the process starts a thread. Returns the reason it could
// not, or "".
[[nodiscard]] std::string enter_private_mount_namespace();

// Runs a program to its end with its output discarded; its exit status.
int run_quietly(std::vector<std::string> args);

// A child running `program` as `uid` (and the same gid, no supplementary
// groups; unchanged when it is the caller's own) with exactly `env`; its standard error is collected. Killed on
// destruction unless it has been waited for.
class ServiceChild {
 public:
  ServiceChild(const std::string& program, const std::vector<std::string>& args, uid_t uid,
               const std::vector<std::string>& env);
  // The same in a user namespace of the child's own, whose inotify watch
  // limit (user.max_inotify_watches) is `watch_limit`: every id is mapped
  // to itself, so the child is the same user to everyone else. Throws
  // std::runtime_error when the namespace cannot be set up. A limit of 0
  // is the constructor above.
  ServiceChild(const std::string& program, const std::vector<std::string>& args, uid_t uid,
               const std::vector<std::string>& env, uint64_t watch_limit);
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;
  ~ServiceChild();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] std::string log();
  // Whether `text` shows up in the log within `within`.
  bool wait_log(std::string_view text, std::chrono::milliseconds within);
  // Waits for the child to end by itself; its exit code (-1 for a signal).
  int wait_exit();
  // The same, with the whole wait status (WIFSIGNALED, WTERMSIG).
  int wait_status();
  [[nodiscard]] bool running();

 private:
  pid_t pid_ = -1;
  platform::Fd err_fd_;
  std::mutex mu_;
  std::string log_;  // guarded by mu_
  std::thread reader_;
};

// Connects to the socket at `path` with the credentials of `uid` (switched
// for one short-lived thread only), so that the server's peer check sees
// that user. Invalid on failure.
[[nodiscard]] platform::Fd connect_as(const std::string& path, uid_t uid);

// Ext4 images on loop devices of their own: each image keeps its device
// until destruction, so mounting it again shows the same device, as a disk
// plugged in again does. Everything is unmounted and detached at the end.
class LoopImages {
 public:
  explicit LoopImages(std::string dir) : dir_(std::move(dir)) {}
  LoopImages(const LoopImages&) = delete;
  LoopImages& operator=(const LoopImages&) = delete;
  ~LoopImages();

  // A sparse image of `bytes` made with mke2fs (root folder owned by
  // `root_owner`); extra mke2fs options may set the inode count.
  bool make(const std::string& name, uint64_t bytes, uid_t root_owner, std::vector<std::string> extra = {});
  // Mounts the image at mount_point(name), made when missing.
  bool mount(const std::string& name);
  // Unmounts without detaching: errno (EBUSY if anything holds it) or 0.
  int unmount(const std::string& name);

  [[nodiscard]] std::string image(const std::string& name) const { return dir_ + "/" + name + ".img"; }
  [[nodiscard]] std::string mount_point(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string loop_device(const std::string& name);

  std::string dir_;
  std::vector<std::string> mounted_;
  std::map<std::string, std::string> loops_;  // image name -> /dev/loopN
};

}  // namespace vorna::testsupport
