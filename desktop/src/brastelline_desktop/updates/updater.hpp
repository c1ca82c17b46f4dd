#pragma once
// Renderer bundle updates: the bundle check with the service, which fills the
// pending slots, and the slot work of a renderer going live or failing.

#include <string_view>

#include "brastelline_desktop/host/shared.hpp"

namespace brastelline_desktop {

// The largest bundle file downloaded (32 MiB).
inline constexpr std::uint64_t max_bundle_bytes = 33'554'432;

// Asks the service which bundles this screen runs and downloads each one that
// is neither current nor pending into its kind's pending slot. True when the
// service answered and every kind was handled, whatever each download gave;
// false without a server or when the bundle request failed (logged). Blocks:
// run it as a task.
bool bundle_status(const Shared& shared);

// The slot work of a renderer going live: promotes the pending renderer
// (clearing the stock-renderer fallback when one was promoted) and the pending
// stock renderer. The caller reloads the player views.
void renderer_live_slots(Shared& shared, std::string_view reason);

// The slot work of a failed renderer: the first failure falls back to a stored
// stock renderer, a further one rolls the renderer back one version. The
// caller reloads the player views.
void renderer_failed_slots(Shared& shared, std::string_view reason);

}  // namespace brastelline_desktop
