#pragma once
// The first line of every signed text of the input link, the sensor readings,
// the booth and the calibration previews. Every screen and every sensing device
// must use these exact values: changing one breaks the peers that speak it.

#include <string_view>

namespace bx_player::input_stream {

// Signed upgrade of an input stream (11 characters).
inline constexpr std::string_view upgrade_label = "bx-input:v2";
// Session key of a stream (19 characters).
inline constexpr std::string_view session_label = "bx-input-session:v1";
// Screen's proof that it holds the sensor's secret (17 characters).
inline constexpr std::string_view proof_label = "bx-input-proof:v1";
// MAC of one frame on a stream (17 characters).
inline constexpr std::string_view frame_label = "bx-input-frame:v1";
// Frame relayed between the screens of a wall (11 characters).
inline constexpr std::string_view relay_label = "bx-relay:v1";
// A screen's hello with its input port (17 characters).
inline constexpr std::string_view hello_label = "bx-input-hello-v1";
// Frame relayed through the service's realtime channel (17 characters).
inline constexpr std::string_view cloud_label = "bx-input-cloud:v1";
// A venue sensor's reading (20 characters).
inline constexpr std::string_view sensor_reading_label = "bx-sensor-reading:v1";
// A reading relayed between screens (18 characters).
inline constexpr std::string_view sensor_relay_label = "bx-sensor-relay:v1";
// The booth's preview pictures (19 characters).
inline constexpr std::string_view booth_preview_label = "bx-booth-preview:v1";
// Additional data of the booth's sealed pictures (15 characters).
inline constexpr std::string_view booth_aad_label = "bx-booth-aad:v1";
// The calibration preview (19 characters).
inline constexpr std::string_view calib_preview_label = "bx-calib-preview:v1";

}  // namespace bx_player::input_stream
