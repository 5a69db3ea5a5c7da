#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {"plain ascii name long enough for the word loop.txt", "plain ascii name long enough for the word loop.txt"},
      {"문서 café 📁", "문서 café 📁"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                                  // truncated at the end
      {"\xE2\x82" "abc", r + "abc"},                    // truncated in the middle
      {"\xF0\x9F\x93", r},                              // truncated four-byte form
      {"\xC0\xAF", r + r},                              // overlong: never valid leads
      {"\xE0\x80\xAF", r + r + r},                      // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                      // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},              // above U+10FFFF
      {"\x80\x80", r + r},                              // lone continuation bytes
      {"caf\xE9", "caf" + r},                           // Latin-1
      {"12345678\xFF" "12345678", "12345678" + r + "12345678"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},         // U+10FFFF itself
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    std::string out = "x";
    const bool lossy = append_utf8_lossy(out, row.in);
    EXPECT_EQ(out, "x" + row.out);
    EXPECT_EQ(lossy, row.in != row.out);
    EXPECT_EQ(is_valid_utf8(row.in), !lossy);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// Text another party wrote, as a log line shows it: nothing of it can
// colour, move, break or reorder the line.
TEST(Utf8, PrintableShowsControlsFormatCharactersAndInvalidBytesAsQuestionMarks) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"worker ready: 문서 café 📁 ~", "worker ready: 문서 café 📁 ~"},
      {std::string("a\0b\tc\rd\x1b[31me\x7f", 14), "a?b?c?d?[31me?"},  // C0, ESC, DEL
      {"\xC2\x85next \xC2\x9B" "31m \xC2\x9D" "0;t\xC2\x9C", "?next ?31m ?0;t?"},  // NEL, CSI, OSC, ST
      {"\xC2\x80\xC2\x9F\xC2\xA0", "??\xC2\xA0"},        // the C1 range's ends; NBSP stays
      {"raw \x85 \x9B" "31m \x80\x9F", "raw ? ?31m ??"},    // C1 as bytes that are not UTF-8
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "?????"},  // U+202A..U+202E
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "????"},  // U+2066..U+2069
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line?para?"},  // U+2028, U+2029
      // Zero-width space, non-joiner and joiner, left-to-right and
      // right-to-left marks, the byte order mark, word joiner, Arabic letter
      // mark, soft hyphen, combining grapheme joiner, a variation selector,
      // a tag character and a Hangul filler: drawn as nothing, so shown.
      {"a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff", "a?b?c?d?e?f"},
      {"\uFEFFx\u2060y\u061Cz\u00AD\u034F\uFE0F\U000E0041\u3164", "?x?y?z?????"},
      {"\u206A\u2064\u180E", "???"},  // other format characters
      // Blank glyphs: the Hangul choseong, jungseong and halfwidth fillers
      // and the Braille blank; the Braille pattern beside it is drawn.
      {"a\u115Fb\u1160c\uFFA0d\u2800e\u2801", "a?b?c?d?e\u2801"},
      // Neighbours of those that stay: separators and spaces that show as
      // spaces, punctuation, a Hangul syllable and a glyph.
      {"\xE2\x80\xA9\xE2\x80\xAF\u200A\u2010\u061B\uFEFC\uAC00\uFFFD",
       "?\xE2\x80\xAF\u200A\u2010\u061B\uFEFC\uAC00\uFFFD"},
      {"\xE2\x80 \xF0\x9F\x93 \xFF\xC0\xAF", "? ? ???"},  // truncated and overlong forms
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    std::string out = "x";
    append_printable(out, row.in);
    EXPECT_EQ(out, "x" + row.out);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(Utf8, WholeCharactersPrefixLeavesOffACharacterCutAtTheEnd) {
  const struct {
    std::string in;
    size_t whole;
  } rows[] = {
      {"", 0},         {"abc", 3},
      {"a\xE2", 1},    {"a\xE2\x80", 1},   {"a\xE2\x80\xA8", 4},
      {"\xF0\x9F\x93", 0}, {"\xF0\x9F\x93\x81", 4},
      {"a\x80", 2},    {"a\xFF", 2},        // not the start of a character: kept
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    EXPECT_EQ(whole_characters_prefix(row.in), row.whole);
  }
}

// Scopes and excluded paths are trimmed of Unicode white space at both ends;
// only well-formed characters count, and bytes that are not UTF-8 stay.
TEST(Utf8, TrimWhiteSpaceTakesWellFormedWhiteSpaceAtBothEnds) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\xC2\xA0/a b\xE3\x80\x80", "/a b"},                     // NBSP, ideographic space
      {"\xE2\x80\xA8/x\xC2\x85\xE1\x9A\x80", "/x"},           // U+2028, U+0085, U+1680
      {"\xE2\x80\x8B/x\xE2\x80\x8B", "\xE2\x80\x8B/x\xE2\x80\x8B"},  // U+200B is no white space
      {"\xC0\xA0/x\xC0\xA0", "\xC0\xA0/x\xC0\xA0"},           // an overlong space is no space
      {"/x\xE2 ", "/x\xE2"},                                       // a stray lead byte stays
      {"/x\xF0\xE2\x80\xAF", "/x\xF0"},                        // U+202F after a cut sequence
      {"\x80\x80\xA0", "\x80\x80\xA0"},                           // continuation bytes only
      {"\xF0\x9F\x93\x81 ", "\xF0\x9F\x93\x81"},                // a four-byte character ends it
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    EXPECT_EQ(trim_white_space(row.in), row.out);
  }
}

}  // namespace
}  // namespace vorna
