#pragma once
// A booth host on the real core, with the helpers the host tests share: a
// photobooth selection, machines in a given phase, and the names and JSON of
// appended actions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bx_player/booth/host/host.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/booth/stage_booth.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::booth_host::testing {

using core_wasm::Json;

inline std::vector<std::string> names(const BoothActions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.emplace_back(action_name(a));
  return out;
}

inline std::vector<Json> jsons(const BoothActions& actions) {
  std::vector<Json> out;
  for (const auto& a : actions) out.push_back(action_json(a));
  return out;
}

// The actions of one kind, in order.
template <class T>
std::vector<T> of(const BoothActions& actions) {
  std::vector<T> out;
  for (const auto& a : actions)
    if (const T* t = std::get_if<T>(&a)) out.push_back(*t);
  return out;
}

inline Json photobooth_config(Json extra = Json::object()) {
  Json c{{"mode", "photobooth"}, {"engagement_id", "e1"}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

inline runtime::BoothPlacement placement(Json config, std::optional<std::string> zone = std::nullopt) {
  runtime::BoothPlacement p;
  p.booth_key = "stage-1";
  p.device_id = "dev-1";
  p.zone = std::move(zone);
  p.config = std::move(config);
  p.clock_offset_ms = 0;
  p.has_camera = true;
  p.can_choose = true;
  p.camera_usable = true;
  return p;
}

// A machine record in `phase` since `since`.
inline Json machine_in(std::string_view phase, std::int64_t since, Json extra = Json::object()) {
  Json m = initial_machine(since);
  m["phase"] = phase;
  m["retries_left"] = 2;
  m["block"] = "b1";
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// A host with photobooth settings (engagement "e1"), the renderer showing the
// booth, and a camera window reported by the page.
struct HostFixture : ::testing::Test {
  BoothHost host;
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  std::shared_ptr<log::Sink> previous;

  void SetUp() override { previous = log::set_sink(logs); }
  void TearDown() override { log::set_sink(previous); }

  BoothActions select(Json config = photobooth_config(), std::int64_t now = 1000, bool changed = false,
                      std::optional<std::string> zone = std::nullopt) {
    return apply_settings(host, placement(std::move(config), std::move(zone)), changed, now);
  }
  void show_on_renderer(std::int64_t now = 1000) {
    set_view_shown(host, std::nullopt, true, now);
    host.rect = Json{{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}};
  }
  // Sets the machine without effects.
  void put(std::string_view phase, std::int64_t since = 1000, Json extra = Json::object()) {
    host.machine = machine_in(phase, since, std::move(extra));
  }
};

// A small JPEG header: SOI, an APP0 segment, a DHT (0xC4) segment, then a
// baseline frame header of `width` x `height`.
inline std::string jpeg_header(std::uint16_t width, std::uint16_t height) {
  std::string b = {'\xFF', '\xD8'};
  const auto seg = [&](unsigned char code, std::string body) {
    b += '\xFF';
    b += static_cast<char>(code);
    const std::size_t len = body.size() + 2;
    b += static_cast<char>(len >> 8);
    b += static_cast<char>(len & 0xFF);
    b += body;
  };
  seg(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  seg(0xC4, std::string(20, '\x01'));
  std::string sof = {'\x08'};
  sof += static_cast<char>(height >> 8);
  sof += static_cast<char>(height & 0xFF);
  sof += static_cast<char>(width >> 8);
  sof += static_cast<char>(width & 0xFF);
  sof += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  seg(0xC0, sof);
  b += std::string(16, '\0');
  return b;
}

}  // namespace bx_player::booth_host::testing
