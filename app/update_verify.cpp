/*
 * Verifies a downloaded installer against its update manifest and a minisign public key, and
 * returns the first failing check as text. One read pass over the sealed file feeds SHA-256 and
 * BLAKE2b-512 together. The SHA-256 is compared with the manifest first. The key and the signature
 * text are then decoded, and the key ids must match. Only the prehashed algorithm is accepted, and
 * its Ed25519 signature must verify over the BLAKE2b digest. The global signature must then verify
 * over the signature plus its trusted comment. Last, the version named in that comment must equal
 * the manifest's version and be newer than the running one.
 */
#include "app/update_verify.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/utf8.h"

#ifndef VORNA_UPDATE_PUBLIC_KEY
#define VORNA_UPDATE_PUBLIC_KEY ""
#endif

namespace vorna::app {
namespace {

// 1 << 20 is 1,048,576 bytes. One buffer of this size is allocated per verification and reused for
// every read.
constexpr size_t hash_chunk_bytes = 1 << 20;  // read size while hashing; memory stays flat for 500 MB

// Decodes the standard alphabet with padding into a buffer sized to the text length, which is
// always enough because base64 decodes to fewer bytes than characters. The vector is then shrunk
// to the length libsodium reports. No characters are ignored, so embedded blanks or newlines make
// decoding fail.
[[nodiscard]] std::expected<std::vector<unsigned char>, std::string> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(std::string("invalid base64"));
  out.resize(len);
  return out;
}

// The extra byte holds the NUL that sodium_bin2hex writes and is then cut off, so 32 bytes give 64
// lower-case characters.
[[nodiscard]] std::string hex(const unsigned char* p, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.resize(n * 2);
  return out;
}

// Splits into lines at "\n", dropping one "\r" before each.
[[nodiscard]] std::vector<std::string_view> lines_of(std::string_view text) {
  // A final newline yields no empty last line: "a\nb\n" gives "a" and "b". An empty line between
  // two others is kept: "a\n\nb" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string_view builtin_update_public_key() noexcept { return VORNA_UPDATE_PUBLIC_KEY; }

// A key decodes to 42 bytes, which is exactly 56 base64 characters. They are the two algorithm
// bytes "Ed", the 8 key-id bytes at offset 2 and the 32 public-key bytes at offset 10.
std::expected<MinisignKey, std::string> decode_minisign_key(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected("public key: " + bytes.error());
  if (bytes->size() != 42) return std::unexpected(std::string("public key has the wrong length"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("unsupported public key algorithm"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

// Exactly four lines are required, so a blank line anywhere fails. The second line must decode to
// 74 bytes: 2 algorithm bytes, 8 key-id bytes and 64 signature bytes. The fourth must decode to
// the 64-byte global signature. The untrusted comment is only checked for its prefix, and the
// trusted comment keeps the text after its prefix.
std::expected<MinisignSignature, std::string> decode_minisign_signature(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4) return std::unexpected(std::string("a signature has four lines"));
  constexpr std::string_view untrusted = "untrusted comment:", trusted = "trusted comment: ";
  if (!lines[0].starts_with(untrusted)) return std::unexpected(std::string("untrusted comment line missing"));
  if (!lines[2].starts_with(trusted)) return std::unexpected(std::string("trusted comment line missing"));
  auto sig = base64_decode(lines[1]);
  if (!sig) return std::unexpected("signature: " + sig.error());
  if (sig->size() != 74) return std::unexpected(std::string("signature has the wrong length"));
  auto global = base64_decode(lines[3]);
  if (!global) return std::unexpected("global signature: " + global.error());
  if (global->size() != 64) return std::unexpected(std::string("global signature has the wrong length"));
  MinisignSignature s;
  std::memcpy(s.algorithm.data(), sig->data(), 2);
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(trusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// Walks the tokens separated by blanks or tabs and returns the value of the first one that starts
// with "version:". For example, "version:1.2.0\tfile:x" gives "1.2.0". A run of separators yields
// empty tokens, which never match.
std::string signed_version(std::string_view comment) {
  constexpr std::string_view field = "version:";
  while (!comment.empty()) {
    size_t end = comment.find_first_of(" \t");
    std::string_view token = comment.substr(0, end);
    if (token.starts_with(field)) return std::string(token.substr(field.size()));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return {};
}

std::expected<void, std::string> verify_update_file(const UpdateManifest& manifest, const platform::SealedFile& file,
                                                    std::string_view key_text, std::string_view running_version) {
  // A negative result means libsodium cannot be used, so nothing is checked.
  if (sodium_init() < 0) return std::unexpected(std::string("서명 검증 실패: libsodium cannot start"));

  // One pass computes both digests: SHA-256 for the manifest, BLAKE2b-512
  // for the prehashed signature.
  crypto_hash_sha256_state sha;
  crypto_generichash_state blake;
  crypto_hash_sha256_init(&sha);
  // crypto_generichash_BYTES_MAX is 64, so this unkeyed state produces the BLAKE2b-512 digest that
  // a prehashed signature covers.
  crypto_generichash_init(&blake, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(hash_chunk_bytes);
  uint64_t offset = 0;
  for (;;) {
    // Each read asks for the running offset explicitly. A zero-byte read ends the loop, and a read
    // error returns only the system text for its code.
    auto n = file.read_at(offset, buf);
    if (!n) return std::unexpected(std::string(std::strerror(n.error().err)));
    if (*n == 0) break;
    auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    crypto_hash_sha256_update(&sha, p, *n);
    crypto_generichash_update(&blake, p, *n);
    offset += *n;
  }
  unsigned char sha_digest[crypto_hash_sha256_BYTES];
  unsigned char blake_digest[crypto_generichash_BYTES_MAX];
  crypto_hash_sha256_final(&sha, sha_digest);
  crypto_generichash_final(&blake, blake_digest, sizeof blake_digest);

  // sodium_bin2hex writes lower-case digits and the comparison is exact, so the manifest's sha256
  // must be lower-case hex to match.
  std::string got = hex(sha_digest, sizeof sha_digest);
  if (got != manifest.sha256) return std::unexpected("SHA-256이 다릅니다(받은 파일 " + got + ")");

  // The key is checked only after the digest, so a content mismatch is reported even when no key
  // is given. White space at both ends is trimmed from the key and from the manifest's signature
  // text.
  std::string_view key_b64 = trim_white_space(key_text);
  if (key_b64.empty()) return std::unexpected(std::string("서명 공개 키가 없어 검증할 수 없습니다"));
  auto key = decode_minisign_key(key_b64);
  if (!key) return std::unexpected("공개 키 형식 오류: " + key.error());
  auto sig = decode_minisign_signature(trim_white_space(manifest.minisig));
  if (!sig) return std::unexpected("서명 형식 오류: " + sig.error());

  // The key id is compared before the algorithm, so a signature made with another key gets its own
  // message. "Ed" is refused. Only "ED", whose signature covers the 64-byte BLAKE2b digest,
  // reaches verification.
  if (sig->key_id != key->key_id) return std::unexpected(std::string("서명 검증 실패: signature key id does not match the public key"));
  if (sig->algorithm[0] == 'E' && sig->algorithm[1] == 'd')
    return std::unexpected(std::string("서명 검증 실패: legacy (non-prehashed) signatures are not accepted"));
  if (sig->algorithm[0] != 'E' || sig->algorithm[1] != 'D')
    return std::unexpected(std::string("서명 검증 실패: unsupported signature algorithm"));
  if (crypto_sign_verify_detached(sig->signature.data(), blake_digest, sizeof blake_digest,
                                  key->public_key.data()) != 0)
    return std::unexpected(std::string("서명 검증 실패: signature verification failed"));
  // The global signature covers the 64 signature bytes followed by the trusted comment's bytes.
  // This binds the comment, and the version in it, to this particular file signature.
  std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                  key->public_key.data()) != 0)
    return std::unexpected(std::string("서명 검증 실패: comment signature verification failed"));

  // The signature vouches for the bytes; the signed version keeps a validly
  // signed older installer from being offered as an update.
  std::string version = signed_version(sig->trusted_comment);
  if (version.empty()) return std::unexpected(std::string("서명 검증 실패: the trusted comment carries no version"));
  if (version != manifest.version)
    return std::unexpected("서명 검증 실패: signed for version " + version + ", manifest says " + manifest.version);
  // Both versions must parse, and the signed one must compare strictly greater. A signature for
  // the running version itself, or a running version that does not parse, is rejected.
  auto signed_v = parse_semver(version);
  auto running_v = parse_semver(running_version);
  if (!signed_v || !running_v || compare_semver(*signed_v, *running_v) <= 0)
    return std::unexpected("서명 검증 실패: version " + version + " is not newer than the running " +
                           std::string(running_version));
  return {};
}

}  // namespace vorna::app
