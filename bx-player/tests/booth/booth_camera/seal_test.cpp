// Sealed booth previews: a frame opens only under its own stream key,
// direction and sequence number; the limits hold before any decryption.

#include <gtest/gtest.h>

#include <string>

#include "bx_player/booth/camera/seal.hpp"

namespace booth_seal_test {
namespace {

namespace bc = bx_player::booth_camera;
using bc::Direction;

// Both keys have 32 bytes, so the refusal under the other key comes from its value and not its
// length.
const std::string key_a(32, '\x11');
const std::string key_b(32, '\x12');

// The cast wraps at 256: byte 36 is 255 and byte 37 is 6. As 7 is odd, every byte value occurs
// once in each run of 256.
std::string picture(std::size_t n) {
  std::string p(n, '\0');
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 7 + 3);
  return p;
}

std::string open_code(const std::string& key, Direction d, std::uint64_t seq, const std::string& frame) {
  auto r = bc::open_preview(key, d, seq, frame);
  return r ? "ok" : r.error();
}

TEST(BoothSeal, LabelsAreTheLinkLabels) {
  EXPECT_EQ(bc::preview_key_label.size(), 19u);
  EXPECT_EQ(bc::preview_aad_label.size(), 15u);
  // The exact spelling matters: a label changed on one side alone gives another key or other
  // associated data, and frames from the other side stop opening.
  EXPECT_EQ(bc::preview_key_label, "bx-booth-preview:v1");
  EXPECT_EQ(bc::preview_aad_label, "bx-booth-aad:v1");
}

TEST(BoothSeal, NonceAndAssociatedDataOfFrame258) {
  // The first byte is the direction, 1 for s2r and 2 for r2s, then three zeros, then the count in
  // eight bytes with the highest first. 258 is 0x0102, so it ends in 01 02 and a swapped byte
  // order would show.
  const std::array<std::uint8_t, 12> want{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
  EXPECT_EQ(bc::preview_nonce(Direction::s2r, 258), want);
  EXPECT_EQ(bc::preview_aad(Direction::s2r, 258), "bx-booth-aad:v1\ns2r\n258");
  EXPECT_EQ(bc::preview_aad(Direction::r2s, 0), "bx-booth-aad:v1\nr2s\n0");
  // The largest count fills bytes 4 to 11 and must leave the zero in byte 3 alone.
  const auto top = bc::preview_nonce(Direction::r2s, UINT64_MAX);
  EXPECT_EQ(top[0], 2);
  EXPECT_EQ(top[3], 0);
  EXPECT_EQ(top[4], 0xff);
  EXPECT_EQ(top[11], 0xff);
}

TEST(BoothSeal, LargestPictureSealsAndOpens) {
  const auto p = picture(98304);
  const auto frame = bc::seal_preview(key_a, Direction::s2r, 7, p);
  // A frame is 17 bytes longer than its picture: the format byte 0x02 and a 16-byte tag, so 98304
  // + 17 = 98321. The nonce is not sent, as both sides work it out from direction and count.
  EXPECT_EQ(frame.size(), 98321u);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x02);
  auto opened = bc::open_preview(key_a, Direction::s2r, 7, frame);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, p);
}

TEST(BoothSeal, OneByteOverTheLimitIsTooLargeBeforeDecryption) {
  // The frame is otherwise well formed: only the size decides.
  auto frame = bc::seal_preview(key_a, Direction::s2r, 0, picture(98304));
  frame.push_back('\0');
  EXPECT_EQ(frame.size(), 98322u);
  EXPECT_EQ(open_code(key_a, Direction::s2r, 0, frame), "too_large");
  // These bytes could never open, so "too_large" instead of "bad_mac" shows that the size was
  // judged first.
  EXPECT_EQ(open_code(key_a, Direction::s2r, 0, std::string(200000, '\x02')), "too_large");
}

TEST(BoothSeal, OpeningTable) {
  const auto frame = bc::seal_preview(key_a, Direction::s2r, 5, picture(1000));
  const auto empty = bc::seal_preview(key_a, Direction::s2r, 5, "");
  // An empty picture can be sealed, to 17 bytes, but the table expects the reader to refuse it: a
  // frame that opens has at least 18.
  ASSERT_EQ(empty.size(), 17u);
  auto first_byte = frame;
  first_byte[0] = '\x01';
  const struct {
    const char* what;
    std::string key;
    Direction d;
    std::uint64_t seq;
    std::string frame;
    std::string want;
  } cases[] = {
      {"its own stream", key_a, Direction::s2r, 5, frame, "ok"},
      {"an earlier count", key_a, Direction::s2r, 4, frame, "bad_mac"},
      {"a later count", key_a, Direction::s2r, 6, frame, "bad_mac"},
      {"the other direction", key_a, Direction::r2s, 5, frame, "bad_mac"},
      {"another stream's key", key_b, Direction::s2r, 5, frame, "bad_mac"},
      {"an empty picture", key_a, Direction::s2r, 5, empty, "bad_mac"},
      {"format byte 0x01", key_a, Direction::s2r, 5, first_byte, "bad_mac"},
      {"nothing", key_a, Direction::s2r, 5, "", "bad_mac"},
      {"the smallest frame of zeros", key_a, Direction::s2r, 5, std::string("\x02") + std::string(17, '\0'), "bad_mac"},
  };
  // Every refusal within the size limit gives the same code, so the answer does not tell which
  // check failed.
  for (const auto& c : cases) EXPECT_EQ(open_code(c.key, c.d, c.seq, c.frame), c.want) << c.what;
}

TEST(BoothSeal, EveryAlteredByteAfterTheFirstFails) {
  const auto p = picture(40);
  const auto frame = bc::seal_preview(key_a, Direction::s2r, 9, p);
  // One bit is flipped in each of bytes 1 to 56 of the 57, which covers the sealed picture and the
  // tag alike. Byte 0, the format, has its own row in the table above.
  for (std::size_t i = 1; i < frame.size(); ++i) {
    auto altered = frame;
    altered[i] = static_cast<char>(altered[i] ^ 0x40);
    EXPECT_EQ(open_code(key_a, Direction::s2r, 9, altered), "bad_mac") << "byte " << i;
  }
  auto one = bc::open_preview(key_a, Direction::s2r, 9, bc::seal_preview(key_a, Direction::s2r, 9, "x"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "x");
}

TEST(BoothSeal, SameInputsSealAlikeAndKeysDiffer) {
  // Deterministic: the nonce is the running count, never reused on a stream.
  EXPECT_EQ(bc::seal_preview(key_a, Direction::s2r, 1, "pic"), bc::seal_preview(key_a, Direction::s2r, 1, "pic"));
  // The same picture at the next count must look different, because the count is part of both the
  // nonce and the associated data.
  EXPECT_NE(bc::seal_preview(key_a, Direction::s2r, 1, "pic"), bc::seal_preview(key_a, Direction::s2r, 2, "pic"));
  EXPECT_NE(bc::preview_key(key_a), bc::preview_key(key_b));
  // The preview key is not the session key itself.
  const auto derived = bc::preview_key(key_a);
  EXPECT_NE(std::string(derived.begin(), derived.end()), key_a);
}

}  // namespace
}  // namespace booth_seal_test
