// Minisign keys and signatures made by the minisign program, verified here;
// semantic-version order.

#include <algorithm>

#include "brastelline_desktop/updates/minisign.hpp"
#include "brastelline_desktop/updates/semver.hpp"
#include "release_fixture.hpp"

using namespace release_test;
namespace ms = bd::minisign;

TEST(Minisign, BothKindsVerifyAndEveryFlippedBitIsRefused) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  const fs::path file = f.tmp / "package.bin";
  std::string data(300'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  bx_test::write_file(file, data);
  auto key = ms::read_public_key(bx_test::read_file(f.keys / "key.pub"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(ms::read_public_key_base64(f.pubkey_b64));
  ASSERT_TRUE(make_key_pair(f.keys / "other.pub", f.keys / "other.sec"));
  auto other = ms::read_public_key(bx_test::read_file(f.keys / "other.pub"));
  ASSERT_TRUE(other);

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    auto sig = ms::read_signature(f.sign(file, legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "release package.bin");
    EXPECT_TRUE(ms::verify(*key, *sig, data));
    EXPECT_TRUE(ms::verify_file(*key, *sig, file));

    struct Case {
      const char* what;
      std::function<void(std::string&, ms::Signature&)> spoil;
      std::string text;
    };
    const Case cases[] = {
        {"package", [](std::string& d, ms::Signature&) { d[12345] ^= 0x10; }, "the signature does not match the package"},
        {"signature", [](std::string&, ms::Signature& s) { s.signature[5] ^= 0x01; }, "the signature does not match the package"},
        {"trusted comment", [](std::string&, ms::Signature& s) { s.trusted_comment[0] ^= 0x01; },
         "the signature of the trusted comment does not match"},
        {"global signature", [](std::string&, ms::Signature& s) { s.global_signature[63] ^= 0x80; },
         "the signature of the trusted comment does not match"},
    };
    for (const auto& c : cases) {
      std::string d = data;
      ms::Signature s = *sig;
      c.spoil(d, s);
      auto r = ms::verify(*key, s, d);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.text) << c.what;
      const fs::path spoiled = f.tmp / "spoiled.bin";
      bx_test::write_file(spoiled, d);
      EXPECT_FALSE(ms::verify_file(*key, s, spoiled)) << c.what;
    }
    auto foreign = ms::verify(*other, *sig, data);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "the signature was made with another key (key id " + ms::key_id_text(sig->key_id) +
                                   ", not " + ms::key_id_text(other->key_id) + ")");
  }
  // minisign names the key id the way key_id_text writes it, less its leading zeros
  // (one key in sixteen has one).
  std::string id = ms::key_id_text(key->key_id);
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(bx_test::read_file(f.keys / "key.pub").find("minisign public key " + id + "\n"), std::string::npos)
      << ms::key_id_text(key->key_id);
}

TEST(Minisign, MalformedFilesAreRefused) {
  const std::string good_key = "untrusted comment: k\nRWRbsUpDs/mag2D6MCYxPSaRQy54j9eX/rIxX9aARcbe0VFtesx7UwX+\n";
  EXPECT_TRUE(ms::read_public_key(good_key));
  for (const char* bad : {"", "untrusted comment: k\n", "untrusted comment: k\nnot base64!\n",
                          // "ED" is no key algorithm.
                          "untrusted comment: k\nRURbsUpDs/mag2D6MCYxPSaRQy54j9eX/rIxX9aARcbe0VFtesx7UwX+\n"})
    EXPECT_FALSE(ms::read_public_key(bad)) << bad;
  for (const char* bad : {"", "untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n",
                          "comment\nAAAA\ntrusted comment: t\nAAAA\n"})
    EXPECT_FALSE(ms::read_signature(bad)) << bad;
}

TEST(Semver, PrecedenceAndReading) {
  namespace sv = bd::semver;
  // Each one ranks below the next.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.0.1",     "1.1.0", "2.0.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = sv::parse(chain[i]), b = sv::parse(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i];
    EXPECT_EQ(sv::compare(*a, *b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(sv::compare(*b, *a), std::strong_ordering::greater) << chain[i + 1];
  }
  EXPECT_EQ(sv::compare(*sv::parse("1.2.3+a"), *sv::parse("1.2.3+b")), std::strong_ordering::equal);
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "v1.2.3", "1.2.3.4",
                          "1.2.x", "1.2.3-ä", "../../x"})
    EXPECT_FALSE(sv::parse(bad)) << bad;
}
