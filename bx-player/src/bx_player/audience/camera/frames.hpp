#pragma once
// Picture work of the camera threads: planar YUV 4:2:0 to RGB, RGB resized
// into a box, and JPEG along a ladder of qualities. Pictures are RGB, 3 bytes a
// pixel, rows top to bottom without padding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace bx_player::camera {

// The size and rate asked of a camera; `cover` fills the box and cuts the
// overflow, otherwise the whole picture fits with black bars.
struct CaptureRequest {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t fps = 0;
  bool cover = false;
  bool operator==(const CaptureRequest&) const = default;
};

// BT.601 limited range, integer form. `yuv` holds the Y plane, then U, then V
// (each quarter size); `rgb` holds width × height × 3 bytes.
void yuv420p_to_rgb(std::span<const std::uint8_t> yuv, std::span<std::uint8_t> rgb, std::size_t width,
                    std::size_t height);

// The same conversion for what capture devices deliver. `stride` is the
// bytes of one row as the device lays it out (at least the width for NV12,
// twice the width for YUYV). NV12: the Y rows, then rows of interleaved U, V
// pairs (one pair for each 2 × 2 pixels). YUYV: Y0 U Y1 V for each two pixels
// of a row. Input shorter than the layout writes nothing.
void nv12_to_rgb(std::span<const std::uint8_t> yuv, std::size_t stride, std::span<std::uint8_t> rgb,
                 std::size_t width, std::size_t height);
void yuyv_to_rgb(std::span<const std::uint8_t> yuv, std::size_t stride, std::span<std::uint8_t> rgb,
                 std::size_t width, std::size_t height);
// Bytes an NV12 or a YUYV picture of that layout needs.
std::size_t nv12_length(std::size_t stride, std::size_t height);
std::size_t yuyv_length(std::size_t stride, std::size_t height);

// Scales `src` (sw × sh) into `dst` (request width × height × 3 bytes, zero
// filled by the caller), bilinear in 32-bit floats. Buffers shorter than the
// sizes write nothing.
void resize_rgb(std::span<const std::uint8_t> src, std::size_t sw, std::size_t sh, const CaptureRequest& request,
                std::span<std::uint8_t> dst);

// The first quality whose JPEG fits `byte_cap`; the picture is first scaled
// so that its longer side is at most `max_side`. None for a zero side, short
// input, or no quality fitting.
std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb, std::size_t width,
                                                     std::size_t height, std::size_t max_side,
                                                     std::span<const int> qualities,
                                                     std::optional<std::size_t> byte_cap);

// The size `encode_jpeg` encodes at for a picture and a longer-side limit.
std::pair<std::size_t, std::size_t> jpeg_target_size(std::size_t width, std::size_t height, std::size_t max_side);

// The booth's small frame size: longer side at most 320, sides even (at least 2).
std::pair<std::size_t, std::size_t> small_frame_size(std::size_t width, std::size_t height);


}  // namespace bx_player::camera
