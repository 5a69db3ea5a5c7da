/*
 * Tests that verify_update_file accepts a validly signed installer of a newer version and refuses
 * each single fault with its exact message, and that signed_version reads the version field of a
 * trusted comment. good_case builds a manifest, installer bytes and public key that pass together.
 * Each refusal row changes one part of a fresh good case. verify writes the bytes to a temporary
 * file, seals a copy of it and checks that copy against running version 0.1.3.
 */
#include "app/update_verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/fixture_tree.h"
#include "tests/updates/update_test_support.h"

namespace vorna::app {
namespace {

using testsupport::TestKey;

// The version the checks compare against: the downgrade and same-version rows are refused because
// 0.1.2 and 0.1.3 are not newer than this.
constexpr const char* running_version = "0.1.3";
const std::string installer = "#!/bin/sh\necho installing\n";

// One case: the manifest, the bytes on hand and the key, after `change`.
struct Case {
  UpdateManifest manifest;
  std::string bytes;
  std::string key;
};

Case good_case(const TestKey& key) {
  Case c;
  c.manifest.version = "0.2.0";
  c.manifest.url = "https://u/vornafile-0.2.0.run";
  c.manifest.sha256 = testsupport::sha256_hex(installer);
  // The signed trusted comment names version 0.2.0, the same as manifest.version. The "altered
  // trusted comment" row edits its timestamp after signing, so that comment's signature no longer
  // matches.
  c.manifest.minisig = key.sign(installer, "timestamp:1765000000\tversion:0.2.0\tfile:vornafile-0.2.0.run");
  c.bytes = installer;
  c.key = key.public_text();
  return c;
}

std::expected<void, std::string> verify(const Case& c) {
  testsupport::TempDir dir;
  testsupport::write_text(dir.path() + "/f.run", c.bytes);
  auto sealed = platform::SealedFile::copy_of(dir.path() + "/f.run", "f.run");
  EXPECT_TRUE(sealed.has_value());
  return verify_update_file(c.manifest, *sealed, c.key, running_version);
}

TEST(VerifyUpdateFile, AcceptsTheSignedInstallerOfANewerVersion) {
  TestKey key;
  Case c = good_case(key);
  // Whitespace around the key and around the signature is added on purpose: the verifier must
  // still accept both.
  c.key = "  " + c.key + "\n";
  c.manifest.minisig = "\n" + c.manifest.minisig + "  ";
  auto ok = verify(c);
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

TEST(VerifyUpdateFile, RefusesEveryFaultWithItsMessage) {
  TestKey key, other;
  // Because it carries the right key id, the key-id check passes and only the signature check
  // itself can refuse it.
  TestKey impostor;  // another key that claims the right key id
  impostor.take_id_of(key);
  struct Row {
    const char* name;
    std::function<void(Case&)> change;
    std::string message;
  };
  // Each row's message is compared in full, so the prefix and the inner text are both part of what
  // is tested.
  const Row rows[] = {
      {"tampered installer", [](Case& c) { c.bytes += "rm -rf ~\n"; },
       "SHA-256이 다릅니다(받은 파일 " + testsupport::sha256_hex(installer + "rm -rf ~\n") + ")"},
      {"no built-in key", [](Case& c) { c.key = " \n"; }, "서명 공개 키가 없어 검증할 수 없습니다"},
      {"key not base64", [](Case& c) { c.key = "not a key!"; }, "공개 키 형식 오류: public key: invalid base64"},
      {"key too short", [](Case& c) { c.key = c.key.substr(0, 52); }, "공개 키 형식 오류: public key has the wrong length"},
      {"three lines", [](Case& c) { c.manifest.minisig = c.manifest.minisig.substr(0, c.manifest.minisig.rfind('\n', c.manifest.minisig.size() - 2)); },
       "서명 형식 오류: a signature has four lines"},
      {"no trusted comment line",
       [](Case& c) { c.manifest.minisig.replace(c.manifest.minisig.find("trusted comment: timestamp"), 8, "Trusted "); },
       "서명 형식 오류: trusted comment line missing"},
      {"wrong key id", [&](Case& c) { c.manifest.minisig = other.sign(installer, "version:0.2.0"); },
       "서명 검증 실패: signature key id does not match the public key"},
      {"legacy signature", [&](Case& c) { c.manifest.minisig = key.sign(installer, "version:0.2.0", true); },
       "서명 검증 실패: legacy (non-prehashed) signatures are not accepted"},
      {"forged signature", [&](Case& c) { c.manifest.minisig = impostor.sign(installer, "version:0.2.0"); },
       "서명 검증 실패: signature verification failed"},
      {"altered trusted comment",
       [](Case& c) { c.manifest.minisig.replace(c.manifest.minisig.find("1765000000"), 10, "1765000001"); },
       "서명 검증 실패: comment signature verification failed"},
      {"no signed version", [&](Case& c) { c.manifest.minisig = key.sign(installer, "timestamp:1\tfile:x.run"); },
       "서명 검증 실패: the trusted comment carries no version"},
      // A validly signed older installer offered as the new version.
      {"older installer as newer",
       [&](Case& c) { c.manifest.minisig = key.sign(installer, "version:0.1.0"); },
       "서명 검증 실패: signed for version 0.1.0, manifest says 0.2.0"},
      {"downgrade",
       [&](Case& c) {
         // The signed version matches the manifest, so the only check left to fail is the
         // comparison with the running version.
         c.manifest.version = "0.1.2";
         c.manifest.minisig = key.sign(installer, "version:0.1.2");
       },
       "서명 검증 실패: version 0.1.2 is not newer than the running 0.1.3"},
      {"same version",
       [&](Case& c) {
         c.manifest.version = "0.1.3";
         c.manifest.minisig = key.sign(installer, "version:0.1.3");
       },
       "서명 검증 실패: version 0.1.3 is not newer than the running 0.1.3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts again from a good case, so one row's change never carries into the next.
    Case c = good_case(key);
    row.change(c);
    auto result = verify(c);
    // Stops the row before error() would be read on a success.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.message);
  }
}

TEST(SignedVersion, ReadsTheVersionFieldOfTheTrustedComment) {
  // A field counts only at the start of the comment or after a tab or a space. That is why
  // "file:version:" and "myversion:" both yield an empty string.
  EXPECT_EQ(signed_version("timestamp:1\tversion:1.2.3\tfile:a.run"), "1.2.3");
  EXPECT_EQ(signed_version("version:1.2.3 file:a.run"), "1.2.3");
  EXPECT_EQ(signed_version("file:version:9.9.9"), "");
  EXPECT_EQ(signed_version("myversion:1.0.0"), "");
  EXPECT_EQ(signed_version(""), "");
}

}  // namespace
}  // namespace vorna::app
