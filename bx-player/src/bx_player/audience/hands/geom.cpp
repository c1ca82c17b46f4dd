/*
 * Carries hands from camera pixels to model inputs, and from model outputs back to fractions of
 * the frame. For palms, letterbox fills the detector input, decode_box and weighted_suppression
 * reduce its output to a few palms, and unletterbox must run before region_from_palm, which
 * expects frame fractions. For landmarks, crop_transform samples a rotated region,
 * project_landmarks takes the model's points back through that same region, and roi_from_landmarks
 * derives the region to look at next. Nothing is kept between calls. Hand angles are measured in
 * pixels, since x and y fractions have different scales.
 */
#include "bx_player/audience/hands/geom.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace bx_player::hands::geom {

namespace {

// Divides rather than computing w × h × 3, which could overflow. For 640 × 480, 921,599 bytes give
// 307,199 pixels and 479 full rows, so the frame is refused.
bool geom_frame_ok(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h) {
  return w > 0 && h > 0 && rgb.size() / 3 / w >= h;
}

// Keys in IEEE total order: a larger key is a larger float (NaNs at the ends).
std::int32_t geom_total_order_key(float v) {
  // Positive floats already sort as integers. For negative ones the mask is 0x7fffffff, which
  // flips every bit but the sign, so a larger magnitude gives a smaller key; −0 becomes −1, just
  // below +0.
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The bilinear sample written straight into `out` (3 floats), no range check.
inline void geom_sample(const std::uint8_t* rgb, std::size_t w, std::size_t h, float x, float y, float* out) {
  // Needs w and h of at least 1, or the subtraction wraps around; callers check the frame first.
  const float max_x = static_cast<float>(w - 1);
  const float max_y = static_cast<float>(h - 1);
  // The negated test matters: a NaN fails every comparison and would otherwise reach the integer
  // conversion below, which is undefined for it.
  if (!(x >= 0.0f)) x = 0.0f;  // also a NaN
  if (!(y >= 0.0f)) y = 0.0f;
  if (x > max_x) x = max_x;
  if (y > max_y) y = max_y;
  const auto x0 = static_cast<std::size_t>(x);
  const auto y0 = static_cast<std::size_t>(y);
  // On the last column or row the neighbour is the pixel itself, so nothing past the picture is
  // read.
  const std::size_t x1 = std::min(x0 + 1, w - 1);
  const std::size_t y1 = std::min(y0 + 1, h - 1);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  const std::uint8_t* p00 = rgb + (y0 * w + x0) * 3;
  const std::uint8_t* p10 = rgb + (y0 * w + x1) * 3;
  const std::uint8_t* p01 = rgb + (y1 * w + x0) * 3;
  const std::uint8_t* p11 = rgb + (y1 * w + x1) * 3;
  for (int c = 0; c < 3; ++c) {
    // Blends along x in both rows, then along y. With fx = 0.25, a left value of 100 and a right
    // value of 200 give 125.
    const float bottom = static_cast<float>(p11[c]) * fx + static_cast<float>(p01[c]) * (1.0f - fx);
    const float top = static_cast<float>(p10[c]) * fx + static_cast<float>(p00[c]) * (1.0f - fx);
    out[c] = (bottom * fy + top * (1.0f - fy)) / 255.0f;
  }
}

}  // namespace

// For example, 3π/2 gives a floor of 1.25, so one full turn is taken off and −π/2 remains.
float normalise(float a) { return a - two_pi_f * std::floor((a + pi_f) / two_pi_f); }

// The order is part of the result: decode_box pairs anchor i with row i of the model output, group
// by group, then row by row.
std::vector<Anchor> anchors() {
  // Layers of equal stride form one group; every anchor of a cell sits at its centre.
  constexpr int strides[] = {8, 16, 16, 16};
  std::vector<Anchor> out;
  out.reserve(palm_anchor_count);
  std::size_t layer = 0;
  while (layer < std::size(strides)) {
    std::size_t last = layer;
    while (last + 1 < std::size(strides) && strides[last + 1] == strides[layer]) ++last;
    const int n = (static_cast<int>(palm_side) + strides[layer] - 1) / strides[layer];
    // Two anchors for each layer in the group. Stride 8 gives 24 × 24 cells × 2 = 1152, the three
    // layers of stride 16 give 12 × 12 × 6 = 864, together 2016.
    const std::size_t per_cell = 2 * (last - layer + 1);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        const Anchor a{(static_cast<float>(i) + 0.5f) / static_cast<float>(n),
                       (static_cast<float>(j) + 0.5f) / static_cast<float>(n)};
        out.insert(out.end(), per_cell, a);
      }
    }
    layer = last + 1;
  }
  return out;
}

void letterbox(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h, std::span<float> out) {
  // A buffer that is too short is left untouched.
  if (out.size() < palm_input_len) return;
  if (!geom_frame_ok(rgb, w, h)) {
    // An unusable frame gives a black input, so the picture from an earlier call does not stay in
    // the buffer.
    std::fill_n(out.begin(), palm_input_len, 0.0f);
    return;
  }
  const float wf = static_cast<float>(w);
  const float hf = static_cast<float>(h);
  const float s = std::max(wf, hf);
  const float side = static_cast<float>(palm_side);
  // The longer side fills the square and the shorter one is centred. At 640 × 480, pad_x is 0,
  // pad_y is 24 and k is 3.33 frame pixels per output pixel.
  const float pad_x = (1.0f - wf / s) * 0.5f * side;
  const float pad_y = (1.0f - hf / s) * 0.5f * side;
  const float k = s / side;
  float* dst = out.data();
  for (std::size_t r = 0; r < palm_side; ++r) {
    float* row = dst + r * palm_side * 3;
    // The added half takes the centre of the output pixel and the subtracted half returns to
    // sample positions, where whole numbers are pixel centres. In the 640 × 480 case row 24 reads
    // at y ≈ 1.17, while row 23 lands at about −2.17 and stays black.
    const float sy = (static_cast<float>(r) + 0.5f - pad_y) * k - 0.5f;
    if (sy > hf - 0.5f || sy < -0.5f) {
      std::memset(row, 0, palm_side * 3 * sizeof(float));
      continue;
    }
    for (std::size_t c = 0; c < palm_side; ++c) {
      const float sx = (static_cast<float>(c) + 0.5f - pad_x) * k - 0.5f;
      if (sx > wf - 0.5f || sx < -0.5f) {
        row[c * 3] = row[c * 3 + 1] = row[c * 3 + 2] = 0.0f;
      } else {
        geom_sample(rgb.data(), w, h, sx, sy, row + c * 3);
      }
    }
  }
}

float sigmoid_score(float raw) {
  // exp(100) already exceeds a 32-bit float, so the lower clamp yields 0. A raw score of 0 gives
  // 0.5.
  const float s = std::max(raw, -100.0f);
  if (s > 100.0f) return 1.0f;
  return 1.0f / (1.0f + std::exp(-s));
}

std::vector<PalmDetection> decode_box(std::span<const float> boxes, std::span<const float> scores,
                                      std::span<const Anchor> anchor_list, float threshold) {
  std::vector<PalmDetection> out;
  const float side = static_cast<float>(palm_side);
  // The shortest of the three inputs sets the count, so a short output cannot cause a read past
  // its end.
  const std::size_t n = std::min({anchor_list.size(), scores.size(), boxes.size() / 18});
  for (std::size_t i = 0; i < n; ++i) {
    const float p = sigmoid_score(scores[i]);
    if (p < threshold) continue;
    const float* row = boxes.data() + 18 * i;
    const float width = row[2] / side;
    const float height = row[3] / side;
    // Written as a negation so that a NaN size is dropped along with zero and negative ones.
    if (!(width > 0.0f && height > 0.0f)) continue;
    const Anchor& a = anchor_list[i];
    PalmDetection d;
    // Offsets are in detector pixels from the anchor. With an anchor at 0.5 and an offset of 19.2,
    // the centre is 0.5 + 19.2 / 192 = 0.6. Values 4 to 17 of the row hold the seven keypoints as
    // x, y pairs.
    d.cx = a.x + row[0] / side;
    d.cy = a.y + row[1] / side;
    d.width = width;
    d.height = height;
    for (std::size_t m = 0; m < 7; ++m) d.keypoints[m] = {a.x + row[4 + 2 * m] / side, a.y + row[5 + 2 * m] / side};
    d.score = p;
    out.push_back(d);
  }
  return out;
}

float detection_overlap(const PalmDetection& a, const PalmDetection& b) {
  const float al = a.cx - a.width / 2, ar = a.cx + a.width / 2, at = a.cy - a.height / 2, ab = a.cy + a.height / 2;
  const float bl = b.cx - b.width / 2, br = b.cx + b.width / 2, bt = b.cy - b.height / 2, bb = b.cy + b.height / 2;
  // Each axis is clamped on its own, since two negative extents would multiply into a positive
  // area. Two boxes 0.2 × 0.2 set 0.1 apart in x share 0.02 of 0.06, an overlap of one third.
  const float inter = std::max(std::min(ar, br) - std::max(al, bl), 0.0f) *
                      std::max(std::min(ab, bb) - std::max(at, bt), 0.0f);
  const float uni = a.width * a.height + b.width * b.height - inter;
  if (!(uni > 0.0f)) return 0.0f;
  return inter / uni;
}

std::vector<PalmDetection> weighted_suppression(std::vector<PalmDetection> remaining, float threshold,
                                                std::size_t max_count) {
  // Comparing the keys gives a consistent order even with NaN scores, which sorting by plain float
  // comparison would not. Equal scores keep their incoming order.
  std::stable_sort(remaining.begin(), remaining.end(), [](const PalmDetection& a, const PalmDetection& b) {
    return geom_total_order_key(a.score) > geom_total_order_key(b.score);
  });
  std::vector<PalmDetection> out;
  std::vector<PalmDetection> group, rest;
  while (out.size() < max_count && !remaining.empty()) {
    const PalmDetection top = remaining.front();
    group.clear();
    rest.clear();
    // Added without being compared with itself, so each round removes at least one palm and the
    // loop ends even when that overlap would be 0 or NaN.
    group.push_back(top);  // the leader always leads its own group
    for (std::size_t i = 1; i < remaining.size(); ++i) {
      // Compared with the leader alone: a palm that overlaps just another member of the group
      // stays for a later round.
      if (detection_overlap(top, remaining[i]) > threshold) group.push_back(remaining[i]);
      else rest.push_back(remaining[i]);
    }
    remaining.swap(rest);
    float total = 0;
    for (const auto& d : group) total += d.score;
    if (group.size() > 1 && total > 0.0f) {
      float left = 0, topy = 0, right = 0, bottom = 0;
      PalmDetection merged;
      for (const auto& d : group) {
        // Scores 0.9 and 0.6 weigh 0.6 and 0.4. The box edges and the keypoints use the same
        // weights, so the hand's axis moves with the box.
        const float wgt = d.score / total;
        left += wgt * (d.cx - d.width / 2);
        topy += wgt * (d.cy - d.height / 2);
        right += wgt * (d.cx + d.width / 2);
        bottom += wgt * (d.cy + d.height / 2);
        for (std::size_t m = 0; m < 7; ++m) {
          merged.keypoints[m].x += wgt * d.keypoints[m].x;
          merged.keypoints[m].y += wgt * d.keypoints[m].y;
        }
      }
      merged.cx = (left + right) / 2;
      merged.cy = (topy + bottom) / 2;
      merged.width = right - left;
      merged.height = bottom - topy;
      // The merged palm keeps the best score of its group, not an average.
      merged.score = top.score;
      out.push_back(merged);
    } else {
      out.push_back(top);
    }
  }
  return out;
}

PalmDetection unletterbox(const PalmDetection& palm, std::size_t w, std::size_t h) {
  const float wf = static_cast<float>(w);
  const float hf = static_cast<float>(h);
  const float s = std::max(wf, hf);
  // The padding on one side as a share of the square. At 640 × 480, oy is 0.125 and qy is 0.75, so
  // y = 0.125 maps to 0 and y = 0.875 to 1.
  const float ox = (1.0f - wf / s) / 2;
  const float oy = (1.0f - hf / s) / 2;
  const float qx = wf / s;
  const float qy = hf / s;
  PalmDetection out = palm;
  for (auto& k : out.keypoints) {
    k.x = (k.x - ox) / qx;
    k.y = (k.y - oy) / qy;
  }
  out.cx = (palm.cx - ox) / qx;
  out.cy = (palm.cy - oy) / qy;
  out.width = palm.width / qx;
  out.height = palm.height / qy;
  return out;
}

Region region_from_palm(const PalmDetection& palm, std::size_t w, std::size_t h) {
  const float wf = static_cast<float>(w);
  const float hf = static_cast<float>(h);
  const Point k0 = palm.keypoints[0];
  const Point k2 = palm.keypoints[2];
  // Measured in pixels, with y negated because it grows downwards. Keypoint 2 straight above
  // keypoint 0 gives 0; straight to its right gives π/2.
  const float r = normalise(half_pi_f - std::atan2(-(k2.y - k0.y) * hf, (k2.x - k0.x) * wf));
  Region out;
  if (r == 0.0f) {
    out.cx = palm.cx;
    out.cy = palm.cy - 0.5f * palm.height;
  } else {
    const float hp = palm.height * hf;
    // Turns the shift of half a palm height with the hand: at r = π/2 the centre moves right
    // instead of up.
    out.cx = palm.cx + (-std::sin(r)) * (-0.5f * hp) / wf;
    out.cy = palm.cy + std::cos(r) * (-0.5f * hp) / hf;
  }
  const float wp = palm.width * wf;
  const float hpx = palm.height * hf;
  const float longer = std::isnan(hpx) ? wp : std::max(wp, hpx);
  // One pixel length divided by W and by H makes the region square in pixels, which
  // project_landmarks relies on. A longer side of 100 at 640 × 480 gives 260 pixels, so 0.406 wide
  // and 0.542 high.
  out.width = 2.6f * longer / wf;
  out.height = 2.6f * longer / hf;
  out.rotation = r;
  return out;
}

bool regions_overlap(const Region& a, const Region& b) {
  auto bounds = [](const Region& g) {
    const float c = std::cos(g.rotation), s = std::sin(g.rotation);
    // Half the width of the upright box around the turned region. A 0.2 × 0.2 region at 45°
    // reaches 0.141 each way instead of 0.1.
    const float ex = std::fabs(g.width / 2 * c) + std::fabs(g.height / 2 * s);
    const float ey = std::fabs(g.width / 2 * s) + std::fabs(g.height / 2 * c);
    return std::array<float, 4>{g.cx - ex, g.cy - ey, g.cx + ex, g.cy + ey};
  };
  const auto ba = bounds(a), bb = bounds(b);
  const float inter = std::max(std::min(ba[2], bb[2]) - std::max(ba[0], bb[0]), 0.0f) *
                      std::max(std::min(ba[3], bb[3]) - std::max(ba[1], bb[1]), 0.0f);
  const float uni = (ba[2] - ba[0]) * (ba[3] - ba[1]) + (bb[2] - bb[0]) * (bb[3] - bb[1]) - inter;
  // The first test guards the division. An overlap of exactly 0.5 does not count.
  return uni > 0.0f && inter / uni > 0.5f;
}

void crop_transform(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h, const Region& region,
                    std::span<float> out) {
  if (out.size() < landmark_input_len) return;
  if (!geom_frame_ok(rgb, w, h)) {
    std::fill_n(out.begin(), landmark_input_len, 0.0f);
    return;
  }
  const float wf = static_cast<float>(w);
  const float hf = static_cast<float>(h);
  const float side = static_cast<float>(landmark_side);
  const float c = std::cos(region.rotation), s = std::sin(region.rotation);
  // Sizes become pixels before the rotation; turning fractions would skew the crop on a frame that
  // is not square.
  const float rw = region.width * wf, rh = region.height * hf;
  const float ox = region.cx * wf - 0.5f, oy = region.cy * hf - 0.5f;
  float* dst = out.data();
  for (std::size_t i = 0; i < landmark_side; ++i) {
    const float v = ((static_cast<float>(i) + 0.5f) / side - 0.5f) * rh;
    for (std::size_t j = 0; j < landmark_side; ++j) {
      const float u = ((static_cast<float>(j) + 0.5f) / side - 0.5f) * rw;
      // Walks the output and looks up each source position, so no output pixel is left out.
      // Positions outside the frame repeat its edge pixels, where letterbox would write black.
      const float x = u * c - v * s + ox;
      const float y = u * s + v * c + oy;
      geom_sample(rgb.data(), w, h, x, y, dst + (i * landmark_side + j) * 3);
    }
  }
}

std::array<float, 3> to_input(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h, float x, float y) {
  std::array<float, 3> out{};
  // An unusable frame gives black.
  if (geom_frame_ok(rgb, w, h)) geom_sample(rgb.data(), w, h, x, y, out.data());
  return out;
}

std::array<Landmark, 21> project_landmarks(std::span<const float> raw, const Region& region) {
  std::array<Landmark, 21> out{};
  // Too few values give 21 landmarks at zero, so a caller that must tell this apart checks the
  // length itself.
  if (raw.size() < 63) return out;
  const float c = std::cos(region.rotation), s = std::sin(region.rotation);
  const float side = static_cast<float>(landmark_side);
  for (std::size_t k = 0; k < 21; ++k) {
    const float lx = raw[3 * k] / side - 0.5f;
    const float ly = raw[3 * k + 1] / side - 0.5f;
    // Rotates first and scales afterwards, which reverses crop_transform only while width × W
    // equals height × H. Code that builds regions must keep them square in pixels.
    out[k].x = (lx * c - ly * s) * region.width + region.cx;
    out[k].y = (lx * s + ly * c) * region.height + region.cy;
    // Depth is neither rotated nor shifted, just scaled with the region's width: a raw 22.4 in a
    // region 0.4 wide gives 0.1.
    out[k].z = raw[3 * k + 2] / side / 0.4f * region.width;
  }
  return out;
}

Region roi_from_landmarks(std::span<const Landmark, 21> lm, std::size_t w, std::size_t h) {
  // The other nine landmarks have no influence on the region, however far they move.
  static constexpr std::size_t picked[] = {0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18};
  const float wf = static_cast<float>(w);
  const float hf = static_cast<float>(h);
  const Point p0{lm[0].x * wf, lm[0].y * hf};
  const float mid_x = (lm[5].x + lm[13].x) / 2, mid_y = (lm[5].y + lm[13].y) / 2;
  // The axis runs from landmark 0 to a blend of three: landmark 9 counts half, 5 and 13 a quarter
  // each.
  const Point p1{(lm[9].x + mid_x) / 2 * wf, (lm[9].y + mid_y) / 2 * hf};
  const float r = normalise(half_pi_f - std::atan2(-(p1.y - p0.y), p1.x - p0.x));

  float min_x = lm[0].x, max_x = lm[0].x, min_y = lm[0].y, max_y = lm[0].y;
  for (std::size_t k : picked) {
    min_x = std::min(min_x, lm[k].x);
    max_x = std::max(max_x, lm[k].x);
    min_y = std::min(min_y, lm[k].y);
    max_y = std::max(max_y, lm[k].y);
  }
  const float ax = (min_x + max_x) / 2, ay = (min_y + max_y) / 2;

  // Turning the points back by the hand's angle measures their extent along the hand's own axes,
  // giving a tighter box than the upright bounds of a tilted hand.
  const float back = normalise(-r);
  const float cb = std::cos(back), sb = std::sin(back);
  float lo_x = 0, hi_x = 0, lo_y = 0, hi_y = 0;
  bool first = true;
  for (std::size_t k : picked) {
    const float px = (lm[k].x - ax) * wf, py = (lm[k].y - ay) * hf;
    const float rx = px * cb - py * sb, ry = px * sb + py * cb;
    if (first) {
      lo_x = hi_x = rx;
      lo_y = hi_y = ry;
      first = false;
    } else {
      lo_x = std::min(lo_x, rx);
      hi_x = std::max(hi_x, rx);
      lo_y = std::min(lo_y, ry);
      hi_y = std::max(hi_y, ry);
    }
  }
  const float mx = (lo_x + hi_x) / 2, my = (lo_y + hi_y) / 2;
  const float wp = hi_x - lo_x, hp = hi_y - lo_y;
  const float c = std::cos(r), s = std::sin(r);
  Region out;
  // The middle of that box is relative to the pivot (ax, ay) in the turned axes, so it is rotated
  // forward by r before being added.
  out.cx = (ax * wf + mx * c - my * s) / wf;
  out.cy = (ay * hf + mx * s + my * c) / hf;
  if (r == 0.0f) {
    out.cy = out.cy - 0.1f * hp / hf;
  } else {
    // Moves the centre a tenth of the measured height along the hand, using the extent before it
    // is doubled below.
    out.cx = out.cx + (-s) * (-0.1f * hp) / wf;
    out.cy = out.cy + c * (-0.1f * hp) / hf;
  }
  const float longer = std::isnan(hp) ? wp : std::max(wp, hp);
  // Square in pixels again: an extent of 90 × 120 at 640 × 480 becomes 240 pixels, so 0.375 wide
  // and 0.5 high.
  out.width = 2.0f * longer / wf;
  out.height = 2.0f * longer / hf;
  out.rotation = r;
  return out;
}

}  // namespace bx_player::hands::geom
