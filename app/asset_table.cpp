/*
 * Looks up, decompresses and describes the compiled page table. Lookups binary-search the
 * key-sorted assets, and resolve_asset layers path fallbacks over that search. Records are
 * decompressed only when served. The page policy is the configured text with the script hashes
 * spliced into its script-src directive.
 */
#include "app/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vorna::app {

const Asset* find_asset(const AssetTable& table, std::string_view key) noexcept {
  // The lower_bound search is only correct while the assets stay sorted by key in byte order; it
  // finds the first key not below `key`.
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  if (it == table.assets.end() || it->key != key) return nullptr;
  return &*it;
}

const Asset* resolve_asset(const AssetTable& table, std::string_view key) {
  if (const Asset* a = find_asset(table, key)) return a;
  const std::string k(key);
  // For "/docs/" the tries are "/docs/", "/docs/.html", then "/docs/index.html" once trailing
  // slashes are stripped, and finally "/index.html"; a table without "/index.html" yields null.
  if (const Asset* a = find_asset(table, k + ".html")) return a;
  std::string dir = k;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (const Asset* a = find_asset(table, dir + "/index.html")) return a;
  return find_asset(table, "/index.html");
}

std::expected<std::string, std::string> decompress_asset(const Asset& asset) {
  // The output is sized to the recorded plain length, and the decoder must fill exactly that much.
  std::string out(asset.plain_bytes, '\0');
  size_t size = out.size();
  const auto rc = BrotliDecoderDecompress(asset.compressed_bytes, asset.data, &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  // A decoder failure and a length mismatch both fail the same way.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_bytes) {
    return std::unexpected("asset " + std::string(asset.key) + " does not decompress");
  }
  return out;
}

std::string page_content_security_policy(const AssetTable& table) {
  std::string policy(table.content_security_policy);
  std::string hashes;
  for (std::string_view h : table.script_hashes) {
    hashes += ' ';
    hashes += h;
  }
  const std::string_view directive = "script-src 'self'";
  const size_t at = policy.find(directive);
  // With "script-src 'self';" and one hash 'sha256-x' the result reads "script-src 'self'
  // 'sha256-x';". Only the first match is extended, and a policy without the directive is returned
  // unchanged.
  if (at != std::string::npos) policy.insert(at + directive.size(), hashes);
  return policy;
}

bool has_dup_view(const AssetTable& table) noexcept {
  return table.index_html_plain.find("id=\"mode-dup\"") != std::string_view::npos;
}

bool command_allowed(const AssetTable& table, std::string_view name) noexcept {
  return std::find(table.commands.begin(), table.commands.end(), name) != table.commands.end();
}

}  // namespace vorna::app
