// Pictures of the print station: JPEG (libjpeg-turbo), PNG (libpng) and WebP
// (libwebp) decoded to RGBA, sizes read from the headers before any pixel,
// turned upright by their Exif orientation (libexif), resampled with a
// Catmull-Rom filter and laid on the page.

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "bx_player/print/compose.hpp"

namespace bx_player::print::compose {

namespace {

using PicResult = core_wasm::Result<Picture>;

// Turns the bytes of a picture file into upright RGBA pixels, then crops, scales and blends them.
// load_picture chooses a decoder by the leading bytes and passes its result through orient with
// the value picture_orientation found. Each decoder checks the size from the header before it
// allocates the pixel buffer. resample filters across and then down, with weights that pic_taps
// builds once per axis, and overlay blends the result onto a Canvas of three bytes per pixel.
// Nothing is kept between calls.
bool pic_is_jpeg(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3); }
bool pic_is_png(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8); }
// Bytes 4 to 7 hold the RIFF length and are not compared. The size test must come first, since
// substr throws when its start lies past the end.
bool pic_is_webp(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

PicResult pic_unreadable(std::string_view why) { return PicResult::failure(std::string(picture_unreadable) + std::string(why)); }

// The product is taken in 64 bits, so two 32-bit sides cannot overflow it. A zero side is refused
// in the same way as too many pixels.
bool pic_size_refused(std::uint64_t w, std::uint64_t h) { return w == 0 || h == 0 || w * h > max_picture_pixels; }

// ---- JPEG
struct PicJpegError {
  // Must stay the first member: pic_jpeg_fail casts libjpeg's pointer to it back to the whole
  // struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, so this formats the message and jumps back to the
// setjmp in pic_decode_jpeg.
void pic_jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<PicJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Drops warnings and trace messages. Damage that libjpeg only warns about, such as data that ends
// early, therefore still gives a picture.
void pic_jpeg_quiet(j_common_ptr, int) {}

PicResult pic_decode_jpeg(std::string_view bytes) {
  // Zeroed so that jpeg_destroy_decompress in the error branch has nothing to release if creation
  // itself fails.
  jpeg_decompress_struct cinfo{};
  PicJpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = pic_jpeg_fail;
  err.mgr.emit_message = pic_jpeg_quiet;
  Picture pic;
  bool refused = false;
  // Set before the first libjpeg call that can fail, because pic_jpeg_fail needs a filled jump
  // buffer. A later error arrives here as a second, non-zero return.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (refused) return PicResult::failure(std::string(picture_too_large));
    return pic_unreadable(err.text);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (pic_size_refused(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return PicResult::failure(std::string(picture_too_large));
  }
  // Chosen between reading the header and starting, the only time libjpeg accepts it. The extended
  // format writes four bytes per pixel with alpha 255, which matches the buffer size below.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  pic.width = cinfo.output_width;
  pic.height = cinfo.output_height;
  pic.rgba.resize(static_cast<std::size_t>(pic.width) * pic.height * 4);
  // jpeg_read_scanlines advances output_scanline itself, so the row pointer is worked out anew
  // from it on each turn.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pic.rgba.data() + static_cast<std::size_t>(cinfo.output_scanline) * pic.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return pic;
}

// ---- PNG
PicResult pic_decode_png(std::string_view bytes) {
  png_image image{};
  // libpng's simplified reader refuses an image whose version field is not set.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return pic_unreadable(why);
  }
  if (pic_size_refused(image.width, image.height)) {
    png_image_free(&image);
    return PicResult::failure(std::string(picture_too_large));
  }
  // Set before PNG_IMAGE_SIZE, which derives the bytes per pixel from the format: four here,
  // whatever the file itself stores.
  image.format = PNG_FORMAT_RGBA;
  Picture pic;
  pic.width = image.width;
  pic.height = image.height;
  pic.rgba.resize(PNG_IMAGE_SIZE(image));
  // The row stride of 0 asks for tightly packed rows from the top. With alpha kept in the output,
  // no background colour is needed.
  if (!png_image_finish_read(&image, nullptr, pic.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return pic_unreadable(why);
  }
  return pic;
}

// ---- WebP
PicResult pic_decode_webp(std::string_view bytes) {
  int w = 0, h = 0;
  auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (!WebPGetInfo(data, bytes.size(), &w, &h)) return pic_unreadable("The WebP header is broken.");
  if (pic_size_refused(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
    return PicResult::failure(std::string(picture_too_large));
  Picture pic;
  pic.width = static_cast<std::uint32_t>(w);
  pic.height = static_cast<std::uint32_t>(h);
  pic.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  // The stride is w * 4 bytes, so the rows lie packed as orient and resample index them.
  if (!WebPDecodeRGBAInto(data, bytes.size(), pic.rgba.data(), pic.rgba.size(), w * 4))
    return pic_unreadable("The WebP data is broken.");
  return pic;
}

std::uint32_t pic_be32(const unsigned char* p) {
  // Each byte is widened before its shift, so a first byte of 0x80 or more does not run into the
  // sign bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The Exif block of a PNG (its eXIf chunk) or a WebP (its EXIF chunk).
std::string pic_exif_block(std::string_view bytes) {
  if (pic_is_png(bytes)) {
    // Walks the chunks after the 8-byte signature. A chunk is length (4), type (4), data and
    // checksum (4), so 12 bytes plus its data: an IHDR of 13 bytes moves `at` from 8 to 33.
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
      std::uint32_t len = pic_be32(reinterpret_cast<const unsigned char*>(bytes.data() + at));
      std::string_view type = bytes.substr(at + 4, 4);
      // The loop condition keeps this subtraction from wrapping. A length that runs past the end
      // stops the search.
      if (len > bytes.size() - at - 12) break;
      if (type == "eXIf") return std::string(bytes.substr(at + 8, len));
      // The search ends at the pixel data, so an eXIf chunk placed after it is not used.
      if (type == "IDAT" || type == "IEND") break;
      at += 12 + static_cast<std::size_t>(len);
    }
    return {};
  }
  if (pic_is_webp(bytes)) {
    WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return {};
    std::string out;
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      // Copied out, since the iterator and the demuxer are released before the return.
      out.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
    return out;
  }
  return {};
}

// Gives 1, the upright value, when the data holds no Exif, no orientation entry, an entry of
// another format or a value outside 1 to 8.
int pic_orientation_of(const unsigned char* data, std::size_t size) {
  ExifData* exif = exif_data_new_from_data(data, static_cast<unsigned int>(size));
  if (!exif) return 1;
  int out = 1;
  if (ExifEntry* e = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION); e && e->format == EXIF_FORMAT_SHORT) {
    // The two bytes are read in the byte order the Exif block declares. The entry belongs to
    // `exif`, so this comes before the unref.
    int v = exif_get_short(e->data, exif_data_get_byte_order(exif));
    if (v >= 1 && v <= 8) out = v;
  }
  exif_data_unref(exif);
  return out;
}

// Catmull-Rom (B = 0, C = 0.5).
double pic_catmull_rom(double x) {
  // Weight by distance from the centre: 1 at 0, 0.5625 at 0.5, 0 at 1, -0.0625 at 1.5 and 0 from 2
  // on. The negative part is why pic_clamp_byte has to handle sums outside 0 to 255.
  x = std::abs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

// For each output position: the first source index and its normalised weights.
struct PicTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output position
  std::size_t stride = 0;
};

// `out` must not be 0; resample returns before calling with that. Shrinking widens the filter by
// the scale so that every source pixel counts: 100 to 50 gives scale 2, support 4 and stride 10,
// and output 10 has its centre at 21 and reads sources 17 to 24. Enlarging keeps the support at 2.
PicTaps pic_taps(std::uint32_t in, std::uint32_t out) {
  PicTaps t;
  double scale = static_cast<double>(in) / out;
  double widen = std::max(1.0, scale);
  double support = 2.0 * widen;
  t.stride = static_cast<std::size_t>(std::ceil(support * 2)) + 2;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(t.stride * out, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    // Pixel centres lie at half positions, hence the 0.5 here and in the distance below. With
    // equal sizes each output then takes weight 1 from its own source and 0 from the neighbours.
    double centre = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    // Keeps the writes below inside this output's own row of weights.
    if (hi - lo > static_cast<std::int64_t>(t.stride)) hi = lo + static_cast<std::int64_t>(t.stride);
    double sum = 0;
    float* w = &t.weights[i * t.stride];
    for (std::int64_t j = lo; j < hi; ++j) {
      double k = pic_catmull_rom((j + 0.5 - centre) / widen);
      w[j - lo] = static_cast<float>(k);
      sum += k;
    }
    // Scaled to a sum of 1, so an even colour stays even, also at the borders, where taps outside
    // the source were cut off.
    if (sum != 0)
      for (std::int64_t j = lo; j < hi; ++j) w[j - lo] = static_cast<float>(w[j - lo] / sum);
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(hi - lo);
  }
  return t;
}

std::uint8_t pic_clamp_byte(float v) {
  // Written as a negated test so that NaN gives 0 as well as negative sums do.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

int picture_orientation(std::string_view bytes) {
  // libexif finds the Exif segment in a whole JPEG by itself; the other formats need their block
  // cut out first.
  if (pic_is_jpeg(bytes)) return pic_orientation_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string block = pic_exif_block(bytes);
  if (block.empty()) return 1;
  // libexif expects this six-byte prefix, which a PNG or WebP chunk may lack. The explicit length
  // keeps the two zero bytes, which a plain literal would end at.
  if (!block.starts_with(std::string_view("Exif\0\0", 6))) block.insert(0, std::string("Exif\0\0", 6));
  return pic_orientation_of(reinterpret_cast<const unsigned char*>(block.data()), block.size());
}

core_wasm::Result<Picture> load_picture(std::string_view bytes) {
  PicResult decoded = pic_is_jpeg(bytes)   ? pic_decode_jpeg(bytes)
                      : pic_is_png(bytes)  ? pic_decode_png(bytes)
                      : pic_is_webp(bytes) ? pic_decode_webp(bytes)
                                           : pic_unreadable("It is not a JPEG, PNG or WebP file.");
  if (!decoded) return decoded;
  int orientation = picture_orientation(bytes);
  if (orientation == 1) return decoded;
  return orient(std::move(decoded.value()), orientation);
}

// Walks the output and looks up the source pixel for each position. Values 5 to 8 exchange width
// and height; 1 and anything out of range return the picture as it came. For 6 with a 3 by 2
// source the result is 2 by 3, and its top left pixel comes from x 0, y 1, the bottom left: a
// clockwise quarter turn.
Picture orient(Picture pic, int orientation) {
  if (orientation < 2 || orientation > 8) return pic;
  const std::uint32_t W = pic.width, H = pic.height;
  bool swap = orientation >= 5;
  Picture out;
  out.width = swap ? H : W;
  out.height = swap ? W : H;
  out.rgba.resize(pic.rgba.size());
  auto* src = reinterpret_cast<const std::uint32_t*>(pic.rgba.data());
  auto* dst = reinterpret_cast<std::uint32_t*>(out.rgba.data());
  for (std::uint32_t v = 0; v < out.height; ++v) {
    for (std::uint32_t u = 0; u < out.width; ++u) {
      std::uint32_t x = 0, y = 0;
      switch (orientation) {
        case 2: x = W - 1 - u; y = v; break;
        case 3: x = W - 1 - u; y = H - 1 - v; break;
        case 4: x = u; y = H - 1 - v; break;
        case 5: x = v; y = u; break;
        case 6: x = v; y = H - 1 - u; break;
        case 7: x = W - 1 - v; y = H - 1 - u; break;
        default: x = W - 1 - v; y = u; break;  // 8
      }
      std::memcpy(&dst[static_cast<std::size_t>(v) * out.width + u], &src[static_cast<std::size_t>(y) * W + x], 4);
    }
  }
  return out;
}

Picture turn_clockwise(const Picture& pic) { return orient(pic, 6); }

// Gives the largest centred part with the shape of the box, cutting one side only; the picture's
// sides must be at least 1. For 4000 by 3000 and a 15 by 10 box, r is 1.5, so the height becomes
// 2667 and y 166, with the odd leftover row at the bottom.
Rect crop_to_aspect(std::uint32_t width, std::uint32_t height, double box_w, double box_h) {
  double r = box_w / box_h;
  double cw = width, ch = height;
  if (static_cast<double>(width) / height > r) cw = std::round(r * height);
  else ch = std::round(width / r);
  auto hold = [](double v, std::uint32_t most) {
    // Catches NaN too, and keeps a very narrow part at least one pixel wide.
    if (!(v >= 1)) return std::uint32_t{1};
    return v >= most ? most : static_cast<std::uint32_t>(v);
  };
  Rect out;
  out.width = hold(cw, width);
  out.height = hold(ch, height);
  out.x = (width - out.width) / 2;
  out.y = (height - out.height) / 2;
  return out;
}

// `part` must lie within `pic`; this is not checked here. If a side is zero, the result carries
// the requested size but no pixels.
Picture resample(const Picture& pic, const Rect& part, std::uint32_t out_w, std::uint32_t out_h) {
  Picture out;
  out.width = out_w;
  out.height = out_h;
  if (out_w == 0 || out_h == 0 || part.width == 0 || part.height == 0) return out;
  // Horizontal pass over the rows of the part, then vertical.
  PicTaps hx = pic_taps(part.width, out_w);
  std::vector<std::uint8_t> mid(static_cast<std::size_t>(out_w) * part.height * 4);
  for (std::uint32_t y = 0; y < part.height; ++y) {
    // Rows start at part.x and the taps count from there, so pixels outside the part never mix
    // into its edges.
    const std::uint8_t* row = pic.rgba.data() + ((static_cast<std::size_t>(part.y) + y) * pic.width + part.x) * 4;
    std::uint8_t* dst = mid.data() + static_cast<std::size_t>(y) * out_w * 4;
    for (std::uint32_t i = 0; i < out_w; ++i) {
      const float* w = &hx.weights[i * hx.stride];
      const std::uint8_t* s = row + static_cast<std::size_t>(hx.first[i]) * 4;
      float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (std::uint32_t k = 0; k < hx.count[i]; ++k, s += 4) {
        a0 += w[k] * s[0];
        a1 += w[k] * s[1];
        a2 += w[k] * s[2];
        a3 += w[k] * s[3];
      }
      dst[i * 4] = pic_clamp_byte(a0);
      dst[i * 4 + 1] = pic_clamp_byte(a1);
      dst[i * 4 + 2] = pic_clamp_byte(a2);
      dst[i * 4 + 3] = pic_clamp_byte(a3);
    }
  }
  // The rows of `mid` are the source now, so the taps run over part.height without adding part.y
  // again.
  PicTaps vy = pic_taps(part.height, out_h);
  out.rgba.assign(static_cast<std::size_t>(out_w) * out_h * 4, 0);
  std::vector<float> acc(static_cast<std::size_t>(out_w) * 4);
  for (std::uint32_t j = 0; j < out_h; ++j) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &vy.weights[j * vy.stride];
    for (std::uint32_t k = 0; k < vy.count[j]; ++k) {
      const std::uint8_t* src = mid.data() + static_cast<std::size_t>(vy.first[j] + k) * out_w * 4;
      float wk = w[k];
      // Adds whole weighted rows, so memory is read in order instead of jumping from row to row
      // for each pixel.
      for (std::size_t c = 0; c < acc.size(); ++c) acc[c] += wk * src[c];
    }
    std::uint8_t* dst = out.rgba.data() + static_cast<std::size_t>(j) * out_w * 4;
    for (std::size_t c = 0; c < acc.size(); ++c) dst[c] = pic_clamp_byte(acc[c]);
  }
  return out;
}

// x and y may be negative or reach past the page; only the shared area is drawn. A picture 100
// wide at x = -30 covers page columns 0 to 69 and starts at its own column 30.
void overlay(Canvas& page, const Picture& pic, std::int64_t x, std::int64_t y) {
  std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  std::int64_t x1 = std::min<std::int64_t>(x + pic.width, page.width);
  std::int64_t y1 = std::min<std::int64_t>(y + pic.height, page.height);
  for (std::int64_t py = y0; py < y1; ++py) {
    const std::uint8_t* s = pic.rgba.data() + (static_cast<std::size_t>(py - y) * pic.width + static_cast<std::size_t>(x0 - x)) * 4;
    std::uint8_t* d = page.rgb.data() + (static_cast<std::size_t>(py) * page.width + static_cast<std::size_t>(x0)) * 3;
    for (std::int64_t px = x0; px < x1; ++px, s += 4, d += 3) {
      unsigned a = s[3];
      if (a == 0) continue;
      // Source-over blend with straight alpha, where 127 rounds to the nearest value: 200 over 100
      // at alpha 128 gives 38427 / 255, so 150. Alpha 255 gives exactly the source.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace bx_player::print::compose
