/*
 * Tests search and related row-bearing replies built by the worker over fixture indexes. The cases
 * cover the exact text of one row, cutting a page at whole rows under a byte bound, and how size
 * states and missing times appear. They also cover sort names and orders, which error wins when
 * several apply, page caps, scope trimming, and the path_bytes field on rows whose path is not
 * UTF-8. FixtureIndex is used as a ready-made index, while TestIndex is filled with publish or
 * publish_synthetic. request() takes the request text and returns the reply as JSON, which the
 * cases inspect field by field.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/utf8.h"
#include "service/worker/paged_replies.h"
#include "tests/service/fixture_volumes.h"

namespace vorna::service {
namespace {

using testing::FixtureIndex;
using testing::HandVolume;
using testing::TestIndex;
using testing::without_elapsed;

TEST(SearchReplyTest, OneRowByteExact) {
  FixtureIndex index;
  const uint32_t id = index.id_of("/vol/", "docs/big.bin");
  // The query "BIG" matches big.bin, so matching ignores case.
  const auto reply = index.request(R"({"id":3,"type":"search","query":"BIG"})");
  // elapsed_ms varies from run to run, so it is compared through without_elapsed, and only its
  // type is checked afterwards.
  EXPECT_EQ(without_elapsed(reply),
            R"({"desc":false,"elapsed_ms":0,"generation":102,"global_generation":102,"id":3,)"
            R"("newer":false,"offset":0,"ok":true,"rows":[{"id":)" +
                std::to_string(id) +
                R"(,"is_dir":false,"location":"/vol/docs","mtime_ms":1700000000000,"name":"big.bin",)"
                R"("path":"/vol/docs/big.bin","size":5000,"size_state":"known","volume":"/vol/"}],)"
                R"("sort":"name","total":1})");
  EXPECT_TRUE(reply["elapsed_ms"].is_number_float());
}

TEST(SearchReplyTest, APageIsCutAtWholeRowsUnderItsByteBound) {
  const Json row = {{"name", std::string(90, 'n')}};
  // One row costs its own text bound plus one byte for the comma or bracket that follows it.
  const uint64_t row_bytes = reply_text_bound(row) + 1;  // a separator counted per row
  const struct {
    uint64_t bound;
    size_t rows_in;
    size_t held;
    bool cut;
  } cases[] = {
      {10 * row_bytes, 10, 10, false},   // exactly full
      {10 * row_bytes - 1, 10, 9, true},  // one byte short
      {3 * row_bytes + 5, 10, 3, true},
      {row_bytes - 1, 4, 0, true},        // not even the first row fits
      {row_bytes, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bound << " " << c.rows_in);
    PageRows page(c.bound);
    for (size_t i = 0; i < c.rows_in; ++i) page.add(row);
    EXPECT_EQ(page.size(), c.held);
    EXPECT_EQ(page.cut(), c.cut);
    Json reply = {{"id", 4}, {"ok", true}, {"generation", 9}, {"global_generation", 11}};
    reply = with_page_rows(std::move(reply), std::move(page), "search", c.rows_in);
    if (c.cut && c.held == 0) {
      // A page that could hold no row becomes a reply_too_large error that keeps the id and takes
      // its generation from global_generation (11, not 9).
      EXPECT_EQ(reply["code"], code_reply_too_large);
      EXPECT_EQ(reply["id"], 4);
      EXPECT_EQ(reply["generation"], 11);
      EXPECT_FALSE(reply.contains("rows"));
    } else {
      EXPECT_EQ(reply["rows"].size(), c.held);
      // The rows with a comma after each but the last, and the brackets.
      EXPECT_LE(serialize_reply(reply["rows"]).size(), c.bound + 1);
      if (c.cut) {
        // A cut page records the bound it was cut at and how many rows it kept.
        EXPECT_EQ(reply["cut"], (Json{{"byte_bound", c.bound}, {"rows", c.held}}));
      } else {
        EXPECT_FALSE(reply.contains("cut"));
      }
    }
  }
}

TEST(SearchReplyTest, RowsShowSizeStatesAndMissingTimes) {
  FixtureIndex index;
  const struct {
    const char* query;
    const char* size;  // as written in the row
    const char* size_state;
    bool has_mtime;
  } rows[] = {
      {"img.jpg", "null", "unknown", true},  // a file of unknown size
      {"photos", "10", "partial", false},    // one unknown file below
      {"denied", "null", "unknown", false},  // empty and refused
      {"empty", "0", "known", false},        // empty and readable; folders here have no time
      {"top.txt", "0", "known", false},      // no modification time
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    const auto reply = index.request(R"({"id":1,"type":"search","query":")" + std::string(row.query) + "\"}");
    ASSERT_EQ(reply["total"], 1);
    const auto& r = reply["rows"][0];
    // dump() shows whether size is written as null or as a number.
    EXPECT_EQ(r["size"].dump(), row.size);
    EXPECT_EQ(r["size_state"], row.size_state);
    EXPECT_EQ(!r["mtime_ms"].is_null(), row.has_mtime);
  }
}

TEST(SearchReplyTest, SortTextsAndOrders) {
  FixtureIndex index;
  const struct {
    const char* sort;  // null: absent
    bool desc;
    const char* reply_sort;
    std::vector<std::string> paths;
  } rows[] = {
      {nullptr, false, "name", {"/data/readme.txt", "/data/sub/README.TXT", "/data/sub/readme.txt",
                                "/vol/docs/Readme.TXT", "/vol/photos/README.txt"}},
      {"name", true, "name", {"/data/readme.txt", "/data/sub/README.TXT", "/data/sub/readme.txt",
                              "/vol/docs/Readme.TXT", "/vol/photos/README.txt"}},
      {"size", true, "size", {"/data/sub/README.TXT", "/data/readme.txt", "/data/sub/readme.txt",
                              "/vol/docs/Readme.TXT", "/vol/photos/README.txt"}},
      {"location", true, "path", {"/vol/photos/README.txt", "/vol/docs/Readme.TXT",
                                  "/data/sub/readme.txt", "/data/sub/README.TXT", "/data/readme.txt"}},
      {"modified", false, "mtime", {"/data/readme.txt", "/data/sub/README.TXT", "/data/sub/readme.txt",
                                    "/vol/docs/Readme.TXT", "/vol/photos/README.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sort ? row.sort : "(absent)");
    nlohmann::json request = {{"id", 1}, {"type", "search"}, {"query", "readme"}, {"desc", row.desc}};
    if (row.sort) request["sort"] = row.sort;
    const auto reply = index.request(request.dump());
    // The reply names the key it used, so "location" is reported as "path" and "modified" as
    // "mtime".
    EXPECT_EQ(reply["sort"], row.reply_sort);
    EXPECT_EQ(reply["desc"], row.desc);
    std::vector<std::string> paths;
    for (const auto& r : reply["rows"]) paths.push_back(r["path"]);
    EXPECT_EQ(paths, row.paths);
  }
}

TEST(SearchReplyTest, ErrorsAndTheirPrecedence) {
  FixtureIndex index;
  // An unknown sort is reported before a bad scope, and its message shows the sort text in debug
  // form.
  const testing::ErrorRow rows[] = {
      {R"({"id":1,"type":"search","sort":"Size"})", "bad_request", R"(알 수 없는 정렬: Some("Size"))"},
      {R"({"id":1,"type":"search","sort":""})", "bad_request", R"(알 수 없는 정렬: Some(""))"},
      {R"({"id":1,"type":"search","sort":"x","scope":"/nope"})", "bad_request",
       R"(알 수 없는 정렬: Some("x"))"},
      {R"({"id":1,"type":"search","scope":"/nope"})", "not_found", "/nope"},
      {R"({"id":1,"type":"search","scope":"/vol/top.txt"})", "not_found", "폴더가 아님: /vol/top.txt"},
  };
  testing::expect_error_replies(index, rows);
}

TEST(SearchReplyTest, PagesAreCappedAndLimitZeroCounts) {
  testing::TestIndex index;
  index.publish_synthetic("/big/", 6000);
  // A limit of 100000 is capped at 5000 rows, while total still counts all 6000.
  auto reply = index.request(R"({"id":1,"type":"search","limit":100000})");
  EXPECT_EQ(reply["total"], 6000);
  EXPECT_EQ(reply["rows"].size(), 5000u);
  // A limit of 0 returns only the count.
  reply = index.request(R"({"id":1,"type":"search","limit":0,"files_only":true})");
  EXPECT_GT(reply["total"].get<uint64_t>(), 0u);
  EXPECT_TRUE(reply["rows"].empty());
  // An offset equal to total gives an empty page, not an error.
  reply = index.request(R"({"id":1,"type":"search","offset":6000})");
  EXPECT_EQ(reply["total"], 6000);
  EXPECT_TRUE(reply["rows"].empty());
}

TEST(SearchReplyTest, ScopeTextIsTrimmedAndLimitsTheRows) {
  FixtureIndex index;
  // Spaces around the scope are trimmed, and only rows below /data/sub are counted.
  const auto reply = index.request(R"({"id":1,"type":"search","query":"readme","scope":"  /data/sub "})");
  EXPECT_EQ(reply["total"], 2);
  EXPECT_EQ(reply["generation"], 102);
  for (const auto& r : reply["rows"]) EXPECT_EQ(r["location"], "/data/sub");
}


// Names that are not UTF-8 (CP949 from an old archive, a lone 0xFF byte)
// show with U+FFFD; every row-bearing reply then carries the real bytes in
// path_bytes, and only on those rows.
TEST(LossyRowTest, RowsWhosePathIsNotUtf8CarryItsBytes) {
  const std::string folder_raw = "\xB9\xAE\xBC\xAD";    // CP949 문서
  const std::string hangul_raw = "\xC7\xD1\xB1\xDB.txt";  // CP949 한글.txt
  const std::string lone_raw = "a\xFF";
  // shown() gives the text that a row displays for raw bytes.
  const auto shown = [](std::string_view raw) {
    std::string out;
    append_utf8_lossy(out, raw);
    return out;
  };
  const std::string root = "/k/";
  const std::string folder_path = root + folder_raw;
  TestIndex index;
  {
    HandVolume v(root);
    // The folder is given both its displayed name and its raw bytes, and the files are marked
    // lossy with their raw bytes attached.
    const uint32_t docs = v.dir(0, shown(folder_raw), engine::FolderStatus::ok, folder_raw);
    v.file(docs, shown(hangul_raw), {.size = 300, .file_id = 1, .lossy = true, .raw = hangul_raw});
    v.file(docs, shown(lone_raw), {.size = 200, .file_id = 2, .lossy = true, .raw = lone_raw});
    v.file(0, shown(lone_raw), {.size = 200, .file_id = 3, .lossy = true, .raw = lone_raw});
    v.file(0, "plain.txt", {.size = 100, .file_id = 4});
    index.publish(v.take(), 1);
  }
  {
    // Here the mount point itself holds an invalid byte, so both rows on this volume carry
    // path_bytes even though b.txt is plain.
    HandVolume v("/mnt/\xFF/");  // a mount point that is not UTF-8 either
    v.file(0, "b.txt", {.size = 1, .file_id = 5});
    index.publish(v.take(), 2);
  }
  // The real path of each row, by the path it shows.
  const std::map<std::string, std::string> real = {
      {shown(folder_path), folder_path},
      {shown(folder_path + "/" + hangul_raw), folder_path + "/" + hangul_raw},
      {shown(folder_path + "/" + lone_raw), folder_path + "/" + lone_raw},
      {shown(root + lone_raw), root + lone_raw},
      {shown("/mnt/\xFF/"), "/mnt/\xFF/"},
      {shown("/mnt/\xFF/b.txt"), "/mnt/\xFF/b.txt"},
  };
  const struct {
    std::string request;
    const char* rows;  // the reply's list of rows
    size_t count;
  } cases[] = {
      {R"({"id":1,"type":"search","query":""})", "rows", 6},
      {R"({"id":1,"type":"size","view":"bigfiles","scope":"/k/"})", "rows", 4},
      {R"({"id":1,"type":"duplicates"})", "rows", 2},
      {R"({"id":1,"type":"size","scope":")" + shown(folder_path) + R"("})", "rows", 2},
      {R"({"id":1,"type":"size"})", "volumes", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Parsing the written text back checks the rows as a client would receive them, after invalid
    // bytes have been replaced.
    const auto reply = nlohmann::json::parse(serialize_reply(index.request(c.request)));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_EQ(reply[c.rows].size(), c.count) << reply.dump();
    for (const auto& row : reply[c.rows]) {
      const std::string path = row["path"];
      SCOPED_TRACE(path);
      EXPECT_TRUE(is_valid_utf8(path));
      const auto it = real.find(path);
      if (it == real.end()) {
        EXPECT_FALSE(row.contains("path_bytes"));
        continue;
      }
      ASSERT_TRUE(row.contains("path_bytes"));
      // path_bytes holds the raw path in percent-encoded form, and decoding it gives back the
      // exact bytes.
      EXPECT_EQ(row["path_bytes"], percent_encode_path(it->second));
      EXPECT_EQ(percent_decode_path(row["path_bytes"].get<std::string>()), it->second);
    }
  }
}

}  // namespace
}  // namespace vorna::service
