/*
 * Checks the engine's name normalization in three ways: a table of fixed names, the appending form
 * that reuses a scratch object, and a comparison on random strings with a reference built from
 * utf8proc's whole-string calls. Every table result is also run through normalized() a second time
 * and must come back unchanged. The ASCII part checks that such input keeps its length and changes
 * only in A to Z, from every starting offset.
 */
#include "engine/normalize.h"

#include <gtest/gtest.h>

#include <utf8proc.h>

#include <cstdlib>
#include <random>
#include <string>

namespace vorna::engine {
namespace {

// One table case: the label shown by SCOPED_TRACE, the raw input bytes, and the exact bytes
// expected back.
struct Row {
  const char* why;
  std::string name;
  std::string want;
};

TEST(NormalizeName, TableOfNames) {
  // The cases include folds that change length (sharp s to "ss", the ffi ligature to three
  // letters) and reordering of combining marks. Invalid UTF-8 becomes U+FFFD: one for each lone
  // byte, one for a truncated sequence, and one for each byte of an encoded surrogate or an
  // overlong form.
  const Row rows[] = {
      {"ascii lower-cased", "ReadMe.TXT", "readme.txt"},
      {"punctuation, digits and controls kept", "A-b_C 0.9~\x01\x7f[@]`{", "a-b_c 0.9~\x01\x7f[@]`{"},
      {"empty", "", ""},
      {"long ascii, past the 32-byte blocks",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{abcdefghijklmnopqrstuvwxyz0123456789ZZ",
       "abcdefghijklmnopqrstuvwxyz@[`{abcdefghijklmnopqrstuvwxyz0123456789zz"},
      {"precomposed e-acute decomposes", "Caf\u00e9", "cafe\u0301"},
      {"decomposed e-acute stays", "CAFE\u0301", "cafe\u0301"},
      {"sharp s folds to ss", "Stra\u00dfe", "strasse"},
      {"capital sharp s folds to ss", "STRA\u1e9eE", "strasse"},
      {"STRASSE", "STRASSE", "strasse"},
      {"capital sigmas", "\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},
      {"final sigma folds to sigma", "\u03c3\u03b1\u03c2", "\u03c3\u03b1\u03c3"},
      {"micro sign to mu", "5\u00b5m", "5\u03bcm"},
      {"ffi ligature", "o\ufb03ce", "office"},
      {"cherokee capital stays", "\u13a0", "\u13a0"},
      {"cherokee small folds to capital", "\uab70", "\u13a0"},
      {"hangul syllable to conjoining jamo", "\ud55c", "\u1112\u1161\u11ab"},
      {"replacement character kept", "a\ufffdB", "a\ufffdb"},
      // NFD first puts U+0301 (230) before U+0345 (240); only then does
      // U+0345 fold to iota, a starter.
      {"decompose before folding", "\u03b1\u0345\u0301", "\u03b1\u0301\u03b9"},
      {"marks put in canonical order", "a\u0301\u0323", "a\u0323\u0301"},
      {"invalid lone byte", "A\xffZ", "a\ufffdz"},
      {"invalid truncated sequence", "\xe2\x82Q", "\ufffdq"},
      {"encoded surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"overlong slash", "\xc0\xaf", "\ufffd\ufffd"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string got = normalized(r.name);
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(normalized(got), got) << "not idempotent";
  }
}

TEST(NormalizeName, AppendsAndAsciiKeepsLength) {
  std::string out = "x";
  NormalizeScratch scratch;
  normalize_name("\u00c9T\u00c9", out, scratch);
  normalize_name("ABC", out, scratch);
  EXPECT_EQ(out, "xe\u0301te\u0301abc");

  // Every ASCII byte at every position of the eight-byte words.
  std::string all;
  // All 128 codes, including the control bytes and DEL, which must pass through unchanged.
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  for (size_t shift = 0; shift < 8; ++shift) {
    // The shift adds 0 to 7 '.' bytes in front. These stay as they are, so the input moves across
    // the word offsets while the expected string still differs only in the capitals.
    const std::string in = std::string(shift, '.') + all;
    std::string want = in;
    for (char& c : want) {
      // Adding 32 turns 'A' (65) into 'a' (97).
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    EXPECT_EQ(normalized(in), want) << "shift " << shift;
  }
}

// NFD(casefold(NFD(s))) through utf8proc's whole-string calls, for valid
// UTF-8 only.
std::string reference(const std::string& s) {
  auto map = [](const std::string& in, int options) {
    utf8proc_uint8_t* out = nullptr;
    // utf8proc_map allocates the output buffer, which is released with std::free. A negative
    // length is an error: it fails the test and yields an empty string.
    const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()),
                                  static_cast<utf8proc_ssize_t>(in.size()), &out,
                                  static_cast<utf8proc_option_t>(options));
    EXPECT_GE(len, 0);
    std::string r(reinterpret_cast<char*>(out), len < 0 ? 0 : static_cast<size_t>(len));
    std::free(out);
    return r;
  };
  // The innermost call runs first. The last decompose puts the folded text back in canonical
  // order; for example, U+0345 only folds to iota after the first decompose has placed it behind
  // U+0301.
  return map(map(map(s, UTF8PROC_DECOMPOSE), UTF8PROC_CASEFOLD), UTF8PROC_DECOMPOSE);
}

TEST(NormalizeName, MatchesWholeStringReference) {
  // Letters, marks of several classes, Hangul, CJK, Greek with
  // ypogegrammeni, ligatures, Cherokee, compatibility ideographs.
  const char32_t pool[] = {U'A', U'z', U'.', U'\u00c5', U'\u00e9', U'\u0301', U'\u0323',
                           U'\u0345', U'\u0308', U'\u1e9e', U'\u00df', U'\u03a3', U'\u03c2',
                           U'\u1f88', U'\u1fb3', U'\ud55c', U'\u1100', U'\u1161', U'\u4e2d',
                           U'\uf900', U'\ufb03', U'\u13a0', U'\uab70', U'\u0130', U'\u30ac',
                           U'\u3099', U'\U0001d400', U'\u212b', U'\u2126', U'\u0149'};
  // The fixed seed repeats the same 5000 strings on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    // Each string holds n code points, with n from 1 to 8.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n; ++k) {
      utf8proc_uint8_t buf[4];
      // Every pool entry is a valid scalar value that encodes to 1 to 4 bytes, so the strings stay
      // valid UTF-8, which reference() requires.
      const auto len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(pool[rng() % std::size(pool)]), buf);
      s.append(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    }
    ASSERT_EQ(normalized(s), reference(s)) << "name " << s;
  }
}

TEST(NormalizeName, NamesUnicodeVersion) {
  EXPECT_FALSE(normalization_unicode_version().empty());
}

}  // namespace
}  // namespace vorna::engine
