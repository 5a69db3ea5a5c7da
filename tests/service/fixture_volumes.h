// tests/service/fixture_volumes.h: the two small volumes most reply tests
// read.
//
//   /vol/                              /data/
//     docs/     Readme.TXT 10            a.txt 5
//               a.txt 5                  readme.txt 10
//               big.bin 5000             sub/  README.TXT 11
//     photos/   README.txt 10                  readme.txt 10
//               img.jpg (size unknown)   x.log 5000
//     empty/
//     denied/   (listing refused)
//     top.txt 0 (no time)
//
// In volume order /data/ comes first.
#pragma once

#include <cstdint>
#include <span>

#include <gtest/gtest.h>

#include "tests/service/test_index.h"

namespace vorna::service::testing {

// FILETIME of a Unix millisecond time.
constexpr uint64_t filetime_of_ms(int64_t ms) {
  return 116444736000000000ull + static_cast<uint64_t>(ms) * 10000;
}
inline constexpr int64_t fixture_ms = 1700000000000;

inline engine::CollectedVolume vol_volume() {
  HandVolume v("/vol/");
  const uint64_t t = filetime_of_ms(fixture_ms);
  const uint32_t docs = v.dir(0, "docs");
  const uint32_t photos = v.dir(0, "photos");
  v.dir(0, "empty");
  v.dir(0, "denied", engine::FolderStatus::denied);
  v.file(0, "top.txt", {.size = 0, .file_id = 10, .mtime = 0});
  v.file(docs, "Readme.TXT", {.size = 10, .file_id = 11, .mtime = t});
  v.file(docs, "a.txt", {.size = 5, .file_id = 12, .mtime = t});
  v.file(docs, "big.bin", {.size = 5000, .file_id = 13, .mtime = t});
  v.file(photos, "README.txt", {.size = 10, .file_id = 14, .mtime = t});
  v.file(photos, "img.jpg", {.size = engine::unknown_u64, .file_id = 15, .mtime = t});
  return v.take();
}

inline engine::CollectedVolume data_volume() {
  HandVolume v("/data/");
  const uint64_t t = filetime_of_ms(fixture_ms);
  const uint32_t sub = v.dir(0, "sub");
  v.file(0, "a.txt", {.size = 5, .file_id = 20, .mtime = t});
  v.file(0, "readme.txt", {.size = 10, .file_id = 21, .mtime = t});
  v.file(0, "x.log", {.size = 5000, .file_id = 22, .mtime = t});
  v.file(sub, "README.TXT", {.size = 11, .file_id = 23, .mtime = t});
  v.file(sub, "readme.txt", {.size = 10, .file_id = 24, .mtime = t});
  return v.take();
}

// A TestIndex holding both volumes.
struct FixtureIndex : TestIndex {
  FixtureIndex() {
    publish(vol_volume(), 1);
    publish(data_volume(), 2);
  }
};

// One request that must fail: its payload, and the reply's code and message.
struct ErrorRow {
  const char* payload;
  const char* code;
  const char* message;
};

// Sends each row's payload (id 1) to a FixtureIndex, whose generation is 102,
// and checks the error reply.
inline void expect_error_replies(FixtureIndex& index, std::span<const ErrorRow> rows) {
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto reply = index.request(row.payload);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["code"], row.code);
    EXPECT_EQ(reply["message"], row.message);
    EXPECT_EQ(reply["generation"], 102);
    EXPECT_EQ(reply["id"], 1);
  }
}

}  // namespace vorna::service::testing
