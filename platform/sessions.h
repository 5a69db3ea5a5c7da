// platform/sessions.h: the login sessions from which the broker adopts its
// owner. An interface, so that tests (and machines without logind) can
// supply their own list.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace vorna::platform {

// One active local session: a user at a seat. Remote sessions (ssh) and
// sessions without a seat are never listed.
struct SeatSession {
  std::string id;  // logind's session id
  uint32_t uid = 0;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The active seat sessions of users other than root; only those of `uid`
  // when it is given. A session that ends while it is being read is left
  // out, and sessions of other users are never read at all when `uid` is
  // given, so another user's failing session cannot fail the owner's list.
  [[nodiscard]] virtual std::expected<std::vector<SeatSession>, SysError> active_seat_sessions(
      std::optional<uint32_t> uid) = 0;
};

// logind through sd-login.
[[nodiscard]] std::unique_ptr<SessionSource> logind_sessions();

}  // namespace vorna::platform
