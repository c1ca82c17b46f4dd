#include "bx_player/sensors/sensor_mode/booth_link.hpp"

#include <utility>
#include <variant>

#include "bx_player/booth/camera/seal.hpp"

namespace bx_player::runtime::sensor_mode {

input_link::BoothHooks booth_link_hooks(std::string target,
                                        std::function<void(std::string_view body)> to_main_loop) {
  input_link::BoothHooks hooks;
  hooks.take = [target, to_main_loop = std::move(to_main_loop)](std::string_view body,
                                                                const input_link::BoothReply& reply) {
    using booth_camera::CameraMessage;
    using booth_camera::ScreenMessage;
    if (!booth_camera::is_booth_message(body)) return false;
    auto message = booth_camera::parse_screen_message(body);
    if (!message) return true;  // a booth message that does not read: dropped, unanswered
    if (const auto* p = std::get_if<ScreenMessage::Preview>(&message->v); p && p->booth != target) {
      reply(booth_camera::camera_message_text(
          CameraMessage{CameraMessage::PreviewState{p->booth, false, std::string("not_target")}}));
      return true;
    }
    if (const auto* s = std::get_if<ScreenMessage::Shoot>(&message->v); s && s->booth != target) {
      reply(booth_camera::camera_message_text(
          CameraMessage{CameraMessage::Ack{s->shot, "refused", std::string("not_target")}}));
      return true;
    }
    if (to_main_loop) to_main_loop(body);
    return true;
  };
  hooks.seal_preview = [](std::string_view session_key, std::uint64_t seq,
                          const std::vector<std::uint8_t>& picture) -> std::optional<std::string> {
    if (picture.size() > booth_camera::max_preview_bytes) return std::nullopt;
    return booth_camera::seal_preview(session_key, booth_camera::Direction::s2r, seq,
                                      std::string_view(reinterpret_cast<const char*>(picture.data()), picture.size()));
  };
  return hooks;
}

}  // namespace bx_player::runtime::sensor_mode
