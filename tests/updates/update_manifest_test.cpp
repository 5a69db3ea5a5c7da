/*
 * Tests parse_semver and compare_semver on ordering and on rejected forms, and
 * parse_update_manifest on the order of its field checks and on what it trims, lowercases and
 * defaults. Each test parses literal strings and compares the results; nothing is shared between
 * tests beyond good_sha.
 */
#include "app/update_manifest.h"

#include <gtest/gtest.h>

namespace vorna::app {
namespace {

// Lowercase hex of the right length, which an uppercase sha256 is expected to normalise to.
const std::string good_sha = std::string(64, 'a');

TEST(SemVer, OrdersAsSemanticVersioningSays) {
  // Each row is strictly lower than the next.
  const char* ascending[] = {"0.1.2",         "0.1.3-alpha",     "0.1.3-alpha.1", "0.1.3-alpha.beta",
                             "0.1.3-beta",    "0.1.3-beta.2",    "0.1.3-beta.11", "0.1.3-rc.1",
                             "0.1.3",         "0.1.10",          "0.2.0",         "1.0.0",
                             "10.0.0",        "18446744073709551615.0.0"};
  // The list walks the pre-release rules: numeric identifiers compare by value (beta.2 < beta.11),
  // a numeric one ranks below an alphanumeric one, more identifiers rank higher, and any
  // pre-release ranks below its release; the last entry is the largest 64-bit value.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_LT(compare_semver(*a, *b), 0);
    EXPECT_GT(compare_semver(*b, *a), 0);
  }
  auto plain = parse_semver("1.2.3"), built = parse_semver("1.2.3+build.5");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(compare_semver(*plain, *parse_semver("1.2.3")), 0);
  EXPECT_NE(compare_semver(*plain, *built), 0);  // build metadata only breaks the last tie

  // Rejected: missing or extra parts, a v, leading zeros in a number or a numeric pre-release, an
  // empty pre-release, build or identifier, an underscore, surrounding space, a non-number, and a
  // major version one above the 64-bit limit.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad).has_value());
  }
}

// Each document fails one rule more than the next, so the message shows
// which rule is checked first.
TEST(UpdateManifest, ChecksItsFieldsInOrderWithTheirMessages) {
  struct Row {
    std::string document;
    std::string message;  // exact, or a prefix where a library's text follows
    bool prefix;
  };
  const std::string sha = "\"sha256\": \"" + good_sha + "\"";
  // JSON errors come first, then version (an array has none), then args, whose message shows the
  // bad value JSON-escaped; then url, which must be https even when absent; then sha256, which
  // needs exactly 64 hex digits; then minisig, where blank or non-string counts as missing.
  const Row rows[] = {
      {"{\"version\": ", "매니페스트 JSON 오류: ", true},
      {"{} {}", "매니페스트 JSON 오류: ", true},
      {"[1, 2]", "매니페스트 version이 semver가 아닙니다: ", true},
      {"{\"version\": \"v0.2.0\", \"args\": [\"/X\"], \"url\": \"http://x/a.run\"}",
       "매니페스트 version이 semver가 아닙니다: ", true},
      {"{\"version\": \"0.2.0\", \"args\": [\"/S\", \"/s\\\"\\n\"], \"url\": \"http://x/a.run\"}",
       "허용되지 않은 설치 인자라 업데이트를 거부합니다: \"/s\\\"\\n\"(허용 /S · /R)", false},
      {"{\"version\": \"0.2.0\", \"url\": \"http://x/a.run\", \"sha256\": \"12\"}", "매니페스트 url은 https여야 합니다",
       false},
      {"{\"version\": \"0.2.0\", \"sha256\": \"12\"}", "매니페스트 url은 https여야 합니다", false},
      {"{\"version\": \"0.2.0\", \"url\": \"https://x/a.run\", \"sha256\": \"" + std::string(63, 'a') + "g\"}",
       "매니페스트 sha256은 16진수 64자여야 합니다", false},
      {"{\"version\": \"0.2.0\", \"url\": \"https://x/a.run\", " + sha + ", \"minisig\": \" \\n\\t \"}",
       "매니페스트에 minisig(서명)가 없습니다", false},
      {"{\"version\": \"0.2.0\", \"url\": \"https://x/a.run\", " + sha + ", \"minisig\": 5}",
       "매니페스트에 minisig(서명)가 없습니다", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.document);
    auto m = parse_update_manifest(row.document);
    ASSERT_FALSE(m.has_value());
    if (row.prefix) {
      EXPECT_TRUE(m.error().starts_with(row.message)) << m.error();
      EXPECT_GT(m.error().size(), row.message.size()) << "the library's own text is missing";
    } else {
      EXPECT_EQ(m.error(), row.message);
    }
  }
}

TEST(UpdateManifest, NormalisesWhatItKeeps) {
  struct Row {
    std::string extra;  // more members of the document
    std::vector<std::string> args;
  };
  // A non-array args falls back to /S and /R, an empty array stays empty, non-string items are
  // dropped and duplicates are kept.
  const Row rows[] = {
      {"", {"/S", "/R"}},
      {", \"args\": 7", {"/S", "/R"}},
      {", \"args\": []", {}},
      {", \"args\": [\"/S\", 3, null]", {"/S"}},
      {", \"args\": [\"/R\", \"/R\"]", {"/R", "/R"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra);
    // Version, url and sha256 are padded with spaces or a tab and sha256 is uppercase; signature
    // stands in for minisig, notes is not a string, and other is an unknown member.
    std::string doc = "{\"version\": \" 0.2.0-rc.1 \", \"url\": \"\\thttps://u/x.run \", \"sha256\": \" " +
                      std::string(64, 'A') + "\", \"signature\": \" sig \", \"notes\": 4, \"other\": 1" +
                      row.extra + "}";
    auto m = parse_update_manifest(doc);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->version, "0.2.0-rc.1");
    EXPECT_EQ(m->url, "https://u/x.run");
    EXPECT_EQ(m->sha256, good_sha);
    EXPECT_EQ(m->minisig, " sig ");  // kept exactly as received
    // A notes that is not a string becomes empty.
    EXPECT_EQ(m->notes, "");
    EXPECT_EQ(m->args, row.args);
  }
  // `minisig` wins over `signature`; a non-string `minisig` falls back to it.
  auto both = parse_update_manifest("{\"version\": \"1.0.0\", \"url\": \"https://u/x.run\", \"sha256\": \"" + good_sha +
                                    "\", \"minisig\": \"m\", \"signature\": \"s\", \"notes\": \" n \"}");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->minisig, "m");
  // A string notes is trimmed.
  EXPECT_EQ(both->notes, "n");
  auto fallback = parse_update_manifest("{\"version\": \"1.0.0\", \"url\": \"https://u/x.run\", \"sha256\": \"" +
                                        good_sha + "\", \"minisig\": [], \"signature\": \"s\"}");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->minisig, "s");
}

}  // namespace
}  // namespace vorna::app
