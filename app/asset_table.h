// app/asset_table.h: the pages compiled into the program. The build
// (app/embedgen) compresses each file that the application configuration
// lists with Brotli and writes one constant table, sorted by key; pages are
// decompressed when served.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorna::app {

struct Asset {
  std::string_view key;   // "/index.html": the path below the pages folder
  std::string_view mime;  // the Content-Type it is served with
  const unsigned char* data;
  size_t compressed_bytes;
  size_t plain_bytes;
};

struct AssetTable {
  std::span<const Asset> assets;                 // sorted by key, byte order
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of each script, in key order
  std::string_view index_html_plain;             // index.html as authored; empty when absent
  std::string_view content_security_policy;      // as configured
  std::span<const std::string_view> commands;    // the commands the pages may call
  std::span<const std::string_view> events;      // the events the pages may listen to
  std::string_view identifier;                   // the application identifier
};

// The table the program was built with (defined by the generated source).
[[nodiscard]] const AssetTable& compiled_assets() noexcept;

// The record whose key is exactly `key`, or null.
[[nodiscard]] const Asset* find_asset(const AssetTable& table, std::string_view key) noexcept;

// find_asset, then `key`+".html", `key`+"/index.html", then "/index.html".
[[nodiscard]] const Asset* resolve_asset(const AssetTable& table, std::string_view key);

// The plain bytes of a record, or the decoder's complaint.
[[nodiscard]] std::expected<std::string, std::string> decompress_asset(const Asset& asset);

// The policy an HTML page is served with: the configured one with the script
// hashes added to script-src.
[[nodiscard]] std::string page_content_security_policy(const AssetTable& table);

// Whether the main page carries the duplicates view (the tray's item is
// enabled then).
[[nodiscard]] bool has_dup_view(const AssetTable& table) noexcept;

// Whether the pages may call `name` (byte-exact).
[[nodiscard]] bool command_allowed(const AssetTable& table, std::string_view name) noexcept;

}  // namespace vorna::app
