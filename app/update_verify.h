// app/update_verify.h: checking a downloaded installer against its manifest
// and the update public key (minisign, prehashed Ed25519).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/update_manifest.h"
#include "platform/sealed_file.h"

namespace vorna::app {

// The update public key built into the program (the build setting
// VORNA_UPDATE_PUBLIC_KEY): the base64 text of a minisign public key, 56
// characters. Empty when the build set none, and then nothing verifies.
[[nodiscard]] std::string_view builtin_update_public_key() noexcept;

// A minisign public key: "Ed", an 8-byte key id, the Ed25519 public key.
struct MinisignKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 32> public_key;
};
[[nodiscard]] std::expected<MinisignKey, std::string> decode_minisign_key(std::string_view base64);

// A minisign signature file's four lines.
struct MinisignSignature {
  std::array<unsigned char, 2> algorithm;  // "ED" prehashed, "Ed" legacy
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 64> signature;
  std::string trusted_comment;  // after "trusted comment: "
  std::array<unsigned char, 64> global_signature;
};
[[nodiscard]] std::expected<MinisignSignature, std::string> decode_minisign_signature(std::string_view text);

// The version a signature vouches for: the "version:X.Y.Z" field of its
// trusted comment (fields separated by tabs or blanks), empty when none.
// The release script signs with
//   -t "version:<version>\tfile:<installer name>"
// so that an older signed installer cannot be offered as a newer one.
[[nodiscard]] std::string signed_version(std::string_view trusted_comment);

// Checks the sealed installer against `manifest` and the public key `key`,
// reading it in full through `file` (never through its path), and checks
// that the version it is signed for is the manifest's and newer than
// `running_version`. Failure texts, in the order they can arise:
//   the system's error text (reading)
//   "SHA-256이 다릅니다(받은 파일 {})"
//   "서명 공개 키가 없어 검증할 수 없습니다"
//   "공개 키 형식 오류: {}"
//   "서명 형식 오류: {}"
//   "서명 검증 실패: {}"  (key id, legacy or unknown algorithm, signature,
//                         trusted comment, signed version)
[[nodiscard]] std::expected<void, std::string> verify_update_file(const UpdateManifest& manifest,
                                                                  const platform::SealedFile& file,
                                                                  std::string_view key,
                                                                  std::string_view running_version);

}  // namespace vorna::app
