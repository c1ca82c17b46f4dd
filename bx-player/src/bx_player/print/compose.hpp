#pragma once
// Page composition: one job order and its downloaded pictures become the one
// page the printer prints, an RGB (or grey) picture of the whole paper.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/print/order.hpp"
#include "bx_player/print/system.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::print {

// The decimal digits of an unsigned number.
std::string decimal_text(std::uint64_t n);

}  // namespace bx_player::print

namespace bx_player::print::compose {

// A decoded picture, upright: 8-bit RGBA, rows top to bottom.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The page being drawn: 8-bit RGB.
struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

struct PaperArea {
  double paper_w = 0;
  double paper_h = 0;
  double area_left = 0;
  double area_top = 0;
  double area_w = 0;
  double area_h = 0;
};

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

inline constexpr std::uint64_t max_picture_pixels = 60'000'000;

// Texts of the picture loader.
inline constexpr std::string_view picture_too_large = "The picture is too large to print.";
inline constexpr std::string_view picture_unreadable = "The picture could not be read: ";

core_wasm::Result<PaperArea> check_paper(const JobOrder& order);
// The order's calibration held to its limits (non-finite values take the defaults).
Calibration limit_calibration(const Calibration& c);
// Pixels per millimetre for a paper: at most 300 dpi and 4200 pixels on the longer side.
double pixels_per_mm(const PaperArea& paper);

// The Exif orientation (1 to 8) recorded in a JPEG, PNG or WebP file; 1 when none.
int picture_orientation(std::string_view bytes);
// Decodes JPEG, PNG or WebP and turns the picture upright.
core_wasm::Result<Picture> load_picture(std::string_view bytes);
// Turns a picture by an Exif orientation (1 to 8).
Picture orient(Picture picture, int orientation);
// The same picture turned a quarter turn clockwise.
Picture turn_clockwise(const Picture& picture);

Rect crop_to_aspect(std::uint32_t width, std::uint32_t height, double box_w, double box_h);
// Resamples a part of a picture to exactly out_w by out_h with a Catmull-Rom filter.
Picture resample(const Picture& picture, const Rect& part, std::uint32_t out_w, std::uint32_t out_h);
// Lays an RGBA picture on the page at (x, y), which may lie outside it.
void overlay(Canvas& page, const Picture& picture, std::int64_t x, std::int64_t y);
core_wasm::Result<void> place_mark(Canvas& page, const PaperArea& paper, const Calibration& calibration,
                                   std::string_view mark);

// The sheet's drawing context: millimetres of the printable area through the calibration.
class SheetPen {
 public:
  SheetPen(Canvas& page, const PaperArea& paper, const Calibration& calibration, double px_per_mm);
  void fill_rect(double x, double y, double w, double h, Rgb colour);
  void draw_text(double x, double y, double size, std::string_view text);

 private:
  Canvas& page_;
  double ppm_, cx_, cy_, left_, top_;
  Calibration cal_;
};

// Umlauts and a few accented letters spelled in plain letters ("Süd" → "Sued").
std::string transliterate(std::string_view text);
// The characters the dot font draws for a text: capitals, and "?" for those it lacks.
std::u32string glyph_text(std::string_view text);
// The width in millimetres of a text drawn `size` millimetres high.
double text_width(std::string_view text, double size);

void draw_test_sheet(SheetPen& pen, const PaperArea& paper, const std::string& printer_name,
                     const std::string& paper_name, const std::string& stamp);

core_wasm::Result<ComposedPage> compose_page(const JobOrder& order, const std::optional<std::string>& picture,
                                             const std::optional<std::string>& mark, const std::string& printer_name,
                                             const std::string& paper_name, const std::string& stamp);
// compose_page with the local time "%Y-%m-%d %H:%M" as the stamp; blocking work.
core_wasm::Result<ComposedPage> compose_blocking(const std::string& printer_name, const std::string& paper_name,
                                                 const JobOrder& order, std::optional<std::string> picture,
                                                 std::optional<std::string> mark);

}  // namespace bx_player::print::compose
