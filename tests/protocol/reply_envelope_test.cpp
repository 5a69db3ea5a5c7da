/*
 * Tests read_reply_envelope, which reads only the top-level keys of a JSON reply. It reads id and
 * generation as unsigned integers and records global_generation's presence apart from its value.
 * It also sets a duplicate-key flag, derives succeeded() from ok, and keeps the raw text of a set
 * of logged fields. Input that is not exactly one JSON value is refused; a top-level array parses
 * but is not an object.
 */
#include "protocol/reply_envelope.h"

#include <gtest/gtest.h>

namespace vorna::protocol {
namespace {

TEST(ReplyEnvelopeTest, ReadsTheTopLevelFieldsOnly) {
  // In the first row, 4294967296 is 2^32, so generation holds more than 32 bits. In the third row,
  // -1, 1.5 and 2^64 all leave the values empty while global_generation still counts as present.
  // In the last row, the repeated generation yields its last value, 2, and sets duplicate.
  const struct {
    std::string_view reply;
    std::optional<uint64_t> id, generation;
    bool global_present;
    std::optional<uint64_t> global;
    bool duplicate;
  } rows[] = {
      {R"({"generation":4294967296,"id":7,"ok":true})", 7, 4294967296, false, std::nullopt, false},
      // Nested fields of the same names are not the envelope's.
      {R"( {"rows":[{"id":1,"generation":2}],"id":3,"x":{"generation":9},"generation":5} )", 3, 5, false,
       std::nullopt, false},
      {R"({"id":-1,"generation":1.5,"global_generation":18446744073709551616})", std::nullopt, std::nullopt, true,
       std::nullopt, false},
      {R"({"id":"7","generation":null,"global_generation":4})", std::nullopt, std::nullopt, true, 4, false},
      // An escaped spelling is the same key, as the client reads it.
      {R"({"\u0069d":4,"generation":1,"generation":2})", 4, 2, false, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    auto read = read_reply_envelope(row.reply);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->object);
    EXPECT_EQ(read->id.value, row.id);
    EXPECT_EQ(read->generation.value, row.generation);
    EXPECT_EQ(read->global_generation.present, row.global_present);
    EXPECT_EQ(read->global_generation.value, row.global);
    EXPECT_EQ(read->duplicate, row.duplicate);
  }
}

TEST(ReplyEnvelopeTest, FindsTheLoggedFieldsAsWritten) {
  const std::string reply =
      R"({"ok":true,"rows":[{"rows":[1,2]},[],3],"total" : 1e3,"view":"ma\u0070","volumes":{"a":1},)"
      R"("offset":0,"offset":7,"x":{"ok":false,"code":"inner"}})";
  auto read = read_reply_envelope(reply);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->succeeded());
  const auto& field = read->logged;
  EXPECT_EQ(field_text(reply, field.total), "1e3");
  EXPECT_EQ(field_text(reply, field.view), R"("ma\u0070")");
  EXPECT_EQ(field_text(reply, field.offset), "7");  // the last of a repeated key
  EXPECT_EQ(field_text(reply, field.code), "null");  // a nested field is not the reply's
  EXPECT_EQ(field_count(field.rows), 3u);
  EXPECT_EQ(field_count(field.volumes), 0u);  // not an array
  // Only a literal true in a top-level ok succeeds: a string, a number, a missing key or a nested
  // ok all fail.
  for (std::string_view other : {R"({"ok":"true"})", R"({"ok":1})", R"({})", R"({"x":{"ok":true}})"}) {
    SCOPED_TRACE(other);
    auto not_ok = read_reply_envelope(other);
    ASSERT_TRUE(not_ok);
    EXPECT_FALSE(not_ok->succeeded());
  }
}

TEST(ReplyEnvelopeTest, RefusesWhatIsNotOneJsonValue) {
  // Refused in turn: empty input, an unclosed object, a trailing comma in an object, text after
  // the value, a trailing comma in an array, and a raw control byte inside a string.
  for (std::string_view bad : {"", "{", R"({"id":1,})", R"({"id":1} x)", R"({"rows":[1,]})", "{\"id\":1,\"s\":\"\x01\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_reply_envelope(bad));
  }
  auto array = read_reply_envelope("[1,2]");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->object);
}

}  // namespace
}  // namespace vorna::protocol
