/*
 * Fills the booth hooks of an input stream with the real message reader and preview opener. Each
 * hook adapts a Result to the variant the stream expects, passing the error code on unchanged; the
 * lambdas capture nothing, so the hooks can be copied and kept freely.
 */
#include "bx_player/booth/camera/link_hooks.hpp"

#include "bx_player/booth/camera/messages.hpp"
#include "bx_player/booth/camera/seal.hpp"

namespace bx_player::booth_camera {

sensor_http::BoothHooks screen_hooks() {
  sensor_http::BoothHooks hooks;
  hooks.is_booth_message = [](std::string_view body) { return is_booth_message(body); };
  hooks.parse_camera_message = [](std::string_view body) -> std::variant<Json, sensor_http::BoothReadError> {
    auto read = parse_camera_message(body);
    if (!read) return sensor_http::BoothReadError{read.error()};
    return camera_message_json(*read);
  };
  hooks.open_preview = [](std::string_view key, std::string_view direction, std::uint64_t seq,
                          std::string_view payload)
      -> std::variant<std::vector<std::uint8_t>, sensor_http::BoothReadError> {
    // Without this test the choice below would treat every unknown direction as r2s.
    if (direction != "s2r" && direction != "r2s") return sensor_http::BoothReadError{"bad_mac"};
    auto opened = open_preview(key, direction == "s2r" ? Direction::s2r : Direction::r2s, seq, payload);
    if (!opened) return sensor_http::BoothReadError{opened.error()};
    return std::vector<std::uint8_t>(opened->begin(), opened->end());
  };
  return hooks;
}

}  // namespace bx_player::booth_camera
