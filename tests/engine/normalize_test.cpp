#include "engine/normalize.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::engine {
namespace {

struct Row {
  const char* why;
  std::string name;
  std::string want;
};

TEST(NormalizeName, TableOfNames) {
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
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  for (size_t shift = 0; shift < 8; ++shift) {
    const std::string in = std::string(shift, '.') + all;
    std::string want = in;
    for (char& c : want) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    EXPECT_EQ(normalized(in), want) << "shift " << shift;
  }
}

TEST(NormalizeName, NamesUnicodeVersion) {
  EXPECT_FALSE(normalization_unicode_version().empty());
}

}  // namespace
}  // namespace vorna::engine
