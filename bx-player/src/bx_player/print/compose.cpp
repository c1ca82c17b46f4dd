// Page composition: the paper's geometry, the photo placed through the print
// calibration, the mark, and the calibration test sheet drawn with a dot font.

#include "bx_player/print/compose.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include "bx_player/print/report.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::print {

// Turns a job order and the downloaded picture bytes into one raster of the whole sheet, or into
// an error text. compose_blocking adds the time stamp and calls compose_page, which checks the
// paper, limits the calibration and starts from a white RGB canvas. A photo is turned, cropped and
// laid on that canvas with the mark above it; a test sheet is drawn through SheetPen. Positions
// stay in millimetres until the last step and become pixels through the one factor from
// pixels_per_mm, so canvas, photo, mark and pen must all use the same paper and calibration.
std::string decimal_text(std::uint64_t n) { return std::to_string(n); }

}  // namespace bx_player::print

namespace bx_player::print::compose {

namespace {

using PageResult = core_wasm::Result<ComposedPage>;

// Non-finite values are caught before the clamp because NaN would pass through it. Infinity takes
// the fallback too, not the nearer limit: an offset of 20 becomes 15, an infinite one becomes 0.
double comp_hold(double v, double lo, double hi, double fallback) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lo, hi);
}

// Halves round away from zero, so 0.5 gives 1 and -0.5 gives -1. The argument must be finite,
// which the limits on paper and calibration ensure in compose_page.
std::int64_t comp_round(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// A character of 5 by 7 dots, one byte per row from the top. draw_text tests bit 0x10 for the
// leftmost column and 0x01 for the rightmost.
struct CompGlyph {
  char32_t c;
  std::array<std::uint8_t, 7> rows;
};

// The search is linear, so the order of entries does not matter. The entry for "?" must stay:
// glyph_text puts it in place of characters without a glyph, and draw_text relies on finding it.
constexpr CompGlyph comp_font[] = {
    {U' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, {U'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {U'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {U')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {U'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}}, {U',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {U'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {U'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {U'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {U'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {U'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {U'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {U'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}}, {U'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {U'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}}, {U'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {U'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}}, {U'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {U'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}}, {U':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {U'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}}, {U'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {U'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {U'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {U'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}}, {U'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {U'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {U'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {U'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {U'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {U'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}}, {U'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {U'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {U'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {U'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}}, {U'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {U'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {U'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {U'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {U'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {U'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {U'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {U'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {U'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {U'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {U'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {U'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}}, {U'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {U'\u00D7', {0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x00}},
};

// The pointer leads into the constant table and stays valid for the whole run. Null means the font
// lacks the character.
const CompGlyph* comp_glyph(char32_t c) {
  for (const auto& g : comp_font)
    if (g.c == c) return &g;
  return nullptr;
}

// The loop has no step of its own because next_code_point moves pos forward.
std::u32string comp_code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(core_wasm::text::next_code_point(text, pos));
  return out;
}

// Used after a line was cut by code points, so that the cut cannot split a multi-byte character.
std::string comp_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) core_wasm::text::append_utf8(out, c);
  return out;
}

constexpr Rgb comp_black{0, 0, 0};
// The colour strip of the test sheet, left to right. draw_test_sheet indexes it with 0 to 6, so
// the length and that loop belong together.
constexpr std::array<Rgb, 7> comp_colours{{{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};

// The picture is checked, turned and cropped before the page is touched, so a failure leaves the
// canvas as it was.
core_wasm::Result<void> comp_place_photo(Canvas& page, const PaperArea& paper, const Calibration& cal, double ppm,
                                          bool borderless, std::string_view bytes) {
  auto loaded = load_picture(bytes);
  if (!loaded) return core_wasm::Result<void>::failure(loaded.error());
  Picture pic = std::move(loaded.value());
  const std::uint8_t* p = pic.rgba.data();
  // Starts as true, so a picture without pixels is refused as blank as well. That keeps zero sides
  // away from the divisions and the logarithm further down.
  bool blank = true;
  // The scan ends at the first pixel with a colour channel below 250, so ordinary photos cost
  // little; a nearly white one is read to its end.
  for (std::size_t i = 0, n = static_cast<std::size_t>(pic.width) * pic.height; i < n && blank; ++i, p += 4)
    blank = p[0] >= 250 && p[1] >= 250 && p[2] >= 250;
  if (blank) return core_wasm::Result<void>::failure("The picture came out blank, so nothing was printed.");

  // Bleed widens the target on all four sides, and for borderless jobs only: an area of 100 by 150
  // mm with 2 mm of bleed becomes a box of 104 by 154.
  double b = borderless ? cal.bleed_mm : 0;
  double box_w = paper.area_w + 2 * b, box_h = paper.area_h + 2 * b;
  // With logarithms a quarter turn just flips the sign of the ratio, so both orientations can be
  // compared by distance. A 3000 by 2000 picture for a 100 by 150 box has a = 0.405 and s =
  // -0.405: upright it is 0.81 away, turned 0, so it is turned.
  double a = std::log(static_cast<double>(pic.width) / pic.height);
  double s = std::log(box_w / box_h);
  // The small term keeps ties, such as a square picture or a square box, from being turned by
  // rounding noise.
  if (std::abs(a - s) > std::abs(-a - s) + 0.000000001) pic = turn_clockwise(pic);
  // Must follow the turn, since it works on the width and height the picture has now.
  Rect crop = crop_to_aspect(pic.width, pic.height, box_w, box_h);

  // Scaling is done about the centre of the printable area, so it does not move the picture; the
  // offset is added afterwards, unscaled. With area_left 5, area_w 90, scale 1.1, offset 1 and no
  // bleed, cx is 50, left is 50 - 45 * 1.1 + 1 = 1.5 and right is 100.5.
  double cx = paper.area_left + paper.area_w / 2, cy = paper.area_top + paper.area_h / 2;
  double left = cx + (paper.area_left - b - cx) * cal.scale_x + cal.offset_x_mm;
  double top = cy + (paper.area_top - b - cy) * cal.scale_y + cal.offset_y_mm;
  double right = left + box_w * cal.scale_x, bottom = top + box_h * cal.scale_y;
  // Both edges are rounded and the size is their difference, so each edge lands on its own nearest
  // pixel. Edges at 10.4 and 20.6 give 10 and 21, a width of 11, where rounding the width of 10.2
  // would give 10.
  std::int64_t x0 = comp_round(left * ppm), y0 = comp_round(top * ppm);
  std::int64_t w = comp_round(right * ppm) - x0, h = comp_round(bottom * ppm) - y0;
  // Keeps the size at one pixel or more, so that the cast to unsigned cannot wrap.
  if (w < 2) w = 1;
  if (h < 2) h = 1;
  Picture placed = resample(pic, crop, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  // Gives the decoded source back before the overlay; at 60 million pixels of four bytes it would
  // hold 240 MB. The pointer p must not be used from here on.
  pic = Picture{};
  // With bleed or an offset the corner may be negative; overlay accepts positions outside the
  // page.
  overlay(page, placed, x0, y0);
  return {};
}

}  // namespace

core_wasm::Result<PaperArea> check_paper(const JobOrder& order) {
  using R = core_wasm::Result<PaperArea>;
  PaperArea p;
  p.paper_w = order.paper.w_um / 1000.0;
  p.paper_h = order.paper.h_um / 1000.0;
  // Both limits are allowed values. They also bound the canvas that compose_page allocates later.
  if (p.paper_w < 20 || p.paper_w > 1500 || p.paper_h < 20 || p.paper_h > 1500)
    return R::failure("The paper's size is not usable.");
  // The area is the full sheet here: left and top keep their zero defaults and the order's margins
  // are not looked at.
  if (order.options.borderless) {
    p.area_w = p.paper_w;
    p.area_h = p.paper_h;
    return p;
  }
  const Margins& m = order.paper.margins_um;
  p.area_left = m.left / 1000.0;
  p.area_top = m.top / 1000.0;
  p.area_w = p.paper_w - m.left / 1000.0 - m.right / 1000.0;
  p.area_h = p.paper_h - m.top / 1000.0 - m.bottom / 1000.0;
  // At least half of each side must remain. On 100 mm, margins of 20 and 30 leave 50 and pass; 20
  // and 31 leave 49 and are refused.
  if (p.area_w < p.paper_w / 2 || p.area_h < p.paper_h / 2) return R::failure("The paper's margins are not usable.");
  return p;
}

Calibration limit_calibration(const Calibration& c) {
  Calibration out;
  out.offset_x_mm = comp_hold(c.offset_x_mm, -15, 15, 0);
  out.offset_y_mm = comp_hold(c.offset_y_mm, -15, 15, 0);
  // The fallback for a scale is 1, not 0, because a zero scale would collapse everything drawn to
  // a single point.
  out.scale_x = comp_hold(c.scale_x, 0.85, 1.15, 1);
  out.scale_y = comp_hold(c.scale_y, 0.85, 1.15, 1);
  out.bleed_mm = comp_hold(c.bleed_mm, 0, 5, 0);
  return out;
}

double pixels_per_mm(const PaperArea& paper) {
  double longer = std::max(paper.paper_w, paper.paper_h);
  // Up to 355.6 mm (14 inches) the 300 dpi cap decides, beyond it the 4200 pixels. A 297 mm sheet
  // gets 300 dpi, or 11.81 pixels per mm; a 600 mm one gets 4200 / 600 = 7.
  double dpi = std::min(4200.0 / (longer / 25.4), 300.0);
  return dpi / 25.4;
}

// Maps the printable area as the photo step does, but without bleed. The mark is neither cropped
// nor turned: it is stretched over the whole area, so its proportions follow the paper.
core_wasm::Result<void> place_mark(Canvas& page, const PaperArea& paper, const Calibration& cal, std::string_view mark) {
  auto loaded = load_picture(mark);
  if (!loaded) return core_wasm::Result<void>::failure(loaded.error());
  // Computed again from the paper rather than passed in; the canvas must have been sized with the
  // same function for the mark to line up.
  double ppm = pixels_per_mm(paper);
  double cx = paper.area_left + paper.area_w / 2, cy = paper.area_top + paper.area_h / 2;
  double left = cx + (paper.area_left - cx) * cal.scale_x + cal.offset_x_mm;
  double top = cy + (paper.area_top - cy) * cal.scale_y + cal.offset_y_mm;
  double right = left + paper.area_w * cal.scale_x, bottom = top + paper.area_h * cal.scale_y;
  std::int64_t x0 = comp_round(left * ppm), y0 = comp_round(top * ppm);
  std::int64_t w = comp_round(right * ppm) - x0, h = comp_round(bottom * ppm) - y0;
  if (w < 2) w = 1;
  if (h < 2) h = 1;
  const Picture& m = *loaded;
  Picture placed = resample(m, Rect{0, 0, m.width, m.height}, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  overlay(page, placed, x0, y0);
  return {};
}

// Keeps a reference to the canvas, which must outlive the pen, and its own copy of the
// calibration.
SheetPen::SheetPen(Canvas& page, const PaperArea& paper, const Calibration& cal, double px_per_mm)
    : page_(page),
      ppm_(px_per_mm),
      cx_(paper.area_left + paper.area_w / 2),
      cy_(paper.area_top + paper.area_h / 2),
      left_(paper.area_left),
      top_(paper.area_top),
      cal_(cal) {}

// Takes millimetres from the top left of the printable area and applies the same centre scaling
// and offset as the photo, so the printed sheet shows the effect of the calibration.
void SheetPen::fill_rect(double x, double y, double w, double h, Rgb colour) {
  double X = cx_ + (x + left_ - cx_) * cal_.scale_x + cal_.offset_x_mm;
  double Y = cy_ + (y + top_ - cy_) * cal_.scale_y + cal_.offset_y_mm;
  std::int64_t l = comp_round(X * ppm_), r = comp_round((X + w * cal_.scale_x) * ppm_);
  std::int64_t t = comp_round(Y * ppm_), b = comp_round((Y + h * cal_.scale_y) * ppm_);
  // Thin lines keep at least one pixel: 0.17 mm at 2.8 pixels per mm is 0.48 and could round away.
  // This must come before the clipping, or a rectangle wholly off the page would gain a stray
  // pixel.
  if (r - l < 1) r = l + 1;
  if (b - t < 1) b = t + 1;
  l = std::max<std::int64_t>(l, 0);
  t = std::max<std::int64_t>(t, 0);
  r = std::min<std::int64_t>(r, page_.width);
  b = std::min<std::int64_t>(b, page_.height);
  for (std::int64_t py = t; py < b; ++py) {
    // Rows are packed without padding, three bytes per pixel: on a page 100 wide, row 2 and column
    // 5 start at byte (200 + 5) * 3 = 615.
    std::uint8_t* d = page_.rgb.data() + (static_cast<std::size_t>(py) * page_.width + static_cast<std::size_t>(l)) * 3;
    for (std::int64_t px = l; px < r; ++px, d += 3) {
      d[0] = colour.r;
      d[1] = colour.g;
      d[2] = colour.b;
    }
  }
}

// The height is seven dots, so a dot is size / 7. A character advances by six dots, five columns
// and a gap: at 2.1 mm a dot is 0.3 mm and the step 1.8 mm.
void SheetPen::draw_text(double x, double y, double size, std::string_view text) {
  double d = size / 7;
  std::u32string glyphs = glyph_text(text);
  for (std::size_t n = 0; n < glyphs.size(); ++n) {
    // Not null, because glyph_text has already replaced whatever the font lacks.
    const CompGlyph* g = comp_glyph(glyphs[n]);
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (g->rows[r] & (0x10 >> c)) fill_rect(x + (c + 6.0 * n) * d, y + r * d, d, d, comp_black);
  }
}

// Capitals come out as small letters too, which does not show on the sheet since glyph_text raises
// them again. The result can be longer than the input, so any cut to length has to come
// afterwards.
std::string transliterate(std::string_view text) {
  std::string out;
  for (char32_t c : comp_code_points(text)) {
    switch (c) {
      case U'\u00C4': case U'\u00E4': out += "ae"; break;
      case U'\u00D6': case U'\u00F6': out += "oe"; break;
      case U'\u00DC': case U'\u00FC': out += "ue"; break;
      case U'\u00DF': out += "ss"; break;
      case U'\u00E0': case U'\u00E2': out += "a"; break;
      case U'\u00E8': case U'\u00E9': case U'\u00EA': out += "e"; break;
      default: core_wasm::text::append_utf8(out, c);
    }
  }
  return out;
}

std::u32string glyph_text(std::string_view text) {
  std::u32string out = comp_code_points(text);
  for (char32_t& c : out) {
    // Raised before the lookup, as the font has no small letters. The replacement is one for one,
    // so text_width can count the original characters.
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (!comp_glyph(c)) c = U'?';
  }
  return out;
}

double text_width(std::string_view text, double size) {
  auto n = static_cast<double>(comp_code_points(text).size());
  // The last character has no gap after it, hence the - 1: three characters at 2.1 mm take 17 dots
  // of 0.3, or 5.1 mm. Without the test an empty text would get a negative width.
  return n == 0 ? 0 : (6 * n - 1) * (size / 7);
}

void draw_test_sheet(SheetPen& pen, const PaperArea& paper, const std::string& printer_name,
                     const std::string& paper_name, const std::string& stamp) {
  const double W = paper.area_w, H = paper.area_h;
  // The side of the measuring square in millimetres; the other blocks are placed relative to it.
  const double P = W < 70 ? 30 : 50;
  const double qx = (W - P) / 2, qy = (H - P) / 2;
  constexpr double label = 2.1;
  for (int i = 0; i < 11; ++i) {
    // Eleven rows 3.2 mm apart, the last 2.7 high, make a block of 34.7 mm. With at least 15 mm
    // beside the square the block is centred on the height (W = 90 leaves 20). Otherwise (W = 75
    // leaves 12.5) it ends 1 mm above the square, but never starts above the area.
    double ry = (W - P) / 2 >= 15 ? (H - 34.7) / 2 + 3.2 * i : std::max(0.0, (H - P) / 2 - 35.7) + 3.2 * i;
    std::string n = decimal_text(static_cast<std::uint64_t>(i));
    double lw = text_width(n, label);
    // Tick i stands i millimetres in from the left edge, each in a row of its own so that the
    // numbers do not collide. The right side mirrors it.
    pen.fill_rect(i, ry, 0.17, 2.7, comp_black);
    pen.draw_text(i + 0.32, ry + 0.3, label, n);
    pen.fill_rect(W - i - 0.17, ry, 0.17, 2.7, comp_black);
    pen.draw_text(W - i - 0.32 - lw, ry + 0.3, label, n);
    // The top and bottom ticks use eleven columns of 4.8 mm, 52.8 in all, so they start 26.4 left
    // of the middle.
    double bx = W / 2 - 26.4 + 4.8 * i;
    pen.fill_rect(bx, i, 4, 0.17, comp_black);
    pen.draw_text(bx + (4 - lw) / 2, i + 0.32, label, n);
    pen.fill_rect(bx, H - i - 0.17, 4, 0.17, comp_black);
    pen.draw_text(bx + (4 - lw) / 2, H - i - 2.42, label, n);
  }
  // The four lines lie inside the square, so it is the outer edges that are exactly P apart.
  pen.fill_rect(qx, qy, P, 0.25, comp_black);
  pen.fill_rect(qx, qy + P - 0.25, P, 0.25, comp_black);
  pen.fill_rect(qx, qy, 0.25, P, comp_black);
  pen.fill_rect(qx + P - 0.25, qy, 0.25, P, comp_black);
  std::string side = decimal_text(static_cast<std::uint64_t>(P));
  std::string size_label = side + " \u00D7 " + side + " MM";
  pen.draw_text((W - text_width(size_label, 2)) / 2, qy + P / 2 - 1, 2, size_label);
  for (int k = 0; k < 7; ++k) pen.fill_rect(qx + k * P / 7, qy + P + 2, P / 7, 4, comp_colours[static_cast<std::size_t>(k)]);
  for (int k = 0; k < 11; ++k) {
    // Eleven even steps from black to white; step 5 is 127.5 and rounds to 128.
    auto g = static_cast<std::uint8_t>(comp_round(k * 255.0 / 10));
    pen.fill_rect(qx + k * P / 11, qy + P + 7, P / 11, 4, Rgb{g, g, g});
  }
  // The reverse of text_width: the most characters that fit at 1.8 mm. For W = 90 the room is 66
  // mm, or 256.7 dots, and (256.7 + 1) / 6 gives 42 characters.
  auto keep = static_cast<std::size_t>(std::floor((std::max(W - 24, P) / (1.8 / 7) + 1) / 6));
  const std::string* lines[] = {&printer_name, &paper_name, &stamp};
  for (int j = 0; j < 3; ++j) {
    // Spelled out first and cut second, since the spelling can lengthen the text.
    std::u32string cps = comp_code_points(transliterate(*lines[j]));
    if (cps.size() > keep) cps.resize(keep);
    std::string line = comp_utf8(cps);
    pen.draw_text((W - text_width(line, 1.8)) / 2, qy + P + 13 + 2.7 * j, 1.8, line);
  }
}

core_wasm::Result<ComposedPage> compose_page(const JobOrder& order, const std::optional<std::string>& picture,
                                             const std::optional<std::string>& mark, const std::string& printer_name,
                                             const std::string& paper_name, const std::string& stamp) {
  auto checked = check_paper(order);
  if (!checked) return PageResult::failure(checked.error());
  const PaperArea paper = *checked;
  const Calibration cal = limit_calibration(order.calibration);
  const double ppm = pixels_per_mm(paper);
  Canvas page;
  // The canvas covers the whole paper, margins included. A sheet of 210 by 297 mm at 300 dpi
  // becomes 2480 by 3508 pixels.
  page.width = static_cast<std::uint32_t>(comp_round(paper.paper_w * ppm));
  page.height = static_cast<std::uint32_t>(comp_round(paper.paper_h * ppm));
  // White everywhere, so whatever is not drawn on stays unprinted.
  page.rgb.assign(static_cast<std::size_t>(page.width) * page.height * 3, 255);

  if (order.kind == "photo") {
    if (!picture) return PageResult::failure("The job came without its picture.");
    auto placed = comp_place_photo(page, paper, cal, ppm, order.options.borderless, *picture);
    if (!placed) return PageResult::failure(placed.error());
    // Laid on after the photo, so it covers it. A mark that cannot be read fails the whole page
    // instead of printing without it.
    if (mark) {
      auto marked = place_mark(page, paper, cal, *mark);
      if (!marked) return PageResult::failure(marked.error());
    }
  } else if (order.kind == "test_sheet") {
    SheetPen pen(page, paper, cal, ppm);
    draw_test_sheet(pen, paper, printer_name, paper_name, stamp);
  } else {
    // An unknown kind must end here, or a blank white sheet would go to the printer.
    return PageResult::failure("This player does not print \"" + clean_text(order.kind, 30) + "\" jobs. Update it.");
  }

  ComposedPage out;
  out.width = page.width;
  out.height = page.height;
  // The physical size is taken from the order, not from the pixels, which were rounded.
  out.w_um = order.paper.w_um;
  out.h_um = order.paper.h_um;
  // Any other value gives colour. Grey pages carry one byte per pixel instead of three, and
  // page_pdf checks the buffer length against this flag.
  if (order.options.color == "monochrome") {
    out.grey = true;
    std::size_t n = static_cast<std::size_t>(page.width) * page.height;
    out.pixels.resize(n);
    const std::uint8_t* s = page.rgb.data();
    for (std::size_t i = 0; i < n; ++i, s += 3) {
      // The weights add up to 1, so white stays 255; pure red gives 0.2126 * 255, or 54.
      float y = 0.2126f * (s[0] / 255.0f) + 0.7152f * (s[1] / 255.0f) + 0.0722f * (s[2] / 255.0f);
      out.pixels[i] = static_cast<std::uint8_t>(std::clamp<long>(std::lround(y * 255.0f), 0, 255));
    }
  } else {
    out.pixels = std::move(page.rgb);
  }
  return out;
}

core_wasm::Result<ComposedPage> compose_blocking(const std::string& printer_name, const std::string& paper_name,
                                                 const JobOrder& order, std::optional<std::string> picture,
                                                 std::optional<std::string> mark) {
  std::time_t now = std::time(nullptr);
  // localtime_r fills the caller's own struct, so pages composed on several threads do not share a
  // buffer.
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  // The length leaves out the closing zero: 16 characters for this format.
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
  return compose_page(order, picture, mark, printer_name, paper_name, std::string(stamp, len));
}

}  // namespace bx_player::print::compose
