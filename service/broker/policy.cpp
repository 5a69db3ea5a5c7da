#include "service/broker/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/fd.h"
#include "platform/local_socket.h"

namespace vorna::service {
namespace {

using nlohmann::json;

constexpr std::string_view key_epoch = "LastEpoch";
constexpr std::string_view key_owner = "OwnerSid";
constexpr std::string_view key_exe = "ServiceExePath";

// A shortage of descriptors or memory passes whatever the call: the next
// try may well succeed.
PolicyError os_error(int err, bool transient) {
  return PolicyError{std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")",
                     transient || platform::is_resource_shortage(err)};
}

PolicyError rule(std::string_view text) { return PolicyError{std::string(text), false}; }

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the whole file; refuses links, non-regular files and files over
// the size limit without reading them.
std::expected<json, PolicyError> load(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno, false));
  if (!S_ISREG(st.st_mode)) return std::unexpected(rule("invalid policy value type/size"));
  auto text = platform::read_to_end(fd, max_policy_bytes);
  if (!text && text.error().err == E2BIG) return std::unexpected(rule("invalid policy value type/size"));
  if (!text) return std::unexpected(os_error(text.error().err, false));
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(rule("invalid policy file: not a JSON object"));
  return doc;
}

std::expected<uint64_t, PolicyError> epoch_of(const json& doc) {
  const auto it = doc.find(key_epoch);
  if (it == doc.end()) return std::unexpected(rule("missing durable epoch"));
  if (!it->is_number_unsigned()) {
    // A negative or fractional number has the wrong width for an epoch;
    // anything else is the wrong type.
    if (it->is_number()) return std::unexpected(rule("invalid epoch size"));
    return std::unexpected(rule("invalid policy value type/size"));
  }
  const uint64_t epoch = it->get<uint64_t>();
  if (epoch > max_epoch) return std::unexpected(rule("epoch outside safe range"));
  return epoch;
}

// A string value: none when absent.
std::expected<std::optional<std::string>, PolicyError> string_of(const json& doc, std::string_view key) {
  const auto it = doc.find(key);
  if (it == doc.end()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(rule("invalid policy value type/size"));
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > max_policy_bytes) return std::unexpected(rule("invalid policy value type/size"));
  if (text.empty()) return std::unexpected(rule("invalid policy file string"));
  if (text.find('\0') != std::string::npos) return std::unexpected(rule("invalid policy file terminator"));
  return std::optional<std::string>{text};
}

// Only the canonical decimal form of a uid other than root's (and other
// than (uid_t)-1, which no user has) names an owner.
std::expected<std::optional<uint32_t>, PolicyError> owner_of(const json& doc) {
  auto text = string_of(doc, key_owner);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<uint32_t>{};
  const std::string& s = **text;
  uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
  if (ec != std::errc{} || end != s.data() + s.size() || std::to_string(uid) != s || uid == 0 ||
      uid == UINT32_MAX)
    return std::unexpected(rule("invalid owner SID"));
  return std::optional<uint32_t>{uid};
}

std::expected<void, PolicyError> check_all(const json& doc) {
  if (auto e = epoch_of(doc); !e) return std::unexpected(e.error());
  if (auto o = owner_of(doc); !o) return std::unexpected(o.error());
  return {};
}

// Replaces the file with `doc`: temporary file, fsync, rename, fsync of
// the folder. On failure the temporary file is removed and the old file
// is untouched.
std::expected<void, PolicyError> store(const std::string& path, const json& doc) {
  const std::string tmp = path + ".tmp";
  const std::string text = doc.dump();
  ::unlink(tmp.c_str());  // a leftover of a crash; ours alone in a 0700 folder
  platform::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error(errno, true));
  auto fail = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err, true));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (auto wrote = platform::write_all(fd.get(), text); !wrote) return fail(wrote.error().err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  fd.reset();
  platform::Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error(errno, true));
  if (::fsync(dir.get()) != 0) return std::unexpected(os_error(errno, true));
  return {};
}

// The folder: created 0700 when absent; a link or a non-folder is refused.
// Owner and mode are set only on a folder that is the broker's own: the one
// this open made, or the service's state folder (set back on every open).
// Any other folder that already exists, such as a shared parent named by a
// test's policy path, is left as it is.
std::expected<void, PolicyError> secure_folder(const std::string& dir) {
  bool own = ::mkdir(dir.c_str(), 0700) == 0;
  if (!own && errno != EEXIST) return std::unexpected(os_error(errno, false));
  platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno, false));
  own = own || dir == folder_of(std::string(default_policy_path));
  if (!own) return {};
  if (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return std::unexpected(os_error(errno, false));
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(os_error(errno, false));
  return {};
}

std::expected<void, PolicyError> secure_file(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno, false));
  if (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return std::unexpected(os_error(errno, false));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error(errno, false));
  return {};
}

}  // namespace

engine::GenerationRange epoch_range(uint64_t epoch) noexcept {
  return {epoch << 32, (epoch << 32) | 0xFFFFFFFFull};
}

std::expected<PolicyFile::Opened, PolicyError> PolicyFile::open(std::string path, std::string_view exe_path) {
  if (auto dir = secure_folder(folder_of(path)); !dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(os_error(errno, false));
    json fresh = json::object();
    fresh[key_epoch] = 0;
    fresh[key_exe] = std::string(exe_path);
    if (auto stored = store(path, fresh); !stored) return std::unexpected(stored.error());
  }
  if (auto sec = secure_file(path); !sec) return std::unexpected(sec.error());
  auto doc = load(path);
  if (!doc) return std::unexpected(doc.error());
  if (auto e = epoch_of(*doc); !e) return std::unexpected(e.error());
  auto exe = string_of(*doc, key_exe);
  if (!exe) return std::unexpected(exe.error());
  if (!*exe || **exe != exe_path) {
    PolicyError err = rule(policy_path_mismatch);
    err.detail = std::string(policy_path_mismatch) + ": recorded " + (*exe ? printable(**exe) : std::string("(none)")) +
                 ", running " + printable(exe_path);
    return std::unexpected(std::move(err));
  }
  auto owner = owner_of(*doc);
  if (!owner) return std::unexpected(owner.error());
  return Opened{PolicyFile(std::move(path)), *owner};
}

std::expected<std::optional<uint32_t>, PolicyError> PolicyFile::read_owner() const {
  auto doc = load(path_);
  if (!doc) return std::unexpected(doc.error());
  return owner_of(*doc);
}

std::expected<void, PolicyError> PolicyFile::write_owner(uint32_t uid) const {
  auto doc = load(path_);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = check_all(*doc); !ok) return std::unexpected(ok.error());
  (*doc)[key_owner] = std::to_string(uid);
  return store(path_, *doc);
}

std::expected<uint64_t, PolicyError> PolicyFile::read_epoch() const {
  auto doc = load(path_);
  if (!doc) return std::unexpected(doc.error());
  return epoch_of(*doc);
}

std::expected<engine::GenerationRange, PolicyError> PolicyFile::next_epoch() const {
  auto doc = load(path_);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = check_all(*doc); !ok) return std::unexpected(ok.error());
  const uint64_t last = *epoch_of(*doc);
  if (last >= max_epoch) return std::unexpected(rule("epoch exhausted or corrupt"));
  (*doc)[key_epoch] = last + 1;
  if (auto stored = store(path_, *doc); !stored) return std::unexpected(stored.error());
  return epoch_range(last + 1);
}

}  // namespace vorna::service
