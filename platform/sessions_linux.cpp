#include <errno.h>
#include <stdlib.h>
#include <systemd/sd-login.h>

#include "platform/sessions.h"

namespace vorna::platform {
namespace {

// sd-login hands out malloc'ed strings and arrays of them.
struct Strings {
  char** v = nullptr;
  int n = 0;
  ~Strings() {
    for (int i = 0; i < n; ++i) ::free(v[i]);
    ::free(v);
  }
};

struct Text {
  char* s = nullptr;
  ~Text() { ::free(s); }
};

// A session that vanished between the listing and a query answers ENXIO
// or ENOENT (or ENODATA for a field it no longer has).
bool vanished(int r) { return r == -ENXIO || r == -ENOENT || r == -ENODATA; }

class Logind final : public SessionSource {
 public:
  std::expected<std::vector<SeatSession>, SysError> active_seat_sessions(std::optional<uint32_t> uid) override {
    Strings ids;
    const int n = uid ? ::sd_uid_get_sessions(static_cast<uid_t>(*uid), 1, &ids.v) : ::sd_get_sessions(&ids.v);
    if (n < 0) {
      if (uid && vanished(n)) return std::vector<SeatSession>{};  // the user has no sessions
      return std::unexpected(SysError{-n, "sd_get_sessions"});
    }
    ids.n = n;
    std::vector<SeatSession> out;
    for (int i = 0; i < n; ++i) {
      const char* id = ids.v[i];
      uid_t owner = 0;
      int r = ::sd_session_get_uid(id, &owner);
      if (vanished(r)) continue;
      if (r < 0) return std::unexpected(SysError{-r, "sd_session_get_uid"});
      if (owner == 0 || (uid && owner != *uid)) continue;
      r = ::sd_session_is_active(id);
      if (vanished(r) || r == 0) continue;
      if (r < 0) return std::unexpected(SysError{-r, "sd_session_is_active"});
      r = ::sd_session_is_remote(id);
      if (vanished(r) || r > 0) continue;
      if (r < 0) return std::unexpected(SysError{-r, "sd_session_is_remote"});
      Text seat;
      r = ::sd_session_get_seat(id, &seat.s);
      if (vanished(r) || !seat.s || !*seat.s) continue;  // no seat: not a local login
      if (r < 0) return std::unexpected(SysError{-r, "sd_session_get_seat"});
      out.push_back(SeatSession{id, static_cast<uint32_t>(owner)});
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<SessionSource> logind_sessions() { return std::make_unique<Logind>(); }

}  // namespace vorna::platform
