#pragma once
// What a virtual display shows: Xvfb's frame-buffer file (an XWD image, 32
// bits a pixel) read as RGB, colours counted in a region, and pictures
// written as PNG (screenshots, and the programmes' own pictures).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bd_test {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

// A rectangle of the screen in pixels; an empty one stands for the whole screen.
struct Region {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

struct Screen {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top down

  // A picture of one colour.
  static Screen filled(std::uint32_t width, std::uint32_t height, Colour colour);
  Colour at(std::uint32_t x, std::uint32_t y) const;
  // The pixels of that colour in the region (clipped to the screen).
  std::size_t count(Colour colour, Region region = {}) const;
  // The number of different colours in the region, counted up to `enough`.
  std::size_t colours(Region region = {}, std::size_t enough = 64) const;
  // Every pixel of the region has one colour.
  bool flat(Region region = {}) const { return colours(region, 2) < 2; }
};

// The screen of an XWD file as Xvfb keeps it ("-fbdir"); none when the file
// is missing, short or not 32 bits a pixel.
std::optional<Screen> read_screen(const std::filesystem::path& file);
// The bytes of an RGB PNG of the picture (zlib at `level`).
std::string png_bytes(const Screen& picture, int level = 6);
// The bytes of a PNG of noise, which PNG cannot make smaller (stored as it is).
std::string noise_png(std::uint32_t width, std::uint32_t height);
// Writes the picture as a PNG file, making its folder.
bool save_png(const Screen& picture, const std::filesystem::path& path);

}  // namespace bd_test
