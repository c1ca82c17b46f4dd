/*
 * Works out which bundle is in place and turns page messages, network changes and finished sounds
 * into events for the player runtime. The sender in `player_events` stands for the running runtime
 * and is read under its mutex; when it is empty, the event is dropped. Sounds are the exception:
 * their end goes through a copy of the sender taken when the sound was requested.
 */
#include "brastelline_desktop/host/player.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "brastelline_desktop/platform/system.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/show/zone_deck.hpp"

namespace brastelline_desktop {
namespace {

using bx_player::bundle::BundleKind;
using core_wasm::Json;
namespace rt = bx_player::runtime;


// Sends an event to the running runtime, if any; a closed channel drops it.
void send_to_player(Shared& shared, rt::RuntimeEvent event) {
  // The lock is held through the send, so against stop_player an event goes out either before the
  // stop event or not at all.
  std::lock_guard lock(shared.player_events_mutex);
  if (shared.player_events) shared.player_events->send(std::move(event));
}

}  // namespace

BundleState current_bundle_state(const Shared& shared) {
  const auto& dir = shared.bundle_dir;
  // A stored stock renderer counts only while the flag is on: with the flag off and nothing else
  // stored, the answer is Waiting.
  if (shared.stock_renderer.load() && bx_player::bundle::current_path(dir, BundleKind::StockRenderer))
    return BundleState::Renderer;
  if (bx_player::bundle::current_path(dir, BundleKind::Renderer)) return BundleState::Renderer;
  if (bx_player::bundle::current_path(dir, BundleKind::Player)) return BundleState::Legacy;
  return BundleState::Waiting;
}

void promote_pending_bundle(const Shared& shared) {
  // Each kind is handled on its own: one that yields no version is passed over without a log line,
  // and the others still get their turn.
  for (BundleKind kind : bx_player::bundle::all_kinds)
    if (auto version = bx_player::bundle::promote(shared.bundle_dir, kind))
      bx_player::log::info(log_target, std::string(bx_player::bundle::kind_name(kind)) + " " +
                                           bx_player::runtime::log_safe(*version) + " is live");
}

void stop_player(Shared& shared) {
  std::lock_guard lock(shared.player_events_mutex);
  // A second call finds the slot empty and returns, so each sender gets one stop event from here.
  // Nothing waits for the runtime to wind down.
  if (!shared.player_events) return;
  shared.player_events->send(rt::Stop{});
  shared.player_events.reset();
}

// Reports the network as up even though nothing changed; that report is what prompts the retry.
void reconnect_player(Shared& shared) { send_to_player(shared, rt::NetworkChanged{true}); }

void attach_audio(Shared& shared, std::shared_ptr<audio::AudioHandle> handle) {
  shared.audio_output_open = handle->output_open;
  // The hook lives in `shared`, which it names: it never outlives it.
  shared.audio = [&shared, handle](const rt::SoundRequest& request) {
    audio::SoundEndedHook ended;
    // Other requests, and a play numbered 0, go out with an empty hook, so their end is not
    // reported.
    if (request.action == "play" && request.play != 0) {
      // The runtime asking now hears of its own sound's end, and no later one.
      std::optional<rt::EventSender> events;
      {
        std::lock_guard lock(shared.player_events_mutex);
        // Copied now rather than looked up when the sound ends: after a restart the slot would
        // hold the sender of another runtime, which never asked for this sound.
        events = shared.player_events;
      }
      if (events)
        ended = [events = std::move(*events), id = request.id, play = request.play] {
          events.send(rt::SoundEnded{id, play});
        };
    }
    audio::send_request(*handle, request, std::move(ended));
  };
}

void forward_render_message(Shared& shared, const Json& message) {
  bool secondary = false;
  std::optional<std::string> type;
  if (message.is_object()) {
    if (auto plane = message.find("plane"); plane != message.end()) {
      // Secondary means a whole number of 1 or more, written as an integer or a float: 1 and 2.0
      // qualify, while 0 and 1.5 do not. A message with no plane, or one that is not a number,
      // also counts as primary and skips the filter below.
      if (plane->is_number_unsigned() || plane->is_number_integer())
        secondary = plane->get<std::int64_t>() >= 1;
      else if (plane->is_number_float())
        secondary = plane->get<double>() >= 1 && plane->get<double>() == static_cast<double>(static_cast<std::int64_t>(plane->get<double>()));
    }
    // "type" comes first; "t" is read when "type" is missing or is not a string.
    if (auto t = message.find("type"); t != message.end() && t->is_string()) type = t->get<std::string>();
    else if (auto t2 = message.find("t"); t2 != message.end() && t2->is_string()) type = t2->get<std::string>();
  }
  if (secondary) {
    static constexpr std::string_view passing[] = {"ready", "fetch", "_beat", "ext_mount", "ext_unmount",
                                                   "engage_fetch"};
    // A secondary message without a readable type is dropped too.
    if (!type || std::find(std::begin(passing), std::end(passing), *type) == std::end(passing)) return;
  }
  // Pages may spell the programme keys either way; the runtime reads "program_key" and "program".
  send_to_player(shared, rt::RenderMessage{rt::zone_deck::accept_programme_keys(message)});
}

void network_changed(Shared& shared, const std::string& text) {
  bx_player::log::info(log_target, "network changed: " + text);
  send_to_player(shared, rt::NetworkChanged{!text.empty()});
}

void network_watch_loop(std::shared_ptr<Shared> shared) {
  // The first reading is only the baseline and is not reported, so the runtime hears from this
  // loop at the first difference.
  std::string previous = system::network_addresses_text();
  for (;;) {
    // A change that is undone between two readings goes unnoticed.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::string now = system::network_addresses_text();
    if (now == previous) continue;
    network_changed(*shared, now);
    previous = std::move(now);
  }
}

}  // namespace brastelline_desktop
