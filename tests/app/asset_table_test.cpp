/*
 * These tests build an AssetTable over three Brotli-packed assets and check how it behaves. Lookup
 * matches whole keys only, while resolve_asset falls back to the index page. Decompression
 * restores the exact text or fails on a truncated record. The policy, command and dup-view helpers
 * answer from the table's fields.
 */
#include "app/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna::app {
namespace {

using namespace std::literals;

std::string packed(const std::string& plain) {
  // The buffer is sized to Brotli's worst-case bound plus slack, so compression cannot run out of
  // room; size goes in as the capacity and comes back as the bytes written.
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  size_t size = out.size();
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // failure is still reported.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // Shrinks the buffer to the compressed length so the record's byte count matches the stream
  // exactly.
  out.resize(size);
  return out;
}

// A table like the generated one, over three pages.
struct Fixture {
  const std::string index = "<!DOCTYPE html><button id=\"mode-dup\">";
  // 3000 repeated bytes plus a newline compress far below their plain size of 3001, so a truncated
  // record is easy to make.
  const std::string app_js = std::string(3000, 'x') + "\n";
  const std::string nl = "\n";
  // These are declared before assets, so they are built first; assets point into their bytes and
  // are valid only while the Fixture lives.
  const std::string pi = packed(index), pa = packed(app_js), pn = packed(nl);
  // The last field is the plain length: 1 for "\n", 3001 for app_js. Keys are listed in byte
  // order.
  const Asset assets[3] = {
      {"/.gitkeep"sv, "application/octet-stream"sv, reinterpret_cast<const unsigned char*>(pn.data()), pn.size(), 1},
      {"/app.js"sv, "text/javascript"sv, reinterpret_cast<const unsigned char*>(pa.data()), pa.size(), app_js.size()},
      {"/index.html"sv, "text/html"sv, reinterpret_cast<const unsigned char*>(pi.data()), pi.size(), index.size()},
  };
  const std::string_view hashes[1] = {"'sha256-abc='"sv};
  const std::string_view commands[2] = {"engine"sv, "app_info"sv};
  AssetTable table{assets, hashes, index, "default-src 'self'; script-src 'self'; img-src 'self'"sv, commands, {}, "x"};
};

TEST(AssetTable, LooksUpWholeKeysWithThePageFallbacks) {
  Fixture f;
  struct Row {
    const char* key;
    const char* found;
  };
  // "/index", "/" and an unknown path all end at "/index.html"; exact keys, including the dot
  // file, resolve to themselves.
  const Row rows[] = {
      {"/app.js", "/app.js"},   {"/index", "/index.html"}, {"/", "/index.html"},
      {"/nope.css", "/index.html"}, {"/.gitkeep", "/.gitkeep"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const Asset* a = resolve_asset(f.table, row.key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->key, row.found);
  }
  // find_asset has no fallback: a prefix or a different case gives null.
  EXPECT_EQ(find_asset(f.table, "/app.j"), nullptr);
  EXPECT_EQ(find_asset(f.table, "/App.js"), nullptr);
  EXPECT_EQ(decompress_asset(*find_asset(f.table, "/.gitkeep")).value(), "\n");
  EXPECT_EQ(decompress_asset(*find_asset(f.table, "/app.js")).value(), f.app_js);
}

TEST(AssetTable, DamagedRecordIsAnError) {
  Fixture f;
  Asset broken = f.assets[1];
  // Halving the compressed length cuts the Brotli stream short, and decompress_asset reports an
  // error instead of partial text.
  broken.compressed_bytes /= 2;
  EXPECT_FALSE(decompress_asset(broken));
}

TEST(AssetTable, PolicyCommandsAndDupView) {
  Fixture f;
  // The hash is appended to script-src only; the other directives come through unchanged.
  EXPECT_EQ(page_content_security_policy(f.table),
            "default-src 'self'; script-src 'self' 'sha256-abc='; img-src 'self'");
  EXPECT_TRUE(has_dup_view(f.table));
  // Without the mode-dup button in the index text, has_dup_view turns false.
  f.table.index_html_plain = "<html>";
  EXPECT_FALSE(has_dup_view(f.table));
  EXPECT_TRUE(command_allowed(f.table, "engine"));
  EXPECT_FALSE(command_allowed(f.table, "Engine"));
  EXPECT_FALSE(command_allowed(f.table, "open_path"));
}

}  // namespace
}  // namespace vorna::app
