/*
 * Checks whether a stream's caps include the booth, forwards reads to the plugged-in hooks and
 * turns booth events into JSON for the runtime. The hooks_ functions are the guarded way to call a
 * BoothHooks: calling an empty std::function would throw std::bad_function_call, so each tests its
 * hook first and gives a plain refusal instead.
 */
#include "bx_player/booth/camera/booth_link.hpp"

#include "bx_player/wire/signatures.hpp"

namespace bx_player::sensor_http {

bool caps_have_booth(std::optional<std::string_view> caps) {
  if (!caps) return false;
  // The comparison below is exact, so the trimming and case folding that caps need rest on
  // collect_caps.
  for (const auto& word : input_stream::collect_caps(*caps)) {
    if (word == "booth") return true;
  }
  return false;
}

bool hooks_is_booth_message(const BoothHooks& hooks, std::string_view body) {
  return hooks.is_booth_message && hooks.is_booth_message(body);
}

std::variant<core_wasm::Json, BoothReadError> hooks_parse_camera_message(const BoothHooks& hooks,
                                                                         std::string_view body) {
  if (!hooks.parse_camera_message) return BoothReadError{"unsupported"};
  return hooks.parse_camera_message(body);
}

std::variant<std::vector<std::uint8_t>, BoothReadError> hooks_open_preview(const BoothHooks& hooks,
                                                                           std::string_view key,
                                                                           std::string_view direction,
                                                                           std::uint64_t seq,
                                                                           std::string_view payload) {
  if (!hooks.open_preview) return BoothReadError{"unsupported"};
  return hooks.open_preview(key, direction, seq, payload);
}

core_wasm::Json remote_message_json(const BoothEvent& event) {
  return std::visit(
      [](const auto& e) {
        core_wasm::Json out{{"kind", "remote_message"}, {"sensor_id", e.sensor_id}, {"target", e.target}};
        using E = std::decay_t<decltype(e)>;
        // Chosen at compile time for each variant type. The last branch takes whatever is neither
        // of the first two, so a new event type would be written as a preview unless it gets its
        // own branch.
        if constexpr (std::is_same_v<E, BoothAttached>) {
          out["lan"] = e.on;
        } else if constexpr (std::is_same_v<E, BoothMessage>) {
          out["message"] = e.message;
        } else {
          out["preview"] = true;
        }
        return out;
      },
      event);
}

}  // namespace bx_player::sensor_http
