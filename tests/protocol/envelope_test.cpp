/*
 * Tests parse_envelope, which turns a JSON request text into an Envelope or into one failure text
 * that names the first fault and its line and column. An Envelope is an id plus one of five
 * request kinds. The accepted rows pair payloads with the Envelope they must equal. They show
 * defaults for absent fields, that null equals absent, that keys foreign to the kind are ignored,
 * and how escapes and white space are handled. The refused rows pin both the exact message and the
 * position, and so the order in which faults are found. Further tests fix the nesting limit and
 * single-pass handling of large values.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::protocol {
namespace {

std::string refused(std::string_view message, int line, int column) {
  return "요청 해석 실패: " + std::string(message) + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

// Folds success and failure into one string so EXPECT_EQ can compare them; "<accepted>" marks
// success.
std::string error_of(const std::expected<Envelope, std::string>& parsed) {
  return parsed ? "<accepted>" : parsed.error();
}

struct Accepted {
  std::string payload;
  Envelope expected;
};

TEST(ParseEnvelope, AcceptsRequestsWithTheirDefaults) {
  SearchRequest full_search;
  full_search.query = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  full_search.sort = "size";
  full_search.desc = true;
  full_search.offset = 200;
  full_search.limit = 200;
  full_search.generation = 12;
  full_search.files_only = true;
  DuplicatesRequest full_dups;
  full_dups.exclude_paths = {"/a", "/b"};
  full_dups.scope = "/home/";
  full_dups.offset = 5;
  full_dups.limit = 9;
  full_dups.generation = 3;
  SizeRequest bigfiles;
  bigfiles.view = "bigfiles";
  bigfiles.limit = 1000;
  SearchRequest nul_query;
  nul_query.query = std::string("a\0b", 3);

  // A numeric type picks a kind by its index in the order status, generation, duplicates, search,
  // size, so 3 is search and 2 is duplicates. The largest u64 is accepted as an id.
  const Accepted rows[] = {
      {R"({"id":1,"type":"status"})", {1, StatusRequest{}}},
      // Keys that are not the kind's are ignored, whatever their type and count.
      {R"({"id":1,"type":"status","query":5,"query":6,"limit":"x"})", {1, StatusRequest{}}},
      {R"({"id":2,"type":"generation"})", {2, GenerationRequest{}}},
      {R"({"id":7,"type":"search"})", {7, SearchRequest{}}},
      {R"({"id":7,"type":"search","generation":null,"scope":null})", {7, SearchRequest{}}},
      {R"({"id":7,"type":3})", {7, SearchRequest{}}},
      {R"({"id":0,"type":"size"})", {0, SizeRequest{}}},
      {R"({"id":0,"type":"size","scope":null,"view":"bigfiles","limit":1000})", {0, bigfiles}},
      {R"({"id":4,"type":"duplicates"})", {4, DuplicatesRequest{}}},
      {R"({"type":"search","query":"caf\u00e9 \ud83d\ude00","scope":null,"sort":"size","desc":true,)"
       R"("offset":200,"limit":200,"generation":12,"files_only":true,"id":9})",
       {9, full_search}},
      {R"({"id":2,"type":2,"exclude_paths":["/a","/b"],"scope":"/home/","offset":5,"limit":9,)"
       R"("generation":3,"query":"ignored","view":1.5})",
       {2, full_dups}},
      {R"({"id":3,"type":"search","query":"a\u0000b"})", {3, nul_query}},
      // Escaped keys are the same keys.
      {R"({"\u0069d":5,"typ\u0065":"status"})", {5, StatusRequest{}}},
      {" \t\r\n{\"id\":18446744073709551615,\"type\":\"status\"} \n", {18446744073709551615u, StatusRequest{}}},
      // Ignored values may be any well-formed JSON, numbers of any size included.
      {R"({"id":1,"type":"status","x":1e999999,"y":-123456789012345678901234567890,"z":[{"a":[]}]})",
       {1, StatusRequest{}}},
  };
  for (const Accepted& row : rows) {
    SCOPED_TRACE(row.payload);
    auto parsed = parse_envelope(row.payload);
    // Prints the failure text, so a wrongly refused row shows why.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, row.expected);
  }
}

struct Refused {
  std::string payload;
  std::string error;
};

TEST(ParseEnvelope, RefusesWithTheFirstFaultAndItsPosition) {
  const Refused rows[] = {
      {"", refused("EOF while parsing a value", 1, 0)},
      {" \n ", refused("EOF while parsing a value", 2, 1)},
      {"[1]", refused("invalid type: sequence, expected struct Envelope", 1, 1)},
      {"5", refused("invalid type: integer `5`, expected struct Envelope", 1, 1)},
      {R"("x")", refused(R"(invalid type: string "x", expected struct Envelope)", 1, 3)},
      // id: decoded while reading, so its faults come before later syntax faults.
      {R"({"id":-5,"type":"status"})", refused("invalid value: integer `-5`, expected u64", 1, 8)},
      {R"({"id":-0,"type":"status"})", refused("invalid value: integer `-0`, expected u64", 1, 8)},
      {R"({"id":-1,)", refused("invalid value: integer `-1`, expected u64", 1, 8)},
      {R"({"id":1.5})", refused("invalid type: floating point `1.5`, expected u64", 1, 9)},
      {R"({"id":1e3})", refused("invalid type: floating point `1e3`, expected u64", 1, 9)},
      {R"({"id":"7"})", refused(R"(invalid type: string "7", expected u64)", 1, 9)},
      {R"({"id":true})", refused("invalid type: boolean `true`, expected u64", 1, 10)},
      {R"({"id":null})", refused("invalid type: null, expected u64", 1, 10)},
      {R"({"id":[1,)", refused("invalid type: sequence, expected u64", 1, 7)},
      {R"({"id":{)", refused("invalid type: map, expected u64", 1, 7)},
      {R"({"id":18446744073709551616,"type":"status"})",
       refused("invalid value: integer `18446744073709551616`, expected u64", 1, 26)},
      {R"({"id":1,"id":1,"type":"status"})", refused("duplicate field `id`", 1, 12)},
      // Faults found after the object: at its closing brace, in the order
      // missing id, type, the kind's fields, trailing characters.
      {R"({"type":5})", refused("missing field `id`", 1, 10)},
      {"{\n  \"type\": \"status\"\n}", refused("missing field `id`", 3, 1)},
      {R"({"id":1})", refused("missing field `type`", 1, 8)},
      {R"({"id":1} x)", refused("missing field `type`", 1, 8)},
      {R"({"id":1,"type":5})", refused("invalid value: integer `5`, expected variant index 0 <= i < 5", 1, 17)},
      {R"({"id":1,"type":99999999999999999999})",
       refused("invalid value: integer `99999999999999999999`, expected variant index 0 <= i < 5", 1, 36)},
      {R"({"id":1,"type":-1})", refused("invalid type: integer `-1`, expected variant identifier", 1, 18)},
      {R"({"id":1,"type":null})", refused("invalid type: null, expected variant identifier", 1, 20)},
      {R"({"id":1,"type":"Search"})",
       refused("unknown variant `Search`, expected one of `status`, `generation`, `duplicates`, `search`, `size`",
               1, 24)},
      // The first `type` is judged when met, before a second one is seen.
      {R"({"id":1,"type":"x","type":"status"})",
       refused("unknown variant `x`, expected one of `status`, `generation`, `duplicates`, `search`, `size`", 1,
               35)},
      {R"({"id":1,"type":"status","type":"search"})", refused("duplicate field `type`", 1, 40)},
      {R"({"id":1,"type":"size","view":null})", refused("invalid type: null, expected a string", 1, 34)},
      {R"({"id":1,"type":"search","limit":100.0})",
       refused("invalid type: floating point `100.0`, expected u64", 1, 38)},
      {R"({"id":1,"type":"search","limit":-1})", refused("invalid value: integer `-1`, expected u64", 1, 35)},
      {R"({"id":1,"type":"search","limit":1,"limit":2})", refused("duplicate field `limit`", 1, 44)},
      // Within a kind, member order decides: a bad value before its duplicate.
      {R"({"id":1,"type":"search","limit":"x","limit":2})",
       refused(R"(invalid type: string "x", expected u64)", 1, 46)},
      {R"({"id":1,"type":"search","desc":"yes"})",
       refused(R"(invalid type: string "yes", expected a boolean)", 1, 37)},
      {R"({"id":1,"type":"search","query":null})", refused("invalid type: null, expected a string", 1, 37)},
      {R"({"id":1,"type":"duplicates","exclude_paths":["/a",5]})",
       refused("invalid type: integer `5`, expected a string", 1, 53)},
      {R"({"id":1,"type":"duplicates","exclude_paths":"a\"b\n"})",
       refused(R"(invalid type: string "a\"b\n", expected a sequence)", 1, 53)},
      {R"({"id":1,"type":"status"} {})", refused("trailing characters", 1, 26)},
      // Syntax faults.
      {R"({"id":1,})", refused("trailing comma", 1, 9)},
      {R"({"id" 1})", refused("expected `:`", 1, 7)},
      {R"({id:1})", refused("key must be a string", 1, 2)},
      {R"({"id":1 "type"})", refused("expected `,` or `}`", 1, 9)},
      {"{\n\"id\":1,\n\"type\":\"status\"\n]", refused("expected `,` or `}`", 4, 1)},
      {R"({"id":1,"type":"status")", refused("EOF while parsing an object", 1, 23)},
      {R"({"id":1,"type":"sta)", refused("EOF while parsing a string", 1, 19)},
      {R"({"id":1,"x":[1,2})", refused("expected `,` or `]`", 1, 17)},
      {R"({"id":1,"x":[1,]})", refused("trailing comma", 1, 16)},
      {R"({"id":1,"x":[)", refused("EOF while parsing a list", 1, 13)},
      {R"({"id":01})", refused("invalid number", 1, 8)},
      {R"({"id":1,"x":-})", refused("invalid number", 1, 14)},
      {R"({"id":1,"x":1.})", refused("invalid number", 1, 15)},
      {R"({"id":1,"x":1e+})", refused("invalid number", 1, 16)},
      {R"({"id":1,"x":tru})", refused("expected `true`", 1, 16)},
      {R"({"id":1,"x":nul)", refused("EOF while parsing a value", 1, 15)},
      {R"({"id":1,"x":+1})", refused("expected value", 1, 13)},
      {R"({"id":1,"x":})", refused("expected value", 1, 13)},
      {R"({"id":1,"x":"a\qb"})", refused("invalid escape", 1, 16)},
      {R"({"id":1,"x":"\u12G4"})", refused("invalid unicode escape", 1, 18)},
      {R"({"id":1,"x":"\ud800"})", refused("lone leading surrogate in hex escape", 1, 20)},
      {R"({"id":1,"x":"\ud800\u0041"})", refused("lone leading surrogate in hex escape", 1, 25)},
      {R"({"id":1,"x":"\udc00"})", refused("lone trailing surrogate in hex escape", 1, 19)},
      {"{\"id\":1,\"x\":\"a\tb\"}", refused("control character (\\u0000-\\u001F) found while parsing a string", 1, 15)},
      {"{\"id\":1,\"x\":\"\xFF\"}", refused("invalid UTF-8 in string", 1, 14)},
      {"{\"id\":1,\"x\":\"\xC0\xAF\"}", refused("invalid UTF-8 in string", 1, 14)},       // overlong
      {"{\"id\":1,\"x\":\"\xED\xA0\x80\"}", refused("invalid UTF-8 in string", 1, 15)},  // surrogate
      {"{\"id\":1,\"x\":\"\xF4\x90\x80\x80\"}", refused("invalid UTF-8 in string", 1, 15)},  // past U+10FFFF
      {"{\"id\":1,\"x\":\"\xE2\x82\"}", refused("invalid UTF-8 in string", 1, 16)},      // cut short
      {"{\"id\":1,\"x\":\xC3\xA9}", refused("expected value", 1, 13)},
      {"\xEF\xBB\xBF{\"id\":1,\"type\":\"status\"}", refused("expected value", 1, 1)},
  };
  // Each row must be refused with exactly the listed text, not merely refused.
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.payload);
    auto parsed = parse_envelope(row.payload);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), row.error);
  }
}

// The envelope object counts as level 1, so 126 nested arrays reach level 127 and pass. The 127th
// array would be level 128 and fails.
TEST(ParseEnvelope, LimitsNestingTo127Levels) {
  auto nested = [](size_t arrays) {
    return R"({"id":1,"type":"status","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The envelope's own object is level 1.
  EXPECT_TRUE(parse_envelope(nested(126)));
  // The prefix is 28 characters, so nested(127) fails at column 28 + 127 = 155, the last opening
  // bracket.
  const size_t prefix = std::string(R"({"id":1,"type":"status","x":)").size();
  EXPECT_EQ(error_of(parse_envelope(nested(127))),
            refused("recursion limit exceeded", 1, static_cast<int>(prefix + 127)));
  // Far deeper input fails at the same place without exhausting the stack.
  EXPECT_EQ(error_of(parse_envelope(nested(500000))),
            refused("recursion limit exceeded", 1, static_cast<int>(prefix + 127)));
  // This payload has no type and is never closed, yet the depth fault comes first because missing
  // fields are judged only at the closing brace. The 126 objects of 5 characters after the
  // 12-character prefix fill levels 2 to 127, and the next opening brace is level 128.
  std::string objects = R"({"id":1,"x":)";
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  EXPECT_EQ(error_of(parse_envelope(objects)), refused("recursion limit exceeded", 1, 12 + 126 * 5 + 1));
}

TEST(ParseEnvelope, TakesLargeValuesInOnePass) {
  // A string and a number that fill most of a 1 MiB request.
  const std::string query(600000, 'q');
  const std::string digits(400000, '7');
  // "pad" is an ignored key, so its 400,000-digit number must be accepted whatever its size.
  auto parsed = parse_envelope(R"({"id":1,"type":"search","query":")" + query + R"(","pad":)" + digits + "}");
  ASSERT_TRUE(parsed) << parsed.error();
  // std::get throws if the request is not a SearchRequest, failing the test.
  EXPECT_EQ(std::get<SearchRequest>(parsed->request).query, query);
}

}  // namespace
}  // namespace vorna::protocol
