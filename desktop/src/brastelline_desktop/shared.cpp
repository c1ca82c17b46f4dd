/*
 * Turns the bundle state into its name and decides whether a screen is paired, from its stored
 * server address and player key.
 */
#include "brastelline_desktop/shared.hpp"

#include "bx_player/helpers.hpp"

namespace brastelline_desktop {

std::string_view bundle_state_name(BundleState state) {
  switch (state) {
    case BundleState::Idle: return "Idle";
    case BundleState::Renderer: return "Renderer";
    case BundleState::Legacy: return "Legacy";
    case BundleState::Waiting: return "Waiting";
  }
  // Reached only by a value outside the enumeration.
  return "Idle";
}

bool is_paired(const bx_player::store::ShellConfig& config) {
  return config.server_url.has_value() && config.player_key.has_value() &&
         !bx_player::trim_white_space(*config.player_key).empty();
}

}  // namespace brastelline_desktop
