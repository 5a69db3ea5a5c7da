// app/update_manifest.h: the update manifest, validated before anything of
// it is kept, and the semantic versions it is compared by.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::app {

// A Semantic Versioning 2.0.0 version: major.minor.patch, then optional
// "-" pre-release identifiers and "+" build identifiers.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // empty: a release
  std::vector<std::string> build;  // never affects precedence except as the last tie-break
};

// Parses the whole text (nothing before or after); the error is the
// parser's message in English.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: numbers, then the pre-release part (a release ranks above its
// pre-releases; identifiers dot by dot, numeric ones numerically and below
// alphanumeric ones, alphanumeric ones in ASCII order, a shorter list lower
// when its identifiers all match), then the build part the same way as the
// last key. Negative, zero or positive.
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);

struct UpdateManifest {
  std::string version;            // trimmed
  std::string url;                // trimmed
  std::string sha256;             // trimmed, ASCII letters lowered
  std::string minisig;            // `minisig`, else `signature`; exactly as received
  std::vector<std::string> args;  // the string elements of `args`; "/S", "/R" without an array
  std::string notes;              // trimmed; empty when missing
  bool operator==(const UpdateManifest&) const = default;
};

[[nodiscard]] inline UpdateManifest clone_update_manifest(const UpdateManifest& m) { return m; }

// Reads the manifest document and checks it in this order, stopping at the
// first failure, whose Korean text is the result:
//   not one JSON value          "매니페스트 JSON 오류: {}"
//   version not semver          "매니페스트 version이 semver가 아닙니다: {}"
//   an argument not /S or /R    "허용되지 않은 설치 인자라 업데이트를 거부합니다: {}(허용 /S · /R)"
//   url not https               "매니페스트 url은 https여야 합니다"
//   sha256 not 64 hex digits    "매니페스트 sha256은 16진수 64자여야 합니다"
//   no signature text           "매니페스트에 minisig(서명)가 없습니다"
[[nodiscard]] std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view document);

// `text` in double quotes, with backslash escapes for quotes, backslashes
// and control characters ("\n", "\u{1b}").
[[nodiscard]] std::string quote_escaped(std::string_view text);

}  // namespace vorna::app
