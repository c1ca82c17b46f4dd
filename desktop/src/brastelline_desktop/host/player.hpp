#pragma once
// The player runtime as the shell drives it: which bundle is in place, the
// promotion of downloaded bundles, stopping and reconnecting the runtime,
// handing it renderer messages and sounds, and telling it of network changes.

#include <memory>
#include <string>

#include "brastelline_desktop/host/shared.hpp"
#include "brastelline_desktop/media/audio.hpp"
#include "core_wasm/base/json.hpp"

namespace brastelline_desktop {

// Renderer (the stock renderer while it is in use and stored, else the
// current renderer), else Legacy (a current player bundle), else Waiting.
BundleState current_bundle_state(const Shared& shared);

// Promotes the pending bundle of each kind (Renderer, StockRenderer, Player)
// and logs "{kind} {version} is live" for each one promoted.
void promote_pending_bundle(const Shared& shared);

// Stops the running runtime: takes its sender out and sends it the stop event.
void stop_player(Shared& shared);
// Asks the running runtime to retry its link at once.
void reconnect_player(Shared& shared);
// Hands a message of the renderer page to the running runtime. Messages of a
// secondary plane pass only for "ready", "fetch", "_beat", "ext_mount",
// "ext_unmount" and "engage_fetch".
void forward_render_message(Shared& shared, const core_wasm::Json& message);

// Sends the running runtime's sounds to the audio thread of `handle`. A sound
// that stops sounding by itself is told to the runtime that asked for it
// (runtime event SoundEnded), so that its place is free for the next.
void attach_audio(Shared& shared, std::shared_ptr<audio::AudioHandle> handle);

// One turn of the network watcher after the address text changed: logs
// "network changed: {text}" and tells the running runtime (online when the
// text is not empty).
void network_changed(Shared& shared, const std::string& text);
// The network watcher's thread body: compares the address text every 5 s.
[[noreturn]] void network_watch_loop(std::shared_ptr<Shared> shared);

}  // namespace brastelline_desktop
