/*
 * Tests the broker's identity checks. check_limited_token rejects other or root uids, an expected
 * uid of 0, a login value, root or admin groups, any capability and a missing no_new_privs, and
 * otherwise returns a fingerprint that follows the groups. protected_install_path refuses
 * /usr/bin/env. verify_broker_identity needs the matching pid and start time, and passes for the
 * test's own process only under root.
 */
#include "service/broker/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vorna::service {
namespace {

// Credentials that pass: every uid slot set to uid, every gid slot to 1000, groups 1000 and 100,
// and no_new_privs on; each row changes one thing.
platform::ProcessCredentials limited(uint32_t uid) {
  platform::ProcessCredentials c;
  for (auto& u : c.uid) u = uid;
  for (auto& g : c.gid) g = 1000;
  c.groups = {1000, 100};
  c.no_new_privs = true;
  return c;
}

TEST(Identity, LimitedTokenRule) {
  const auto admin = admin_gids();
  struct Row {
    const char* name;
    // change may edit the credentials, the login value passed, or the expected uid.
    void (*change)(platform::ProcessCredentials&, std::optional<uint32_t>&, uint32_t&);
    std::string_view error;  // empty: passes
  };
  const Row rows[] = {
      {"plain owner", [](auto&, auto&, auto&) {}, ""},
      {"other user", [](auto& c, auto&, auto&) { c.uid[0] = 1001; }, "token SID/session mismatch"},
      {"saved uid root", [](auto& c, auto&, auto&) { c.uid[2] = 0; }, "token SID/session mismatch"},
      {"root expected", [](auto& c, auto&, auto& want) { for (auto& u : c.uid) u = 0; want = 0; },
       "token SID/session mismatch"},
      {"login session", [](auto&, auto& login, auto&) { login = 1000; }, "token SID/session mismatch"},
      {"gid root", [](auto& c, auto&, auto&) { c.gid[1] = 0; }, "token is not a verified limited user token"},
      {"group root", [](auto& c, auto&, auto&) { c.groups.push_back(0); }, "token is not a verified limited user token"},
      {"a capability", [](auto& c, auto&, auto&) { c.cap_permitted = 1; }, "token is not a verified limited user token"},
      {"bounding set", [](auto& c, auto&, auto&) { c.cap_bounding = 1ull << 21; },
       "token is not a verified limited user token"},
      {"ambient", [](auto& c, auto&, auto&) { c.cap_ambient = 4; }, "token is not a verified limited user token"},
      {"new privileges", [](auto& c, auto&, auto&) { c.no_new_privs = false; },
       "token is not a verified limited user token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from fresh credentials, with login unset and uid 1000 expected.
    auto creds = limited(1000);
    std::optional<uint32_t> login;
    uint32_t want = 1000;
    row.change(creds, login, want);
    auto fp = check_limited_token(creds, login, want);
    if (row.error.empty()) {
      ASSERT_TRUE(fp) << fp.error();
      // Groups come back sorted: {1000, 100} gives {100, 1000}.
      EXPECT_EQ(fp->groups, (std::vector<uint32_t>{100, 1000}));
    } else {
      ASSERT_FALSE(fp);
      EXPECT_EQ(fp.error(), row.error);
    }
  }
  // Only checked when the host has admin groups; adding the first one as a supplementary group
  // makes the token fail.
  if (!admin.empty()) {
    auto creds = limited(1000);
    creds.groups.push_back(admin.front());
    EXPECT_EQ(check_limited_token(creds, std::nullopt, 1000).error(), "token is not a verified limited user token");
  }
}

TEST(Identity, FingerprintsDifferInAnyField) {
  auto a = check_limited_token(limited(1000), std::nullopt, 1000);
  auto creds = limited(1000);
  creds.groups.push_back(5000);
  auto b = check_limited_token(creds, std::nullopt, 1000);
  ASSERT_TRUE(a && b);
  // The same credentials give equal fingerprints, and one extra group makes them differ.
  EXPECT_EQ(*a, *check_limited_token(limited(1000), std::nullopt, 1000));
  EXPECT_NE(*a, *b);
}

TEST(Identity, ThisTestIsNotTheProtectedService) {
  auto r = protected_install_path("/usr/bin/env");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "production service must run from its protected install path");
}

TEST(Identity, BrokerIsKnownByPidStartTimeAndRoot) {
  const uint32_t self = platform::current_pid();
  const uint64_t started = platform::read_process_start_time(self).value();
  auto ok = verify_broker_identity(self, started);
  // Its own pid and start time pass only as root; a start time one off, or pid 0x3FFFFFFF, fails
  // for any user.
  if (::geteuid() == 0) {
    EXPECT_TRUE(ok);
  } else {
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), "worker broker identity mismatch");
  }
  auto late = verify_broker_identity(self, started + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "worker broker identity mismatch");
  auto gone = verify_broker_identity(0x3FFFFFFF, started);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "worker broker identity mismatch");
}

}  // namespace
}  // namespace vorna::service
