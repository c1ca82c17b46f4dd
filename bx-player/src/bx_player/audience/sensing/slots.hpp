#pragma once
// What a sensing computer shares between threads that otherwise share
// nothing: the sensing document for the settings window, one pending
// calibration request from a console, and a small copy of the newest camera
// frame with its lazily made JPEG. Process-wide slots, each one optional value
// behind its own lock; no operation holds two of them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"

namespace bx_player::sensing {

using core_wasm::Json;

// One frame of the preview slot: RGB, 3 bytes a pixel, rows top to bottom
// without padding, exactly width × height × 3 bytes; width 1 to 480.
// The JPEG (quality 70) is made at most once per stored frame and shared by
// every copy of it: its identity stands for the frame.
struct PreviewFrame {
  std::string rgb;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::shared_ptr<const std::string> jpeg;
};

// A frame is stored at most this often while a preview is wanted.
inline constexpr std::int64_t preview_store_every_ms = 60;
// A take keeps the preview wanted this long.
inline constexpr std::int64_t preview_wanted_ms = 3000;
// The widest preview frame.
inline constexpr std::uint64_t preview_max_width = 480;

// ---- the calibration slot (the sensing document; never looked into)
void set_calibration(std::optional<Json> calibration);
std::optional<Json> calibration();

// ---- the request slot
// The "calibrate_input" arguments as a request {"canvas", "sensor_id",
// "target"}; none without a usable "target".
std::optional<Json> target_canvas(const Json& args);
// Replaces the pending request (an older one is dropped).
void request_calibration(std::optional<Json> request);
// The pending request, moved out.
std::optional<Json> take_calibration_request();

// ---- the preview slot
// The camera thread's hook for every frame it handles: while a preview is
// wanted, stores a copy at most 480 wide (nearest neighbour) at most every
// 60 ms; after the lapse the first call empties the slot.
void preview_frame(const std::uint8_t* rgb, std::size_t len, std::uint64_t width, std::uint64_t height);
void preview_frame_at(std::int64_t now_ms, const std::uint8_t* rgb, std::size_t len, std::uint64_t width,
                      std::uint64_t height);
// A copy of the stored frame carrying its JPEG (encoded here by the first
// taker, outside the lock); keeps the preview wanted for 3000 ms more.
std::optional<PreviewFrame> take_preview_jpeg();
std::optional<PreviewFrame> take_preview_jpeg_at(std::int64_t now_ms);
// Stops the preview at once and empties the slot.
void reset_preview();
// The frame as a baseline JPEG at quality 70; none on an encoder failure.
std::optional<std::string> encode_preview(const PreviewFrame& frame);

// Every slot empty and the preview unwanted, as at start-up (for tests).
void reset_slots_for_tests();

}  // namespace bx_player::sensing
