// Sealed booth previews against an independent build of them with Python's
// cryptography package: sealed here and opened there, sealed there and
// opened here.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "bx_player/booth/camera/seal.hpp"
#include "bx_player/base/encoding.hpp"
#include "core_wasm/base/json.hpp"

namespace booth_oracle_test {
namespace {

namespace bc = bx_player::booth_camera;
using core_wasm::Json;

// Keys, frames and pictures travel as hex because a JSON string must be valid UTF-8, which raw
// bytes are not.
std::string to_hex(std::string_view bytes) { return bx_player::hex_lower(bytes); }
std::string from_hex(std::string_view hex) { return bx_player::hex_decode(hex).value(); }

// The oracle's answer. scripts/install-deps installs python3-cryptography, so
// a missing package fails the test (the oracle says so) rather than hiding
// the comparison.
std::optional<Json> booth_oracle(const Json& query) {
  // Without BX_SOURCE_DIR the script is looked for from the current directory, which then has to
  // be the source root.
  const char* src = std::getenv("BX_SOURCE_DIR");
  const std::filesystem::path script =
      std::filesystem::path(src ? src : ".") / "bx-player" / "tests" / "fixtures" / "booth_seal_oracle.py";
  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's query.
  const auto in =
      std::filesystem::temp_directory_path() / ("bx-booth-oracle-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream closes at the end of this statement, so the query is fully written before
  // the shell opens it.
  std::ofstream(in) << query.dump();
  // popen gives a pipe in one direction only, so the query goes in through a file and the answer
  // comes back through the pipe.
  FILE* p = ::popen(("python3 '" + script.string() + "' < '" + in.string() + "'").c_str(), "r");
  std::string out;
  char buf[65536];
  while (p && !std::feof(p)) out.append(buf, std::fread(buf, 1, sizeof buf, p));
  // A failed popen becomes -1, which the check of the exit code below reports.
  const int rc = p ? ::pclose(p) : -1;
  std::filesystem::remove(in);
  EXPECT_EQ(rc, 0) << out;
  // Parsing without exceptions gives a discarded value for bad output, so the test can show what
  // the oracle wrote.
  Json parsed = Json::parse(out, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "the oracle wrote no JSON: " << out;
    return std::nullopt;
  }
  if (parsed.contains("missing")) {
    ADD_FAILURE() << "python3-cryptography is needed (scripts/install-deps installs it): " << parsed["missing"];
    return std::nullopt;
  }
  return parsed;
}

const std::string session_key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// JPEG's opening bytes, then a fixed pattern: byte 4 is 4 * 31 % 251 = 124. The result is never
// shorter than the four opening bytes.
std::string jpeg_like(std::size_t n) {
  std::string p = "\xff\xd8\xff\xe0";
  while (p.size() < n) p += static_cast<char>(p.size() * 31 % 251);
  return p;
}

TEST(BoothSealOracle, SealedHereOpensThere) {
  const auto picture = jpeg_like(5000);
  const auto frame = bc::seal_preview(session_key, bc::Direction::s2r, 258, picture);
  auto answer = booth_oracle(Json{{"key", to_hex(session_key)}, {"direction", "s2r"}, {"seq", 258}, {"open", to_hex(frame)}});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("picture")) << answer->dump();
  EXPECT_EQ(from_hex(answer->at("picture").get<std::string>()), picture);
  // The oracle holds the count too: the same frame at 259 does not open there.
  auto wrong = booth_oracle(Json{{"key", to_hex(session_key)}, {"direction", "s2r"}, {"seq", 259}, {"open", to_hex(frame)}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->value("error", ""), "bad_mac");
}

TEST(BoothSealOracle, SealedThereOpensHere) {
  const auto picture = jpeg_like(98304);
  // The count is 2^32 + 1, so a side that kept only 32 bits of it would use 1 and the frames would
  // differ.
  auto answer = booth_oracle(Json{{"key", to_hex(session_key)}, {"direction", "r2s"}, {"seq", 4294967297ull}, {"seal", to_hex(picture)}});
  ASSERT_TRUE(answer);
  const auto frame = from_hex(answer->at("frame").get<std::string>());
  EXPECT_EQ(frame.size(), bc::max_sealed_bytes);
  // Sealing has no random part, so both builds must give the same bytes, not merely frames that
  // open.
  EXPECT_EQ(frame, bc::seal_preview(session_key, bc::Direction::r2s, 4294967297ull, picture));
  auto opened = bc::open_preview(session_key, bc::Direction::r2s, 4294967297ull, frame);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, picture);
}

}  // namespace
}  // namespace booth_oracle_test
