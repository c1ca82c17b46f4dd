/*
 * Turns environment text, host answers and device settings into small decisions about
 * capabilities, zone count, sensor port and camera use. The functions keep no state between calls.
 * Both environment readers share one strict decimal parser, and text it refuses selects a default.
 */
#include "bx_player/loop/host.hpp"

#include <algorithm>
#include <charconv>

#include "bx_player/settings/settings.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::runtime {

namespace {

// An unsigned decimal number, all of the text; none otherwise.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // On overflow from_chars leaves value untouched but moves end past the digits, so
  // "99999999999999999999" is caught here.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size() &&
      std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return UINT64_MAX;  // a very long number is still a number: it is cut like any other
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

ExtensionOffer shell_action(std::string origin, bool camera, bool microphone) {
  ExtensionOffer offer{std::move(origin), {"network"}};
  if (camera) offer.capabilities.emplace_back("camera");
  if (microphone) offer.capabilities.emplace_back("microphone");
  return offer;
}

unsigned zone_budget_from(std::optional<std::string_view> env, unsigned processors) {
  if (env) {
    std::string_view s = core_wasm::text::trim_white_space(*env);
    // Drops one plus only, since from_chars accepts none: "++3" ends at the processor default.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Clamped before narrowing, or 4294967297 would wrap to 1 instead of giving 6; "0" stays 0.
    if (auto n = unsigned_decimal(s)) return static_cast<unsigned>(std::min<std::uint64_t>(*n, 6));
  }
  return processors != 0 && processors < 4 ? 2 : 4;
}

std::uint16_t sensor_port_from(std::optional<std::string_view> env) {
  constexpr std::uint16_t fallback = 47772;
  if (!env) return fallback;
  // Neither trimmed nor stripped of a plus: " 8080" gives the fallback.
  auto n = unsigned_decimal(*env);
  if (!n || *n == 0 || *n > 65535) return fallback;
  return static_cast<std::uint16_t>(*n);
}

bool camera_allowed(PlayerHost& host) {
  if (host.camera_blocked()) return false;
  auto settings = host.settings();
  // Without settings, only the host's block can forbid the camera.
  if (!settings) return true;
  return settings->effective().camera != "off";
}

}  // namespace bx_player::runtime
