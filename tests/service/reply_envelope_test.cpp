/*
 * Tests read_reply_envelope, which reads a reply's top-level id, generation and global_generation,
 * marks duplicate keys, and ignores nested fields with the same names.
 */
#include "service/reply_envelope.h"

#include <gtest/gtest.h>

namespace vorna::service {
namespace {

TEST(ReplyEnvelopeTest, ReadsTheTopLevelFieldsOnly) {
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

TEST(ReplyEnvelopeTest, RefusesWhatIsNotOneJsonValue) {
  // Empty text, a cut-off object, trailing commas, text after the value and a raw control
  // character inside a string are all refused.
  for (std::string_view bad : {"", "{", R"({"id":1,})", R"({"id":1} x)", R"({"rows":[1,]})", "{\"id\":1,\"s\":\"\x01\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_reply_envelope(bad));
  }
  auto array = read_reply_envelope("[1,2]");
  ASSERT_TRUE(array);
  // An array is valid JSON, so the read succeeds but is marked as not an object.
  EXPECT_FALSE(array->object);
}

}  // namespace
}  // namespace vorna::service
