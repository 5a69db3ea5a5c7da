/*
 * Tests how lists of paths to leave out of duplicate searches are checked and normalised for
 * Windows and POSIX path styles. normalize_exclusion_list first checks the entry count and the
 * total UTF-16 length as given. It then normalises each entry, drops later duplicates and stops at
 * the first failing entry. normalize_exclusion_path joins components under a root.
 * check_exclusion_chars judges a single name. Failures are compared with the exact texts held in
 * the constants.
 */
#include "protocol/exclusions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna::protocol {
namespace {

// The same text is returned for too many entries and for too many UTF-16 units; this and the next
// two texts are shared by both styles.
constexpr std::string_view too_many = "중복 제외 경로는 최대 64개, 경로 문자열 합계 UTF-16 32768자까지입니다";
constexpr std::string_view control = "제외 경로에 제어 문자를 사용할 수 없습니다";
constexpr std::string_view too_long = "정규화된 제외 경로가 너무 깁니다";

// windows texts
constexpr std::string_view win_empty = "중복 제외 경로는 비어 있지 않은 Windows 절대 경로여야 합니다";
constexpr std::string_view win_form = "드라이브 절대 경로 또는 \\\\서버\\공유 경로만 사용할 수 있습니다";
constexpr std::string_view unc_names = "UNC 서버/공유 이름이 필요합니다";
constexpr std::string_view unc_root = "잘못된 UNC 루트입니다";
constexpr std::string_view win_chars = "제외 경로에 Windows 경로로 사용할 수 없는 문자가 있습니다";
constexpr std::string_view win_climbs = "제외 경로가 드라이브/공유 루트를 벗어납니다";

// posix texts
constexpr std::string_view posix_empty = "중복 제외 경로는 비어 있지 않은 절대 경로여야 합니다";
constexpr std::string_view posix_form = "/로 시작하는 절대 경로만 사용할 수 있습니다";
constexpr std::string_view posix_chars = "제외 경로에 Linux 경로로 사용할 수 없는 문자가 있습니다";
constexpr std::string_view posix_climbs = "제외 경로가 루트(/)를 벗어납니다";

// One list and what it gives: the normalised list, or a failure text.
struct Row {
  std::vector<std::string> entries;
  std::vector<std::string> normalised;
  // An empty failure means the row must succeed with exactly normalised.
  std::string_view failure = {};
};

void run(const std::vector<Row>& rows, PathStyle dialect) {
  for (const Row& row : rows) {
    std::string trace;
    // Brackets each entry so leading and trailing blanks are visible in a failure trace.
    for (const auto& e : row.entries) trace += "[" + e + "] ";
    SCOPED_TRACE(trace);
    auto result = normalize_exclusion_list(row.entries, dialect);
    if (row.failure.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, row.normalised);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.failure);
    }
  }
}

TEST(ExclusionList, WindowsDialect) {
  // Windows entries are lower-cased, use backslashes and are trimmed. Drive-relative forms such as
  // "C:" and "C:foo" are refused. Duplicates are dropped after normalising, with the first
  // occurrence keeping its place: "D:\x", "C:\y", "d:\X" gives d:\x then c:\y.
  run({
          {{"C:\\"}, {"c:\\"}},
          {{"C:\\\\\\"}, {"c:\\"}},
          {{"C:\\.\\"}, {"c:\\"}},
          {{"C:"}, {}, win_form},
          {{"C:foo"}, {}, win_form},
          {{"c:/Users/Me/../Docs/"}, {"c:\\users\\docs"}},
          {{"  D:\\Data\\  "}, {"d:\\data"}},
          {{"\\\\Server\\Share\\Dir"}, {"\\\\server\\share\\dir"}},
          {{"//srv/shr"}, {"\\\\srv\\shr"}},
          {{"\\\\\\srv\\\\shr\\"}, {"\\\\srv\\shr"}},
          {{"\\\\srv"}, {}, unc_names},
          {{"\\\\.\\C:\\x"}, {}, unc_root},
          {{"\\\\?\\C:\\x"}, {}, win_chars},
          {{"C:\\a\\..\\.."}, {}, win_climbs},
          {{"C:\\x\\y\\.."}, {"c:\\x"}},
          {{"C:\\a."}, {}, win_chars},
          {{"C:\\a \\b"}, {}, win_chars},
          {{"C:\\a:b"}, {}, win_chars},
          {{"C:\\a "}, {"c:\\a"}},
          // White space left at the end once the separators go is trimmed too,
          // so normalising the result again changes nothing.
          {{"C:\\a\xC2\xA0\\"}, {"c:\\a"}},
          {{"///aI\xC2\xA0/\x95r/aI\xC2\xA0//"}, {"\\\\ai\xC2\xA0\\\x95r\\ai"}},
          {{"C:\\con"}, {"c:\\con"}},
          {{"C:\\a\tb"}, {}, control},
          {{"C:\\a\t"}, {}, control},
          {{"C:\\a\xC2\x85"}, {}, control},  // U+0085, white space and control
          {{"C:\\Data", "c:/data/"}, {"c:\\data"}},
          {{"D:\\x", "C:\\y", "d:\\X"}, {"d:\\x", "c:\\y"}},
          {{}, {}},
          {{"   "}, {}, win_empty},
          {{"\xE3\x80\x80"}, {}, win_empty},  // U+3000 only
          {{"C:\\\xC3\x84RGER\\\xC4\xB0"}, {"c:\\\xC3\xA4rger\\i\xCC\x87"}},  // Ä, İ
          {{"C:\\ok", "relative"}, {}, win_form},  // the first failure ends the list
      },
      PathStyle::windows);
}

TEST(ExclusionList, PosixDialect) {
  // POSIX entries keep their case and blanks, so "/Data" and "/data" both stay, and only "/Data/"
  // collapses into the first.
  run({
          {{"/"}, {"/"}},
          {{"///"}, {"/"}},
          {{"/./"}, {"/"}},
          {{"/home//me/./Docs/"}, {"/home/me/Docs"}},
          // Blanks belong to Linux names: nothing is trimmed, but an entry of
          // white space only is still the empty-entry failure.
          {{"/a /b "}, {"/a /b "}},
          {{"/h/x  /"}, {"/h/x  "}},
          {{" /srv/Data/"}, {}, posix_form},
          {{"/a/b/../../c"}, {"/c"}},
          {{"/a/.."}, {"/"}},
          {{"/a/../.."}, {}, posix_climbs},
          {{"/.."}, {}, posix_climbs},
          {{"relative/x"}, {}, posix_form},
          {{"C:\\x"}, {}, posix_form},
          {{"~/x"}, {}, posix_form},
          {{"/a\\b/c:d?.", "/a\\b/c:d?."}, {"/a\\b/c:d?."}},  // ordinary Linux name bytes
          {{"/a/b."}, {"/a/b."}},
          {{"/x\ty"}, {}, control},
          {{std::string("/x\0y", 4)}, {}, control},
          {{"/x\x7F"}, {}, control},
          {{""}, {}, posix_empty},
          {{" \xC2\xA0 "}, {}, posix_empty},
          {{"/Data", "/data", "/Data/"}, {"/Data", "/data"}},  // case kept: Linux paths compare exactly
          {{"/ok", "bad"}, {}, posix_form},
      },
      PathStyle::posix);
}

TEST(ExclusionList, LimitsCountAndUtf16Units) {
  for (PathStyle dialect : {PathStyle::posix, PathStyle::windows}) {
    SCOPED_TRACE(dialect == PathStyle::posix ? "posix" : "windows");
    const std::string root = dialect == PathStyle::posix ? "/" : "c:\\";
    // 64 entries pass; 65 fail before any entry is looked at.
    std::vector<std::string> entries;
    // The check of 65 entries comes before any entry is read, so the bad 65th entry yields
    // too_many rather than posix_form.
    for (int i = 0; i < 64; ++i) entries.push_back(root + std::to_string(i));
    EXPECT_TRUE(normalize_exclusion_list(entries, dialect));
    entries.push_back("not even a path");
    auto refused = normalize_exclusion_list(entries, dialect);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_many);

    // 32,768 UTF-16 units as given pass, 32,769 fail; a character above
    // U+FFFF counts 2 (4 bytes of UTF-8), a Hangul letter 1 (3 bytes).
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Fills to exactly 32,768 units. For POSIX, root 1 plus 16,383 emoji (32,766 units) plus one
    // Hangul letter. For Windows, root 3 plus 16,382 emoji (32,764 units) plus one Hangul letter.
    const uint64_t room = 32768 - root.size();
    std::string big = root;
    for (uint64_t i = 0; i < room / 2; ++i) big += emoji;
    if (room % 2) big += "\xED\x95\x9C";
    ASSERT_EQ(exclusions_utf16_len(std::vector<std::string>{big}), 32768u);
    EXPECT_TRUE(normalize_exclusion_list(std::vector<std::string>{big}, dialect));
    // One more character makes 32,769 units, which is refused with the same text as too many
    // entries.
    auto over = normalize_exclusion_list(std::vector<std::string>{big + "x"}, dialect);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), too_many);
  }
  // Within the limit as given, over it after normalisation: lower-casing
  // U+0130 gives two characters.
  std::string dotted = "C:\\";
  // 3 + 16,383 = 16,386 units as given, well within the limit. Lower-casing turns each U+0130 into
  // two characters, giving 3 + 32,766 = 32,769 units, which fails with too_long instead.
  for (int i = 0; i < 16383; ++i) dotted += "\xC4\xB0";
  ASSERT_EQ(exclusions_utf16_len(std::vector<std::string>{dotted}), 16386u);
  auto longer = normalize_exclusion_list(std::vector<std::string>{dotted}, PathStyle::windows);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), too_long);
}

TEST(ExclusionPath, JoinsComponentsUnderTheRoot) {
  // The "c/.." steps cancel, leaving /a/b; an empty relative part gives the root alone.
  EXPECT_EQ(*normalize_exclusion_path("/", "a//b/./c/..", PathStyle::posix), "/a/b");
  EXPECT_EQ(*normalize_exclusion_path("/", "", PathStyle::posix), "/");
  EXPECT_EQ(*normalize_exclusion_path("c:\\", "X\\Y", PathStyle::windows), "c:\\x\\y");
  EXPECT_EQ(*normalize_exclusion_path("\\\\s\\t", "", PathStyle::windows), "\\\\s\\t");
  EXPECT_EQ(*normalize_exclusion_path("\\\\s\\t", "\\A", PathStyle::windows), "\\\\s\\t\\a");
  // Climbing above the root fails here with the same text as in lists.
  EXPECT_EQ(normalize_exclusion_path("c:\\", "a\\..\\..", PathStyle::windows).error(), win_climbs);
}

TEST(ExclusionChars, ChecksOneName) {
  struct Case {
    std::string name;
    bool windows_ok, posix_ok;
  };
  // Only the characters of a name are judged: "", ".", ".." and "con" pass both styles. A slash
  // fails only POSIX, and a trailing dot or blank fails only Windows.
  const Case cases[] = {
      {"", true, true},       {".", true, true},       {"..", true, true},     {"a.", false, true},
      {"a ", false, true},    {"a<b", false, true},    {"a|b", false, true},   {"a*", false, true},
      {"a\"b", false, true},  {"a/b", true, false},    {"a\x01", false, false}, {"\xC2\x9F", false, false},
      {"con", true, true},    {"\xED\x95\x9C", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto win = check_exclusion_chars(c.name, PathStyle::windows);
    EXPECT_EQ(win.has_value(), c.windows_ok);
    if (!win) {
      // Every Windows refusal here must use the single Windows character text.
      EXPECT_EQ(win.error(), win_chars);
    }
    auto posix = check_exclusion_chars(c.name, PathStyle::posix);
    EXPECT_EQ(posix.has_value(), c.posix_ok);
    if (!posix) {
      EXPECT_EQ(posix.error(), posix_chars);
    }
  }
}

}  // namespace
}  // namespace vorna::protocol
