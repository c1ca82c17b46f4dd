// Page composition: paper sizes and margins, the photo's turn, crop and
// placement, the blank test, Exif orientations, the mark, and the test sheet.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include "bx_player/print/compose.hpp"

namespace bx_player::print::compose {
namespace {

// Builds its pictures in memory, sends them through load_picture or compose_page and reads single
// pixels back. painted() makes the raw picture, png_of and jpeg_of encode it, and the with_exif
// helpers splice an orientation into the finished file, so no picture files are needed. order_on
// supplies the job, and pixel_at_mm turns a place on the paper into a place in the pixel buffer. A
// composed page comes as a result holding either the page or an error text, so tests check ok()
// before they read pixels. Many error texts are compared word for word, so rewording one means
// changing it here too.
struct Rgba {
  std::uint8_t r, g, b, a;
};

// A picture painted by a function of the pixel position.
template <class F>
Picture painted(std::uint32_t w, std::uint32_t h, F colour) {
  // The width is widened before the multiplication, so the byte count is worked out in size_t and
  // not in 32 bits.
  Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      Rgba c = colour(x, y);
      auto* d = &p.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      d[0] = c.r, d[1] = c.g, d[2] = c.b, d[3] = c.a;
    }
  return p;
}

std::string png_of(const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Called with no buffer, libpng only reports how many bytes it needs. The second call writes
  // them and sets size to what was used, so the string is cut to that.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, p.rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, p.rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string jpeg_of(const Picture& p) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error handler has to be in place before jpeg_create_compress, which can already report an
  // error through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates this buffer and may replace it as the file grows, so mem and size are final
  // only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = p.width;
  c.image_height = p.height;
  c.input_components = 4;
  // Taking RGBA rows directly is a libjpeg-turbo extension; the alpha byte is ignored. The colour
  // space must be set before jpeg_set_defaults, which picks the file's colours from it.
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // JSAMPROW points to non-const samples, but compression only reads them.
    JSAMPROW row = const_cast<std::uint8_t*>(&p.rgba[static_cast<std::size_t>(c.next_scanline) * p.width * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  // jpeg_destroy_compress does not release the output buffer. It came from malloc, so free() is
  // its match, and the copy above must be made first.
  std::free(mem);
  return out;
}

// A little-endian TIFF block with one Orientation entry.
std::string exif_tiff(int orientation) {
  // The explicit lengths matter: without them each literal would end at its first zero byte. The
  // header is followed directly by the directory, at offset 8, and the whole block comes to 8 + 2
  // + 12 + 4 = 26 bytes.
  std::string t("II*\0\x08\0\0\0", 8);
  t += std::string("\x01\0", 2);                               // one entry
  t += std::string("\x12\x01\x03\0\x01\0\0\0", 8);             // 0x0112 SHORT, count 1
  // A SHORT sits at the front of the four-byte value field, so in little-endian order the
  // orientation comes first and zeros fill the rest.
  t += static_cast<char>(orientation);
  t += std::string("\0\0\0", 3);
  t += std::string("\0\0\0\0", 4);                             // no next directory
  return t;
}

std::string with_exif_jpeg(const std::string& jpeg, int orientation) {
  std::string payload = std::string("Exif\0\0", 6) + exif_tiff(orientation);
  // The segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34.
  std::size_t len = payload.size() + 2;
  std::string seg = std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + payload;
  // The segment goes directly behind the two-byte start-of-image marker.
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

std::string with_exif_png(const std::string& png, int orientation) {
  std::string data = exif_tiff(orientation);
  std::string type_and_data = "eXIf" + data;
  // A PNG chunk's checksum covers its type and data, but not the length in front.
  auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()),
                                              static_cast<uInt>(type_and_data.size())));
  // PNG numbers are big-endian, whatever byte order the TIFF block inside the chunk uses.
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string chunk = be(static_cast<std::uint32_t>(data.size())) + type_and_data + be(crc);
  // After the signature and the IHDR chunk (8 + 25 bytes).
  return png.substr(0, 33) + chunk + png.substr(33);
}

// Sizes are in micrometres, so A4 is 210000 by 297000. The default kind needs no picture, and
// borderless makes the whole paper the printable area.
JobOrder order_on(std::uint32_t w_um, std::uint32_t h_um, std::string kind = "test_sheet", bool borderless = true) {
  JobOrder o;
  o.id = "j1";
  o.kind = std::move(kind);
  o.printer_id = "p";
  o.paper = OrderPaper{"cups:x", w_um, h_um, Margins{}};
  o.options.borderless = borderless;
  o.options.color = "color";
  o.copies = 1;
  return o;
}

const std::uint8_t* pixel_at_mm(const ComposedPage& page, double x_mm, double y_mm) {
  // Pixels per millimetre, taken from the width and used for both directions. The place must lie
  // on the page, and the pointer returned is valid only as long as the page's pixels.
  double ppm = page.width / (page.w_um / 1000.0);
  auto x = static_cast<std::size_t>(x_mm * ppm), y = static_cast<std::size_t>(y_mm * ppm);
  return &page.pixels[(y * page.width + x) * (page.grey ? 1 : 3)];
}

TEST(ComposePageSize, Table) {
  // At 300 dpi, 210 mm is 210 / 25.4 * 300 = 2480.3, so 2480 pixels. A 420 mm side would need
  // 4961, so the longer side is held to 4200 and the scale drops to 10 pixels per mm, which makes
  // the 297 mm side 2970.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {210000, 297000, 2480, 3508},
      {101600, 152400, 1200, 1800},
      {297000, 420000, 2970, 4200},
      {1500000, 1500000, 4200, 4200},
  };
  for (const auto& [w, h, pw, ph] : cases) {
    auto page = compose_page(order_on(w, h), std::nullopt, std::nullopt, "P", "A4", "2026-01-01 10:00");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->width, pw) << w;
    EXPECT_EQ(page->height, ph) << h;
    EXPECT_EQ(page->w_um, w);
    EXPECT_EQ(page->h_um, h);
    EXPECT_EQ(page->pixels.size(), std::size_t{pw} * ph * 3);
  }
}

TEST(ComposePaper, SizesAndMargins) {
  // Both limits are inclusive: 20 mm and 1500 mm pass, and one micrometre beyond either is
  // refused.
  EXPECT_FALSE(check_paper(order_on(19999, 100000)).ok());
  EXPECT_EQ(check_paper(order_on(100000, 1500001)).error(), "The paper's size is not usable.");
  EXPECT_TRUE(check_paper(order_on(20000, 1500000)).ok());
  auto framed = order_on(100000, 150000, "photo", false);
  framed.paper.margins_um = Margins{0, 25000, 0, 25000};  // exactly half the width left
  auto area = check_paper(framed);
  ASSERT_TRUE(area.ok());
  EXPECT_DOUBLE_EQ(area->area_left, 25);
  EXPECT_DOUBLE_EQ(area->area_w, 50);
  // One micrometre more leaves 49.999 of 100 mm, less than half.
  framed.paper.margins_um.left = 25001;
  EXPECT_EQ(check_paper(framed).error(), "The paper's margins are not usable.");
  // Borderless ignores the margins altogether, even the ones just refused.
  framed.options.borderless = true;
  area = check_paper(framed);
  ASSERT_TRUE(area.ok());
  EXPECT_DOUBLE_EQ(area->area_w, 100);
  EXPECT_DOUBLE_EQ(area->area_left, 0);
}

TEST(ComposeCalibration, HeldToItsLimits) {
  // Offsets stop at 15 mm either way, the scale at 0.85 and the bleed at 5 mm. NaN needs a rule of
  // its own, since it compares false with any limit and could slip through a plain clamp; here it
  // becomes the neutral scale 1.
  auto c = limit_calibration(Calibration{40, -1e9, 0.5, std::nan(""), 8});
  EXPECT_EQ(c.offset_x_mm, 15);
  EXPECT_EQ(c.offset_y_mm, -15);
  EXPECT_EQ(c.scale_x, 0.85);
  EXPECT_EQ(c.scale_y, 1);
  EXPECT_EQ(c.bleed_mm, 5);
}

TEST(ComposeCrop, CentredCropOfTheBoxShape) {
  // The box is 2:3, so 4000 high allows 4000 * 2 / 3 = 2667 across, and the 333 left over puts the
  // crop at 166, rounded down. In the last case the height would come out near 0.001; it is held
  // to 1 pixel so that the crop is never empty.
  EXPECT_EQ(crop_to_aspect(3000, 4000, 100, 150), (Rect{166, 0, 2667, 4000}));
  EXPECT_EQ(crop_to_aspect(3000, 4000, 150, 100), (Rect{0, 1000, 3000, 2000}));
  EXPECT_EQ(crop_to_aspect(1, 1000, 1000, 1), (Rect{0, 499, 1, 1}));
}

TEST(ComposePhoto, ALandscapePictureIsTurnedOntoPortraitPaper) {
  // Left half red, right half blue; turned clockwise, red comes to the top.
  auto pic = painted(80, 60, [](auto x, auto) { return x < 40 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255}; });
  auto page = compose_page(order_on(100000, 150000, "photo"), png_of(pic), std::nullopt, "", "", "");
  ASSERT_TRUE(page.ok()) << page.error();
  // The turned picture is 60 by 80. Cropping to 2:3 trims its sides and keeps the height, so the
  // colours meet at 75 mm. Both samples lie well away from there, and PNG is lossless, so exact
  // values can be expected.
  const std::uint8_t* top = pixel_at_mm(*page, 50, 20);
  const std::uint8_t* bottom = pixel_at_mm(*page, 50, 130);
  EXPECT_EQ((std::array<int, 3>{top[0], top[1], top[2]}), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ((std::array<int, 3>{bottom[0], bottom[1], bottom[2]}), (std::array<int, 3>{0, 0, 255}));
}

TEST(ComposePhoto, BlankPicturesAreRefused) {
  const std::string blank = "The picture came out blank, so nothing was printed.";
  auto white = painted(20, 20, [](auto, auto) { return Rgba{255, 255, 255, 255}; });
  auto light = painted(20, 20, [](auto, auto) { return Rgba{250, 250, 250, 255}; });
  // One channel of one pixel at 249, just below the 250 that still counts as blank, is enough to
  // make the picture printable.
  auto dot = painted(20, 20, [](auto x, auto y) { return x == 3 && y == 7 ? Rgba{249, 255, 255, 255} : Rgba{255, 255, 255, 255}; });
  auto order = order_on(100000, 150000, "photo");
  EXPECT_EQ(compose_page(order, png_of(white), std::nullopt, "", "", "").error(), blank);
  EXPECT_EQ(compose_page(order, png_of(light), std::nullopt, "", "", "").error(), blank);
  EXPECT_TRUE(compose_page(order, png_of(dot), std::nullopt, "", "", "").ok());
}

TEST(ComposePhoto, FailuresInOrder) {
  auto order = order_on(100000, 150000, "photo");
  EXPECT_EQ(compose_page(order, std::nullopt, std::nullopt, "", "", "").error(), "The job came without its picture.");
  EXPECT_EQ(compose_page(order, std::string("GIF89a...."), std::nullopt, "", "", "").error(),
            "The picture could not be read: It is not a JPEG, PNG or WebP file.");
  auto png = png_of(painted(20, 20, [](auto, auto) { return Rgba{1, 2, 3, 255}; }));
  // Twenty bytes take away the 12-byte closing chunk and the end of the pixel data. The file is
  // still recognised as PNG, so the failure comes from decoding.
  auto cut = compose_page(order, png.substr(0, png.size() - 20), std::nullopt, "", "", "");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().starts_with("The picture could not be read: ")) << cut.error();
  // A JPEG whose header claims 8000 by 8000 is refused before its pixels are read.
  auto jpeg = jpeg_of(painted(16, 16, [](auto, auto) { return Rgba{9, 9, 9, 255}; }));
  auto sof = jpeg.find(std::string("\xFF\xC0", 2));
  ASSERT_NE(sof, std::string::npos);
  // Behind the frame marker come two length bytes and one precision byte, then the height and the
  // width, high byte first. 0x1F40 is 8000, and 8000 * 8000 is 64 million pixels.
  jpeg[sof + 5] = '\x1F', jpeg[sof + 6] = '\x40', jpeg[sof + 7] = '\x1F', jpeg[sof + 8] = '\x40';
  EXPECT_EQ(compose_page(order, jpeg, std::nullopt, "", "", "").error(), "The picture is too large to print.");
  auto sticker = order_on(100000, 150000, "sticker");
  EXPECT_EQ(compose_page(sticker, std::nullopt, std::nullopt, "", "", "").error(),
            "This player does not print \"sticker\" jobs. Update it.");
  // The kind comes from the order, so its length is limited to 30 characters in the message.
  sticker.kind = std::string(40, 'k');
  EXPECT_EQ(compose_page(sticker, std::nullopt, std::nullopt, "", "", "").error(),
            "This player does not print \"" + std::string(30, 'k') + "\" jobs. Update it.");
  // Paper and kind are both wrong here, and the paper's error wins: the size is checked before the
  // kind.
  auto tiny = order_on(19000, 150000, "sticker");
  EXPECT_EQ(compose_page(tiny, std::nullopt, std::nullopt, "", "", "").error(), "The paper's size is not usable.");
}

// Quadrants A (red) B (green) / C (blue) D (black), each 32 by 16 pixels.
Picture quadrants() {
  // The sides differ, so a quarter turn shows in the width, and four colours give each of the
  // eight orientations its own letter order.
  return painted(64, 32, [](auto x, auto y) {
    if (y < 16) return x < 32 ? Rgba{255, 0, 0, 255} : Rgba{0, 255, 0, 255};
    return x < 32 ? Rgba{0, 0, 255, 255} : Rgba{0, 0, 0, 255};
  });
}

char quadrant_name(const Picture& p, std::uint32_t qx, std::uint32_t qy) {
  // Samples the middle of a quadrant: x 16 or 48 and y 8 or 24 for a 64 by 32 picture. JPEG blurs
  // colours near the seams, which is also why the checks below use a threshold.
  std::uint32_t x = p.width / 4 + qx * p.width / 2, y = p.height / 4 + qy * p.height / 2;
  const std::uint8_t* c = &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
  if (c[0] > 128 && c[1] < 128 && c[2] < 128) return 'A';
  if (c[0] < 128 && c[1] > 128 && c[2] < 128) return 'B';
  if (c[0] < 128 && c[1] < 128 && c[2] > 128) return 'C';
  if (c[0] < 128 && c[1] < 128 && c[2] < 128) return 'D';
  return '?';
}

std::string layout(const Picture& p) {
  return std::string{quadrant_name(p, 0, 0), quadrant_name(p, 1, 0), '/', quadrant_name(p, 0, 1), quadrant_name(p, 1, 1)};
}

TEST(ComposeExif, EveryOrientationIsTurnedUpright) {
  // Orientation 6 asks for a quarter turn clockwise: the left column, A above C, becomes the top
  // row and reads CA. From 5 on, width and height change places.
  const std::pair<int, const char*> cases[] = {{1, "AB/CD"}, {2, "BA/DC"}, {3, "DC/BA"}, {4, "CD/AB"},
                                               {5, "AC/BD"}, {6, "CA/DB"}, {7, "DB/CA"}, {8, "BD/AC"}};
  std::string jpeg = jpeg_of(quadrants());
  for (const auto& [orientation, want] : cases) {
    std::string file = with_exif_jpeg(jpeg, orientation);
    EXPECT_EQ(picture_orientation(file), orientation);
    auto pic = load_picture(file);
    ASSERT_TRUE(pic.ok()) << pic.error();
    EXPECT_EQ(layout(*pic), want) << orientation;
    EXPECT_EQ(pic->width, orientation >= 5 ? 32u : 64u) << orientation;
  }
  auto png = load_picture(with_exif_png(png_of(quadrants()), 6));
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(layout(*png), "CA/DB");
  // A file without Exif data counts as already upright.
  EXPECT_EQ(picture_orientation(jpeg), 1);
}

TEST(ComposePicture, WebPIsDecodedAndOversizedHeadersAreRefused) {
  auto pic = quadrants();
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(pic.rgba.data(), static_cast<int>(pic.width), static_cast<int>(pic.height),
                                            static_cast<int>(pic.width * 4), &out);
  ASSERT_GT(size, 0u);
  std::string webp(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  auto loaded = load_picture(webp);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->width, 64u);
  EXPECT_EQ(layout(*loaded), "AB/CD");
  // Forty bytes still hold the file's header, so it is recognised as WebP and then fails in
  // decoding.
  EXPECT_EQ(load_picture(webp.substr(0, 40)).error().rfind("The picture could not be read: ", 0), 0u);

  // A PNG whose header says 7746 by 7746 (just over 60 million pixels).
  std::string png = png_of(pic);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  };
  // Width and height stand at 16 and 20, after the 8-byte signature and the chunk's length and
  // type.
  put(16, 7746);
  put(20, 7746);
  // The checksum covers the 17 bytes of type and header data. It must be renewed after each
  // change, or the file could be refused as damaged before its size is judged.
  put(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  EXPECT_EQ(load_picture(png).error(), "The picture is too large to print.");
  put(16, 7745);
  put(20, 7745);
  put(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  // 7745 * 7745 is 59,985,025, just under the limit. Loading still fails, as the file holds pixels
  // for 64 by 32, but it must fail for another reason.
  EXPECT_NE(load_picture(png).error(), "The picture is too large to print.");
}

TEST(ComposeOverlay, BlendsClipsAndSkipsTransparentPixels) {
  Canvas page{4, 2, std::vector<std::uint8_t>(4 * 2 * 3, 255)};
  // The columns have alpha 128, 0 and 255, so the column that lands on a page pixel decides what
  // is expected there.
  auto pic = painted(3, 3, [](auto x, auto) { return Rgba{0, 0, 0, static_cast<std::uint8_t>(x == 0 ? 128 : x == 1 ? 0 : 255)}; });
  overlay(page, pic, -1, -1);  // only its lower right 2 by 2 lands, at (0, 0)
  EXPECT_EQ(page.rgb[0], 255);          // alpha 0 keeps the page
  EXPECT_EQ(page.rgb[3], 0);            // opaque black
  EXPECT_EQ(page.rgb[4 * 3 + 3], 0);    // second row too
  EXPECT_EQ(page.rgb[2 * 3], 255);      // outside the picture
  overlay(page, pic, 3, 0);             // its half-transparent column lands on x 3
  // Adding 127 before dividing by 255 rounds to the nearest value: 32512 / 255 gives 127.
  EXPECT_EQ(page.rgb[3 * 3], (0 * 128 + 255 * 127 + 127) / 255);
}

TEST(ComposeMark, StretchedOverThePrintableAreaTransparentPartsShowThePhoto) {
  auto photo = painted(60, 90, [](auto, auto) { return Rgba{255, 0, 0, 255}; });
  auto mark = painted(10, 10, [](auto x, auto) { return x < 5 ? Rgba{0, 0, 0, 0} : Rgba{0, 0, 255, 255}; });
  auto page = compose_page(order_on(100000, 150000, "photo"), png_of(photo), png_of(mark), "", "", "");
  ASSERT_TRUE(page.ok()) << page.error();
  const std::uint8_t* left = pixel_at_mm(*page, 20, 140);
  // A square mark that kept its shape would cover 25 to 125 mm of the height. Blue at 10 mm shows
  // that it was stretched to the whole page.
  const std::uint8_t* right = pixel_at_mm(*page, 80, 10);
  EXPECT_EQ((std::array<int, 3>{left[0], left[1], left[2]}), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ((std::array<int, 3>{right[0], right[1], right[2]}), (std::array<int, 3>{0, 0, 255}));
}

TEST(ComposeColour, OnlyMonochromeMakesThePageGrey) {
  auto photo = png_of(painted(60, 90, [](auto, auto) { return Rgba{255, 0, 0, 255}; }));
  auto order = order_on(100000, 150000, "photo");
  // The option is matched exactly; with a capital M the page stays in colour.
  order.options.color = "Monochrome";
  auto rgb = compose_page(order, photo, std::nullopt, "", "", "");
  ASSERT_TRUE(rgb.ok());
  EXPECT_FALSE(rgb->grey);
  order.options.color = "monochrome";
  auto grey = compose_page(order, photo, std::nullopt, "", "", "");
  ASSERT_TRUE(grey.ok());
  EXPECT_TRUE(grey->grey);
  // A grey page has one byte per pixel: 100 mm gives 1181 and 150 mm gives 1772.
  EXPECT_EQ(grey->pixels.size(), std::size_t{1181} * 1772);  // 300 dpi
  EXPECT_EQ(*pixel_at_mm(*grey, 50, 75), 54);  // 0.2126 × 255
}

TEST(ComposeSheet, TextsInTheDotFont) {
  EXPECT_EQ(glyph_text(transliterate("Drucker S\u00FCd \u00E0 l'\u00E9tage")), U"DRUCKER SUED A L?ETAGE");
  EXPECT_EQ(transliterate("\u00C4\u00D6\u00DC\u00DF\u00E2\u00E8\u00EA"), "aeoeuessaee");
  EXPECT_EQ(glyph_text("50 \u00D7 50 mm"), U"50 \u00D7 50 MM");
  // At height 7 a character is 5 wide with a gap of 1, and no gap follows the last: 2 * 6 - 1 =
  // 11.
  EXPECT_DOUBLE_EQ(text_width("ab", 7), 11);
  EXPECT_EQ(decimal_text(4294967296u), "4294967296");
}

// Reads three bytes, so it is meant for colour pages, and it accepts pure black only.
bool black_at(const ComposedPage& page, double x, double y) {
  const std::uint8_t* p = pixel_at_mm(page, x, y);
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

TEST(ComposeSheet, SquareAndRulersFollowTheAreasWidth) {
  // 50 mm wide: a 30 mm square (corner at 10, 35) with the side rulers at the top.
  auto narrow = compose_page(order_on(50000, 100000), std::nullopt, std::nullopt, "P", "A", "S");
  ASSERT_TRUE(narrow.ok());
  EXPECT_TRUE(black_at(*narrow, 10.1, 50));
  EXPECT_TRUE(black_at(*narrow, 0.05, 1));
  // 75 mm wide: a 50 mm square (corner at 12.5, 25), rulers still at the top.
  auto middle = compose_page(order_on(75000, 100000), std::nullopt, std::nullopt, "P", "A", "S");
  ASSERT_TRUE(middle.ok());
  EXPECT_TRUE(black_at(*middle, 12.6, 50));
  // The smaller square would have its edge here, so this shows that the larger one was drawn.
  EXPECT_FALSE(black_at(*middle, 10.1, 50));
  EXPECT_TRUE(black_at(*middle, 0.05, 1));
  // 100 mm wide: the side rulers stand centred on the height.
  auto wide = compose_page(order_on(100000, 100000), std::nullopt, std::nullopt, "P", "A", "S");
  ASSERT_TRUE(wide.ok());
  EXPECT_TRUE(black_at(*wide, 0.05, 34));
  EXPECT_FALSE(black_at(*wide, 0.05, 1));
}

TEST(ComposeSheet, LongNamesAreCutToTheWidth) {
  // 50 mm wide: N = floor((30 / (1.8 / 7) + 1) / 6) = 19 characters a line.
  auto a = compose_page(order_on(50000, 100000), std::nullopt, std::nullopt, std::string(19, 'W'), "", "");
  auto b = compose_page(order_on(50000, 100000), std::nullopt, std::nullopt, std::string(40, 'W'), "", "");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->pixels, b->pixels);
  // If names were cut below 19 characters, the two pages above would match as well. A page with 18
  // that differs shows that the nineteenth character is really drawn.
  auto c = compose_page(order_on(50000, 100000), std::nullopt, std::nullopt, std::string(18, 'W'), "", "");
  EXPECT_NE(a->pixels, c->pixels);
}

}  // namespace
}  // namespace bx_player::print::compose
