// The command line of vorna-service: every refusal's text and code, and
// the mode each accepted line chooses.
#include "service/host/command_line.h"

#include <gtest/gtest.h>

namespace vorna::service {
namespace {

// Result of one pass through both phases. The mode is set only when both phases accept; otherwise
// code and message come from the first refusal. A --help line also ends with no mode, but with
// code 0 and the usage text, so the code alone does not separate acceptance from help.
struct Outcome {
  std::optional<HostMode> mode;
  int code = 0;
  std::string message;
};

// Both phases, with VORNA_PIPE_SUFFIX starting as `inherited`.
Outcome run(std::vector<std::string_view> args, std::optional<std::string> inherited = std::nullopt) {
  // Each call of the parse callback below overwrites this, so a --pipe-suffix on the line replaces
  // the inherited value, and choose_mode sees whatever the last call stored.
  std::optional<std::string> suffix = std::move(inherited);
  const auto parsed = parse_command_line(args, [&](std::string_view v) { suffix = std::string(v); });
  // A parse refusal returns before choose_mode runs, so the mode checks never see a line the
  // parser rejected. That is why "--bogus --worker" reports the unknown argument and not a worker
  // error.
  if (!parsed) return {std::nullopt, parsed.error().code, parsed.error().message};
  const auto mode = choose_mode(*parsed, suffix);
  if (!mode) return {std::nullopt, mode.error().code, mode.error().message};
  return {*mode, 0, ""};
}

// Thirty-two hex digits in both cases. The refusal rows derive a 31-character suffix by dropping
// the first digit, and a 32-character one whose last digit is replaced by "g".
const std::string hex32 = "0123456789abcdefABCDEF0123456789";
// Decimal text of 5 × 2^32 = 21474836480, a seed the worker rows accept. The rows refuse 0, 2^32 +
// 1 and 2^53, and the accepted-mode test takes 0x1FFFFF × 2^32.
const std::string seed = std::to_string(uint64_t{5} << 32);

// Refusals of the line itself carry code 2. A worker line with a missing or malformed broker, seed
// or suffix value carries code 1 and the prefix "limited worker failed:".
TEST(CommandLine, RefusalsGiveTheirTextAndCode) {
  struct Row {
    std::vector<std::string_view> args;
    std::optional<std::string> env;
    int code;
    std::string message;
  };
  // 2^32, one past the largest 32-bit unsigned value, is refused as a broker PID.
  const std::string two32 = "4294967296";
  // 2^32 + 1 = 4294967297, nonzero in its low 32 bits.
  const std::string bad_seed_low = std::to_string((uint64_t{1} << 32) + 1);
  // 2^53 = 9007199254740992.
  const std::string bad_seed_high = std::to_string(uint64_t{1} << 53);
  // 31 characters, one short.
  const std::string short_suffix = hex32.substr(1);
  // Right length, but one character that is not hex.
  const std::string g_suffix = hex32.substr(0, 31) + "g";
  // "-12", "1 " with its trailing space, an empty value and a missing value are all "invalid".
  // "+12" parses and fails only for lacking --worker, and a missing --pipe-suffix value has its
  // own message. The worker rows show the check order: PID, creation time, seed presence, seed
  // value, suffix presence, suffix form. An inherited "\xff" counts as a missing suffix, not an
  // invalid one.
  const std::vector<Row> rows = {
      {{"--bogus", "--worker"}, {}, 2, "알 수 없는 인자: --bogus"},
      {{"--worker", "--console", "-x"}, {}, 2, "알 수 없는 인자: -x"},
      {{"--console", "--pipe-suffix"}, {}, 2, "--pipe-suffix 값이 필요합니다"},
      {{"--broker-pid", "-12", "--worker"}, {}, 2, "invalid --broker-pid"},
      {{"--broker-pid", two32}, {}, 2, "invalid --broker-pid"},
      {{"--broker-pid", ""}, {}, 2, "invalid --broker-pid"},
      {{"--broker-pid"}, {}, 2, "invalid --broker-pid"},
      {{"--broker-created", "1 "}, {}, 2, "invalid --broker-created"},
      {{"--generation-seed", "18446744073709551616"}, {}, 2, "invalid --generation-seed"},
      {{"--broker-pid", "+12"}, {}, 2, "worker-only arguments"},
      {{"--worker", "--console"}, {}, 2, "worker arguments cannot be combined with console/volumes"},
      {{"--worker", "--volumes", "/"}, {}, 2, "worker arguments cannot be combined with console/volumes"},
      {{"--worker"}, {}, 1, "limited worker failed: missing broker PID"},
      {{"--worker", "--broker-pid", "1"}, {}, 1, "limited worker failed: missing broker creation time"},
      {{"--worker", "--broker-pid", "1", "--broker-created", "2"}, {}, 1,
       "limited worker failed: missing production generation seed"},
      {{"--worker", "--broker-pid", "1", "--broker-created", "2", "--generation-seed", "0"}, {}, 1,
       "limited worker failed: invalid production generation seed"},
      {{"--worker", "--broker-pid", "1", "--broker-created", "2", "--generation-seed", bad_seed_low}, {}, 1,
       "limited worker failed: invalid production generation seed"},
      {{"--worker", "--broker-pid", "1", "--broker-created", "2", "--generation-seed", bad_seed_high}, {}, 1,
       "limited worker failed: invalid production generation seed"},
      {{"--worker", "--broker-pid", "1", "--broker-created", "2", "--generation-seed", seed}, {}, 1,
       "limited worker failed: missing private suffix"},
      {{"--worker", "--broker-pid", "1", "--broker-created", "2", "--generation-seed", seed}, "\xff", 1,
       "limited worker failed: missing private suffix"},
      {{"--worker", "--pipe-suffix", short_suffix, "--broker-pid", "1", "--broker-created", "2",
        "--generation-seed", seed},
       {}, 1, "limited worker failed: invalid private suffix"},
      {{"--worker", "--pipe-suffix", g_suffix, "--broker-pid", "1", "--broker-created", "2",
        "--generation-seed", seed},
       {}, 1, "limited worker failed: invalid private suffix"},
      {{"--pipe-suffix", "dev"}, {}, 2, "systemd 실행에는 --volumes/--pipe-suffix를 사용하지 않습니다."},
      {{}, "", 2, "systemd 실행에는 --volumes/--pipe-suffix를 사용하지 않습니다."},
      {{"--volumes", ""}, {}, 2, "systemd 실행에는 --volumes/--pipe-suffix를 사용하지 않습니다."},
  };
  for (const Row& r : rows) {
    std::string trace;
    // Each argument is followed by a space, so a failing row is named in the trace. The inherited
    // value is not included.
    for (auto a : r.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    const Outcome o = run(r.args, r.env);
    // Every refusal leaves the mode empty, whatever its code.
    EXPECT_FALSE(o.mode.has_value());
    EXPECT_EQ(o.code, r.code);
    EXPECT_EQ(o.message, r.message);
  }
}

TEST(CommandLine, AcceptedLinesChooseTheirMode) {
  // With no arguments and no inherited suffix, the mode is service.
  EXPECT_EQ(run({}).mode, HostMode::service);
  EXPECT_EQ(run({"--console"}).mode, HostMode::console);  // the suffix is checked by console start-up
  // Repeated --console and --pipe-suffix options are not refused.
  EXPECT_EQ(run({"--console", "--console", "--pipe-suffix", "a", "--pipe-suffix", "b"}).mode, HostMode::console);
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // Leading zeros ("007") and a leading plus ("+9") are accepted in numbers, and the
  // all-upper-case suffix passes the hex check.
  EXPECT_EQ(run({"--worker", "--pipe-suffix", upper, "--broker-pid", "007", "--broker-created", "+9",
                 "--generation-seed", std::to_string(uint64_t{0x1FFFFF} << 32)})
                .mode,
            HostMode::worker);
}

TEST(CommandLine, LastVolumesWinsAndATrailingOneUnsetsTheSelection) {
  // The first list would split into "/a" and "/b/", but the second --volumes replaces it whole
  // rather than merging with it.
  std::vector<std::string_view> args = {"--console", "--volumes", " /a , ,/b/\t", "--volumes", "/c"};
  auto parsed = parse_command_line(args, [](std::string_view) {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->volumes, std::vector<std::string>{"/c"});

  // A trailing --volumes with no value is not refused; it resets the selection to unset.
  args = {"--console", "--volumes", "/a", "--volumes"};
  parsed = parse_command_line(args, [](std::string_view) {});
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->volumes.has_value());

  // A list of only separators and spaces gives an empty list, which stays distinct from an unset
  // selection.
  args = {"--console", "--volumes", " , "};
  parsed = parse_command_line(args, [](std::string_view) {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->volumes, std::vector<std::string>{});

  args = {"--console", "--pipe-suffix", "--volumes"};  // a value is the next argument, whatever it is
  std::string suffix;
  parsed = parse_command_line(args, [&](std::string_view v) { suffix = v; });
  ASSERT_TRUE(parsed);
  EXPECT_EQ(suffix, "--volumes");
  // "--volumes" was consumed as the suffix value, so no selection was made.
  EXPECT_FALSE(parsed->volumes.has_value());
}

TEST(CommandLine, HelpEndsTheParseWithTheUsageWhereAnOptionMayStand) {
  struct Row {
    std::vector<std::string_view> args;
    int code;
  };
  const std::vector<Row> rows = {
      {{"--help"}, 0},
      {{"--console", "--pipe-suffix", "dev", "--help", "--bogus"}, 0},  // ends the parse: later ones unread
      {{"--worker", "--help"}, 0},                                      // before any mode check
      {{"--bogus", "--help"}, 2},                                       // the first wrong argument wins
      {{"-h"}, 2},
      {{"--HELP"}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const Outcome o = run(r.args);
    EXPECT_FALSE(o.mode.has_value());
    EXPECT_EQ(o.code, r.code);
    // Only the help rows compare the message; the refusal rows here check just their code.
    if (r.code == 0) {
      EXPECT_EQ(o.message, usage_text());
    }
  }
  // As a value it is only a value.
  std::string suffix;
  std::vector<std::string_view> args = {"--console", "--pipe-suffix", "--help"};
  auto parsed = parse_command_line(args, [&](std::string_view v) { suffix = v; });
  ASSERT_TRUE(parsed);
  EXPECT_EQ(suffix, "--help");
  args = {"--console", "--volumes", "--help"};
  parsed = parse_command_line(args, [](std::string_view) {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->volumes, std::vector<std::string>{"--help"});
}

TEST(CommandLine, SplitTrimsUnicodeWhiteSpace) {
  // Trimming covers non-ASCII spaces such as U+3000, U+00A0 and U+2003 as well as ASCII ones,
  // while a space inside an item is kept; empty input yields an empty list.
  EXPECT_EQ(split_volume_list("\u3000/a\u00A0,\u2003/b/ "), (std::vector<std::string>{"/a", "/b/"}));
  EXPECT_EQ(split_volume_list(""), std::vector<std::string>{});
  EXPECT_EQ(split_volume_list("/with space/"), std::vector<std::string>{"/with space/"});
}

// Relative items are made absolute against the working folder, as text;
// absolute ones are left as they are.
TEST(CommandLine, RelativeVolumeItemsAreTakenFromTheWorkingFolder) {
  // Resolution is textual. "." and ".." segments fold away, and ".." never climbs above "/": three
  // levels up from "/a" gives "/". A trailing slash, or a final "." or "..", leaves the result
  // ending in "/". Absolute items keep even their ".." segments.
  const struct {
    const char* item;
    const char* folder;
    const char* absolute;
  } cases[] = {
      {"mnt/usb", "/home/u", "/home/u/mnt/usb"},
      {"./x/../y/", "/home/u", "/home/u/y/"},
      {".", "/home/u", "/home/u/"},
      {"..", "/home/u", "/home/"},
      {"tmp/x", "/", "/tmp/x"},
      {"../../..", "/a", "/"},
      {"/mnt/../usb/", "/home/u", "/mnt/../usb/"},
      {"/", "/home/u", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const std::vector<std::string> items = {c.item};
    // In every case here, an item is relative exactly when its first character is not '/'.
    EXPECT_EQ(has_relative_volume_item(items), c.item[0] != '/');
    EXPECT_EQ(absolute_volume_items(items, c.folder), std::vector<std::string>{c.absolute});
  }
  // In a mixed list the order is kept and only the relative item is rewritten.
  EXPECT_EQ(absolute_volume_items({"/a", "b", "/c/"}, "/w"), (std::vector<std::string>{"/a", "/w/b", "/c/"}));
}

}  // namespace
}  // namespace vorna::service
