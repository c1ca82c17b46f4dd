#include "bx_player/audience/camera/frames.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace bx_player::camera {

namespace {

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Where a target row or column samples the source; none when it falls outside
// the picture (a black row or pixel).
struct Sample {
  std::size_t i0, i1;
  float w;
};

std::optional<Sample> sample(std::size_t t, std::size_t target, std::size_t source, float s) {
  const float f = ((static_cast<float>(t) + 0.5f) - (static_cast<float>(target) - s * static_cast<float>(source)) * 0.5f) / s - 0.5f;
  if (f < -0.5f || f > static_cast<float>(source) - 0.5f) return std::nullopt;
  const float c = std::clamp(f, 0.0f, static_cast<float>(source - 1));
  const auto i0 = static_cast<std::size_t>(std::floor(c));
  return Sample{i0, std::min(i0 + 1, source - 1), c - static_cast<float>(i0)};
}

// 0..255 for a value of -512..511 (index + 512): the conversion's clamp as
// one load.
struct ClampTable {
  std::uint8_t v[1024];
  constexpr ClampTable() : v() {
    for (int i = 0; i < 1024; ++i) v[i] = static_cast<std::uint8_t>(i < 512 ? 0 : i > 767 ? 255 : i - 512);
  }
  std::uint8_t operator[](int i) const { return v[i]; }
};
constexpr ClampTable kClamp;

// Bytes as floats: one load instead of a conversion in the resize's inner loop.
struct ByteFloats {
  float v[256];
  constexpr ByteFloats() : v() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<float>(i);
  }
  float operator[](std::uint8_t i) const { return v[i]; }
};
constexpr ByteFloats kByteFloat;

// Rounded half away from zero and clamped to 0..255, without a library call
// (the fraction of a float below 256 is exact).
inline std::uint8_t round_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const int r = static_cast<int>(v);
  return static_cast<std::uint8_t>(v - static_cast<float>(r) >= 0.5f ? r + 1 : r);
}

}  // namespace

void yuv420p_to_rgb(std::span<const std::uint8_t> yuv, std::span<std::uint8_t> rgb, std::size_t width,
                    std::size_t height) {
  if (width == 0 || height == 0) return;
  const std::size_t area = width * height;
  if (yuv.size() < area + 2 * (area / 4) || rgb.size() < area * 3) return;
  const std::uint8_t* yp = yuv.data();
  const std::uint8_t* up = yp + area;
  const std::uint8_t* vp = up + area / 4;
  const std::size_t half = width / 2;
  const std::size_t quarter = area / 4;
  if (width % 2 == 0 && height % 2 == 0) {
    // Even sides: each chroma pair serves a 2 × 2 block, two rows at a time;
    // its terms are worked out once for the four pixels.
    for (std::size_t i = 0; i < height; i += 2) {
      const std::uint8_t* urow = up + (i / 2) * half;
      const std::uint8_t* vrow = vp + (i / 2) * half;
      const std::uint8_t* y0 = yp + i * width;
      const std::uint8_t* y1 = y0 + width;
      std::uint8_t* o0 = rgb.data() + i * width * 3;
      std::uint8_t* o1 = o0 + width * 3;
      for (std::size_t k = 0; k < half; ++k) {
        const int u = urow[k] - 128, v = vrow[k] - 128;
        const int rv = 409 * v, guv = -100 * u - 208 * v, bu = 516 * u;
        auto put = [&](std::uint8_t* o, int yv) {
          const int c = 298 * yv - 4640;
          o[0] = kClamp[((c + rv) >> 8) + 512];
          o[1] = kClamp[((c + guv) >> 8) + 512];
          o[2] = kClamp[((c + bu) >> 8) + 512];
        };
        put(o0 + 6 * k, y0[2 * k]);
        put(o0 + 6 * k + 3, y0[2 * k + 1]);
        put(o1 + 6 * k, y1[2 * k]);
        put(o1 + 6 * k + 3, y1[2 * k + 1]);
      }
    }
    return;
  }
  for (std::size_t i = 0; i < height; ++i) {
    const std::size_t row = (i / 2) * half;
    std::uint8_t* out = rgb.data() + i * width * 3;
    const std::uint8_t* yrow = yp + i * width;
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t k = row + j / 2;
      // An odd size can point past a quarter plane on its last row: grey there.
      const int u = (k < quarter ? up[k] : 128) - 128;
      const int v = (k < quarter ? vp[k] : 128) - 128;
      const int c = 298 * yrow[j] - 4640;
      out[j * 3] = clamp_byte((c + 409 * v) >> 8);
      out[j * 3 + 1] = clamp_byte((c - 100 * u - 208 * v) >> 8);
      out[j * 3 + 2] = clamp_byte((c + 516 * u) >> 8);
    }
  }
}

namespace {

// One pixel by the BT.601 limited-range integer formula; u and v already less 128.
inline void put_rgb(std::uint8_t* out, int y, int u, int v) {
  const int c = 298 * y - 4640;
  out[0] = clamp_byte((c + 409 * v) >> 8);
  out[1] = clamp_byte((c - 100 * u - 208 * v) >> 8);
  out[2] = clamp_byte((c + 516 * u) >> 8);
}

}  // namespace

std::size_t nv12_length(std::size_t stride, std::size_t height) {
  if (height == 0) return 0;
  // The last chroma row needs only its pairs, not a whole stride.
  return stride * height + stride * ((height + 1) / 2);
}

std::size_t yuyv_length(std::size_t stride, std::size_t height) { return stride * height; }

void nv12_to_rgb(std::span<const std::uint8_t> yuv, std::size_t stride, std::span<std::uint8_t> rgb,
                 std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || stride < width) return;
  if (yuv.size() < nv12_length(stride, height) || rgb.size() < width * height * 3) return;
  const std::uint8_t* yp = yuv.data();
  const std::uint8_t* uv = yp + stride * height;
  for (std::size_t i = 0; i < height; ++i) {
    const std::uint8_t* yrow = yp + i * stride;
    const std::uint8_t* crow = uv + (i / 2) * stride;
    std::uint8_t* out = rgb.data() + i * width * 3;
    for (std::size_t j = 0; j < width; ++j) {
      // An odd width's last column has no pair of its own: grey there.
      const std::size_t k = (j / 2) * 2;
      const int u = k + 1 < stride ? crow[k] - 128 : 0;
      const int v = k + 1 < stride ? crow[k + 1] - 128 : 0;
      put_rgb(out + j * 3, yrow[j], u, v);
    }
  }
}

void yuyv_to_rgb(std::span<const std::uint8_t> yuv, std::size_t stride, std::span<std::uint8_t> rgb,
                 std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || stride < width * 2) return;
  if (yuv.size() < yuyv_length(stride, height) || rgb.size() < width * height * 3) return;
  for (std::size_t i = 0; i < height; ++i) {
    const std::uint8_t* row = yuv.data() + i * stride;
    std::uint8_t* out = rgb.data() + i * width * 3;
    for (std::size_t j = 0; j < width; ++j) {
      const std::uint8_t* pair = row + (j / 2) * 4;
      const bool whole = (j / 2) * 4 + 3 < stride;
      const int u = whole ? pair[1] - 128 : 0;
      const int v = whole ? pair[3] - 128 : 0;
      put_rgb(out + j * 3, row[j * 2], u, v);
    }
  }
}

void resize_rgb(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh, const CaptureRequest& request,
                std::span<std::uint8_t> dst) {
  const std::size_t tw = request.width, th = request.height;
  if (tw == 0 || th == 0 || sw == 0 || sh == 0) return;
  if (src.size() < sw * sh * 3 || dst.size() < tw * th * 3) return;
  if (tw == sw && th == sh) {
    std::copy_n(src.data(), sw * sh * 3, dst.data());
    return;
  }
  const float sx = static_cast<float>(tw) / static_cast<float>(sw);
  const float sy = static_cast<float>(th) / static_cast<float>(sh);
  const float s = request.cover ? std::max(sx, sy) : std::min(sx, sy);
  // Columns worked out once: byte offsets of the two samples and the weight;
  // a column outside the picture is black.
  struct Column {
    std::size_t a = 0, b = 0;
    float w = 0;
    bool inside = false;
  };
  std::vector<Column> cols(tw);
  for (std::size_t x = 0; x < tw; ++x)
    if (const auto c = sample(x, tw, sw, s)) cols[x] = Column{c->i0 * 3, c->i1 * 3, c->w, true};
  for (std::size_t y = 0; y < th; ++y) {
    std::uint8_t* out = dst.data() + y * tw * 3;
    const auto row = sample(y, th, sh, s);
    if (!row) {
      std::fill_n(out, tw * 3, std::uint8_t{0});
      continue;
    }
    const std::uint8_t* r0 = src.data() + row->i0 * sw * 3;
    const std::uint8_t* r1 = src.data() + row->i1 * sw * 3;
    const float wy = row->w;
    for (std::size_t x = 0; x < tw; ++x) {
      const Column& col = cols[x];
      if (!col.inside) {
        out[x * 3] = out[x * 3 + 1] = out[x * 3 + 2] = 0;
        continue;
      }
      const float wx = col.w;
      const std::size_t a = col.a, b = col.b;
      for (int ch = 0; ch < 3; ++ch) {
        const float top = kByteFloat[r0[a + ch]] * (1 - wx) + kByteFloat[r0[b + ch]] * wx;
        const float bottom = kByteFloat[r1[a + ch]] * (1 - wx) + kByteFloat[r1[b + ch]] * wx;
        out[x * 3 + ch] = round_byte(top * (1 - wy) + bottom * wy);
      }
    }
  }
}

std::pair<std::size_t, std::size_t> jpeg_target_size(std::size_t width, std::size_t height, std::size_t max_side) {
  const std::size_t longer = std::max(width, height);
  if (longer <= max_side || longer == 0) return {width, height};
  const double f = static_cast<double>(max_side) / static_cast<double>(longer);
  auto side = [f](std::size_t v) {
    auto n = static_cast<std::size_t>(std::round(static_cast<double>(v) * f)) & ~std::size_t{1};
    return n < 4 ? std::size_t{2} : n;
  };
  return {side(width), side(height)};
}

std::pair<std::size_t, std::size_t> small_frame_size(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) return {0, 0};
  const std::size_t longer = std::max(width, height);
  if (longer <= 320) return {width, height};
  auto side = [longer](std::size_t v) {
    auto n = static_cast<std::size_t>(std::round(static_cast<double>(v) * 320.0 / static_cast<double>(longer))) &
             ~std::size_t{1};
    return n < 4 ? std::size_t{2} : n;
  };
  return {side(width), side(height)};
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb, std::size_t width,
                                                     std::size_t height, std::size_t max_side,
                                                     std::span<const int> qualities,
                                                     std::optional<std::size_t> byte_cap) {
  if (width == 0 || height == 0 || rgb.size() < width * height * 3) return std::nullopt;
  const auto [w, h] = jpeg_target_size(width, height, max_side);
  std::vector<std::uint8_t> scaled;
  std::span<const std::uint8_t> picture = rgb.first(width * height * 3);
  if (w != width || h != height) {
    scaled.assign(w * h * 3, 0);
    resize_rgb(picture, width, height, CaptureRequest{w, h, 0, false}, scaled);
    picture = scaled;
  }
  if (w > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      h > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> answer;
  std::vector<std::uint8_t> out;
  out.reserve(w * h / 4);
  for (const int q : qualities) {
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    const int rc = tjCompress2(handle, picture.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &buf,
                               &len, TJSAMP_420, q, 0);
    if (rc == 0 && buf != nullptr && (!byte_cap || len <= *byte_cap)) {
      out.assign(buf, buf + len);
      tjFree(buf);
      answer = std::move(out);
      break;
    }
    if (buf != nullptr) tjFree(buf);
  }
  tjDestroy(handle);
  return answer;
}

}  // namespace bx_player::camera
