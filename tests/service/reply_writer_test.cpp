/*
 * Tests how worker replies are written: compact JSON with keys sorted at every level, the number
 * and text rules, the length bounds used before writing, the error reply shape, the debug form of
 * optional texts, the mapping between sort texts and keys, and path exclusion.
 */
#include "service/worker/reply_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "service/worker/exclusion_match.h"
#include "service/worker/sort_text.h"

namespace vorna::service {
namespace {

TEST(ReplyTest, KeysSortedAtEveryLevelAndCompact) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = 3;
  // 2^53 is written exactly as an integer, not as a double.
  reply["generation"] = uint64_t{1} << 53;
  reply["rows"] = Json::array({Json{{"volume", "/"}, {"is_dir", false}, {"id", 1}}});
  reply["elapsed_ms"] = 0.25;
  EXPECT_EQ(serialize_reply(reply),
            R"({"elapsed_ms":0.25,"generation":9007199254740992,"id":3,"ok":true,)"
            R"("rows":[{"id":1,"is_dir":false,"volume":"/"}]})");
}

TEST(ReplyTest, NumbersAndTexts) {
  const struct {
    Json value;
    const char* text;
  } rows[] = {
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {finite_or_null(-std::numeric_limits<double>::infinity()), "null"},
      {Json(0.1), "0.1"},
      {Json(1.0), "1.0"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(int64_t{-5}), "-5"},
      {Json("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")"},
      {Json("파일"), "\"파일\""},
      {Json(std::string("bad\xFFname")), "\"bad\xEF\xBF\xBDname\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(serialize_reply(row.value), row.text);
  }
}

TEST(ReplyTest, TextBoundIsTheWrittenLengthAndItsCeilingNeverLess) {
  const Json row = {{"id", 7}, {"is_dir", false}, {"location", "/v/한글 \"q\"\\"}, {"mtime_ms", nullptr},
                    {"name", "a\tb\x01\x7f"}, {"size", -3}, {"volume", "/"}};
  const struct {
    Json value;
    bool utf8;
  } rows[] = {
      {Json::object(), true},
      {Json::array(), true},
      {Json::array({1, true, nullptr, "x"}), true},
      {row, true},
      {Json::array({row, row, Json::object({{"rows", Json::array({row})}})}), true},
      {Json{{"elapsed_ms", 0.197125}, {"k", 1.0}}, true},
      {Json(std::string(3000, '\x1f')), true},
      {Json(std::string("bad\xFF\xFE\xC3name")), false},
      {Json(std::string("\xE2\x82")), false},
  };
  for (const auto& r : rows) {
    const std::string text = serialize_reply(r.value);
    SCOPED_TRACE(text.substr(0, 80));
    // For valid UTF-8 the bound equals the written length exactly. Each replaced invalid byte
    // grows on output, so there the bound may only be no smaller than the length.
    if (r.utf8) {
      EXPECT_EQ(reply_text_bound(r.value), text.size());
    } else {
      EXPECT_GE(reply_text_bound(r.value), text.size());
    }
    // For every value the ceiling is at least the bound, whether or not the text is valid UTF-8.
    EXPECT_GE(reply_text_ceiling(r.value), reply_text_bound(r.value));
  }
}

TEST(ReplyTest, ErrorReplyShape) {
  // An absent id is written as null, and the keys come out in sorted order like any reply.
  EXPECT_EQ(serialize_reply(error_reply(std::nullopt, 7, code_bad_request, "x")),
            R"({"code":"bad_request","generation":7,"id":null,"message":"x","ok":false})");
  EXPECT_EQ(serialize_reply(error_reply(4, 0, code_not_found, "/a")),
            R"({"code":"not_found","generation":0,"id":4,"message":"/a","ok":false})");
}

TEST(ReplyTest, DebugForm) {
  const struct {
    std::optional<std::string> text;
    const char* debug;
  } rows[] = {
      {std::nullopt, "None"},
      {"Size", R"(Some("Size"))"},
      {"", R"(Some(""))"},
      {"a\"b\\c", R"(Some("a\"b\\c"))"},
      {std::string("\t\r\n\0x", 5), R"(Some("\t\r\n\0x"))"},
      {"\x01\x7F", R"(Some("\u{1}\u{7f}"))"},
      {"a b\u00A0c", R"(Some("a b\u{a0}c"))"},
      {"이름", R"(Some("이름"))"},
      {"'", R"(Some("'"))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(debug_form(row.text), row.debug);
  }
}

TEST(ReplyTest, SortTexts) {
  using engine::SortKey;
  const struct {
    std::optional<std::string> text;
    std::optional<SortKey> key;
  } rows[] = {
      {std::nullopt, SortKey::Name}, {"name", SortKey::Name},     {"size", SortKey::Size},
      {"path", SortKey::Path},       {"location", SortKey::Path}, {"mtime", SortKey::Mtime},
      {"modified", SortKey::Mtime},  {"Name", std::nullopt},      {"", std::nullopt},
      {"size ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.value_or("(absent)"));
    EXPECT_EQ(sort_key_from_text(row.text), row.key);
  }
  // Path is named "path" and Mtime "mtime", whatever alias the request used.
  EXPECT_EQ(sort_key_name(SortKey::Path), "path");
  EXPECT_EQ(sort_key_name(SortKey::Mtime), "mtime");
}

TEST(ReplyTest, ExcludedPaths) {
  const std::vector<std::string> data{"/srv/data"};
  const std::vector<std::string> root{"/"};
  const struct {
    const char* path;
    const std::vector<std::string>* list;
    bool excluded;
  } rows[] = {
      {"/srv/data", &data, true},      {"/srv/data/", &data, true},
      {"/srv/data/x/y", &data, true},  {"/srv/database", &data, false},
      {"/srv/Data/x", &data, false},   {"/srv", &data, false},
      {"/anything", &root, true},      {"/", &root, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(path_is_excluded(row.path, *row.list), row.excluded);
  }
  // An empty list excludes nothing.
  EXPECT_FALSE(path_is_excluded("/srv/data", {}));
}

}  // namespace
}  // namespace vorna::service
