// service/broker/policy.h: the broker's durable facts in one root-only file: the
// last epoch handed to a worker, the service program the file was made for,
// and the owner (a uid in decimal).
//
//   /var/lib/vornafile/              0700 root
//   /var/lib/vornafile/index-boundary.json  0600 root
//   {"LastEpoch":3,"OwnerSid":"1000","ServiceExePath":"/usr/lib/vornafile/vorna-service"}
//
// Every write replaces the whole file: a temporary file beside it, fsync,
// rename, fsync of the folder. A crash leaves the old file or the new one,
// never half of either, and never a half-created first file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace vorna::service {

inline constexpr std::string_view default_policy_path = "/var/lib/vornafile/index-boundary.json";

inline constexpr uint64_t max_epoch = 0x1FFFFF;  // its range ends at 2^53 - 1
inline constexpr size_t max_policy_bytes = 4096;

// A failure of the policy file. `transient` marks a failed system call
// while writing (ENOSPC, EIO, …) and any shortage of descriptors or memory
// (EMFILE, ENFILE, ENOMEM): the caller may try again later. Every broken
// rule of the file's content, and every other failed read, is not.
struct PolicyError {
  std::string text;
  bool transient = false;
  std::string detail;  // for the log only: both paths of a path mismatch
};

// The generation range of the worker started under `epoch`.
[[nodiscard]] engine::GenerationRange epoch_range(uint64_t epoch) noexcept;

class PolicyFile {
 public:
  struct Opened;

  // Opens the file at `path`, creating it (LastEpoch 0, ServiceExePath
  // `exe_path`, no owner) when it does not exist. The file is made 0600 and
  // this process's own on every open; so is the folder (0700) when this
  // open made it or it is the service's state folder, never an existing
  // folder elsewhere.
  // Checks every value; a ServiceExePath other than `exe_path` fails with
  // "policy executable path mismatch".
  [[nodiscard]] static std::expected<Opened, PolicyError> open(std::string path, std::string_view exe_path);

  // The recorded owner uid, none when absent. "invalid owner SID" unless
  // the value is a canonical decimal uid other than 0.
  [[nodiscard]] std::expected<std::optional<uint32_t>, PolicyError> read_owner() const;
  // Records the owner; the file is flushed when this returns.
  [[nodiscard]] std::expected<void, PolicyError> write_owner(uint32_t uid) const;

  [[nodiscard]] std::expected<uint64_t, PolicyError> read_epoch() const;
  // Writes LastEpoch + 1 (flushed) and returns that epoch's range. An epoch
  // once written is never handed out again, whatever the launch does.
  [[nodiscard]] std::expected<engine::GenerationRange, PolicyError> next_epoch() const;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  explicit PolicyFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct PolicyFile::Opened {
  PolicyFile file;
  std::optional<uint32_t> owner;
};

// Message of a recorded path that is not the running program's.
inline constexpr std::string_view policy_path_mismatch = "policy executable path mismatch";

}  // namespace vorna::service
