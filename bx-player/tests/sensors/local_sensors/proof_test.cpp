// The sensor proof: made once, kept across starts, replaced when malformed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bx_player/sensors/local_sensors/proof.hpp"
#include "bx_player/base/log.hpp"
#include "support/temp_dir.hpp"

namespace proof_cases {

namespace ls = bx_player::local_sensors;

TEST(SensorProof, KeptAcrossStartsInAnOwnerOnlyFile) {
  bx_test::TempDir dir;
  const std::string first = ls::ensure_proof(dir.path());
  EXPECT_TRUE(ls::is_proof_text(first)) << first;
  EXPECT_EQ(bx_test::read_file(dir / "sensor-proof"), first);
  // Mode 0600 lets only the owner read and write the file; others on the machine must not be able
  // to read the proof.
  EXPECT_EQ(bx_test::mode_of(dir / "sensor-proof"), 0600u);
  EXPECT_EQ(ls::ensure_proof(dir.path()), first);
  // A trailing newline, as an editor may add, is cut off on reading and does not make the proof
  // malformed. Replacing it would change the identity that the proof stands for.
  bx_test::write_file(dir / "sensor-proof", first + "\n");
  EXPECT_EQ(ls::ensure_proof(dir.path()), first);
  EXPECT_EQ(bx_test::read_file(dir / "sensor-proof"), first + "\n");  // not rewritten
}

TEST(SensorProof, MalformedProofsAreReplaced) {
  bx_test::TempDir dir;
  // 32 bytes in unpadded Base64 take 43 characters. Length and alphabet alone decide whether a
  // stored text is kept, as the last check of this test shows.
  const std::string good(43, 'A');
  // The first two are one character too short and one too long. The others have the right length
  // but use "+", "/" or "=", which belong to standard Base64 and not to the URL-safe form without
  // padding.
  for (const std::string& bad : {std::string(42, 'A'), std::string(44, 'A'), "+" + std::string(42, 'A'),
                                 "/" + std::string(42, 'A'), std::string(43, '=')}) {
    bx_test::write_file(dir / "sensor-proof", bad);
    const std::string proof = ls::ensure_proof(dir.path());
    EXPECT_NE(proof, bad);
    EXPECT_TRUE(ls::is_proof_text(proof));
    // The replacement must be stored, not just returned, or every start would present a different
    // proof.
    EXPECT_EQ(bx_test::read_file(dir / "sensor-proof"), proof);
  }
  bx_test::write_file(dir / "sensor-proof", good);
  EXPECT_EQ(ls::ensure_proof(dir.path()), good);
}

TEST(SensorProof, TwoRandomVersionFourUuids) {
  const std::string a = ls::make_proof();
  EXPECT_NE(a, ls::make_proof());
  // Byte 6 of each UUID holds version 4, byte 8 the variant 10: in Base64 the
  // 9th character carries byte 6's high nibble.
  auto decoded = [](std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return s;
  };
  const std::string std_b64 = decoded(a);
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  // Each character adds six bits, and a byte leaves as soon as eight are held. 43 characters give
  // 258 bits: 32 bytes, with two bits left over that are ignored.
  for (char c : std_b64) {
    // The buffer is never cleared. Old bits shift out at the top, which is well defined for an
    // unsigned type, and the mask with 0xFF hides those still there.
    buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  ASSERT_EQ(bytes.size(), 32u);
  for (std::size_t base : {0u, 16u}) {
    // The cast to unsigned char matters most for the variant byte: its top bit is set, so where
    // char is signed the shift would give a negative number, not 2.
    EXPECT_EQ(static_cast<unsigned char>(bytes[base + 6]) >> 4, 4u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[base + 8]) >> 6, 2u);
  }
}

TEST(SensorProof, AReadOnlyFolderGivesANewProofEachStartWithAWarning) {
  // Permission bits do not stop root, so under root both calls would store and share one proof and
  // the test would fail for no good reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  bx_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0500);
  bx_player::log::RecordGuard guard;
  // Nothing can be stored, so each call makes its own proof and still returns it. The player goes
  // on with a proof that lasts for this start.
  const std::string a = ls::ensure_proof(dir.path());
  const std::string b = ls::ensure_proof(dir.path());
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_NE(a, b);
  auto records = guard.recorder().records();
  int warnings = 0;
  for (const auto& r : records)
    if (r.message.starts_with("local sensor proof could not be kept: ")) ++warnings;
  EXPECT_EQ(warnings, 2);
  // The proof is a secret, so no log record may contain it, not even the warning about failing to
  // store it.
  for (const auto& r : records) EXPECT_EQ(r.message.find(a), std::string::npos);
}

}  // namespace
