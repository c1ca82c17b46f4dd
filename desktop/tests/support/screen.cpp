/*
 * Unpacks an XWD image into plain RGB, answers questions about its pixels and encodes it as PNG
 * with nothing but zlib. read_screen checks the header before it touches a pixel, and turns the
 * stored blue-green-red order round. count and colours clip their region first, because at() does
 * no bounds check. save_png and noise_png both get their bytes from png_bytes, which puts the file
 * together chunk by chunk.
 */
#include "support/screen.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "support/temp_dir.hpp"

namespace bd_test {

namespace fs = std::filesystem;

namespace {

// Each byte passes through uint8_t because char may be signed: 0xff would otherwise widen to
// 0xffffffff and spoil the higher bytes. The caller makes sure that at + 3 lies within the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(char((v >> shift) & 0xff));
}

// The length counts the data alone, while the CRC covers type and data, so the two are joined
// first. The empty IEND has length 0 and a CRC of its four type bytes.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// The region clipped to the screen; the whole screen for an empty one.
Region clip(const Screen& s, Region r) {
  if (r.w == 0 || r.h == 0) return {0, 0, s.width, s.height};
  // The corner is clamped before the size, so the subtractions cannot wrap below zero. On a screen
  // 1280 wide, x 1200 with w 200 becomes w 80, and x 1500 becomes x 1280 with w 0, which the loops
  // pass over.
  r.x = std::min(r.x, s.width);
  r.y = std::min(r.y, s.height);
  r.w = std::min(r.w, s.width - r.x);
  r.h = std::min(r.h, s.height - r.y);
  return r;
}

}  // namespace

Screen Screen::filled(std::uint32_t width, std::uint32_t height, Colour colour) {
  Screen s{width, height, {}};
  s.rgb.reserve(std::size_t(width) * height * 3);
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) s.rgb.insert(s.rgb.end(), {colour.r, colour.g, colour.b});
  return s;
}

Colour Screen::at(std::uint32_t x, std::uint32_t y) const {
  const std::size_t i = (std::size_t(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::size_t Screen::count(Colour colour, Region region) const {
  const Region r = clip(*this, region);
  std::size_t n = 0;
  for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
    for (std::uint32_t x = r.x; x < r.x + r.w; ++x)
      if (at(x, y) == colour) ++n;
  return n;
}

std::size_t Screen::colours(Region region, std::size_t enough) const {
  const Region r = clip(*this, region);
  std::set<std::uint32_t> seen;
  for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
    for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
      const Colour c = at(x, y);
      seen.insert((std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b);
      // Tested after each insertion, so flat(), which asks for 2, stops at the first pixel that
      // differs.
      if (seen.size() >= enough) return seen.size();
    }
  return seen.size();
}

std::optional<Screen> read_screen(const fs::path& file) {
  const std::string data = bx_test::read_file(file);
  // The header is 25 big-endian words, 100 bytes, and the second holds the XWD version, 7. The
  // size is tested first so that be32 stays within the data.
  if (data.size() < 100 || be32(data, 4) != 7) return std::nullopt;
  const std::uint32_t header = be32(data, 0), width = be32(data, 16), height = be32(data, 20);
  const std::uint32_t byte_order = be32(data, 28), bpp = be32(data, 44), line = be32(data, 48);
  const std::uint32_t ncolors = be32(data, 76);
  // The pixels follow the header, whose stated size includes the window name, and a colour table
  // of 12 bytes an entry: a header of 160 and 256 colours put them at 160 + 3072 = 3232.
  const std::size_t pixels = std::size_t(header) + std::size_t(ncolors) * 12;
  // Byte order 0 means the least significant byte first, which the blue-first reading below relies
  // on.
  if (bpp != 32 || byte_order != 0 || data.size() < pixels + std::size_t(line) * height) return std::nullopt;
  Screen screen{width, height, {}};
  screen.rgb.reserve(std::size_t(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows lie `line` bytes apart, which padding can make more than width * 4.
      const std::size_t at = pixels + std::size_t(y) * line + std::size_t(x) * 4;
      screen.rgb.push_back(std::uint8_t(data[at + 2]));
      screen.rgb.push_back(std::uint8_t(data[at + 1]));
      screen.rgb.push_back(std::uint8_t(data[at]));
    }
  return screen;
}

std::string png_bytes(const Screen& s, int level) {
  std::string raw;
  raw.reserve((std::size_t(s.width) * 3 + 1) * s.height);
  for (std::uint32_t y = 0; y < s.height; ++y) {
    // Every PNG row opens with a filter byte, 0 for unfiltered, so a row of 320 pixels takes 961
    // bytes.
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(&s.rgb[std::size_t(y) * s.width * 3]), std::size_t(s.width) * 3);
  }
  // compressBound gives the worst case; compress2 then sets `size` to the length really used, and
  // the rest is cut off.
  uLongf size = ::compressBound(raw.size());
  std::string packed(size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  raw.size(), level) != Z_OK)
    return {};
  packed.resize(size);
  std::string ihdr;
  put_be32(ihdr, s.width);
  put_be32(ihdr, s.height);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

std::string noise_png(std::uint32_t width, std::uint32_t height) {
  Screen picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  // Works in steps of eight bytes, so up to seven at the end stay zero: 3x3 pixels are 27 bytes,
  // of which the last 3 are not filled. The fixed start value makes the same size give the same
  // picture.
  for (std::size_t i = 0; i + 8 <= picture.rgb.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&picture.rgb[i], &x, 8);
  }
  return png_bytes(picture, 0);
}

bool save_png(const Screen& s, const fs::path& path) {
  const std::string png = png_bytes(s);
  if (png.empty()) return false;
  std::error_code ec;
  // The error is not looked at, since without the folder the file fails to open and the result is
  // false.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << png;
  return static_cast<bool>(out);
}

}  // namespace bd_test
