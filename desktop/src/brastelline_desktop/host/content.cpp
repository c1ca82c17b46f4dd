/*
 * Joins the two local URL schemes to the shell's state, which arrives later than they do.
 * register_content runs first and makes an empty slot; attach then fills it, and until then asset
 * requests find no sources and extension requests are answered as not found. The lambdas
 * registered here hold weak pointers and lock them at each request, so they keep neither the slot
 * nor the state alive.
 */
#include "brastelline_desktop/host/content.hpp"

#include "brastelline_desktop/media/chtest.hpp"
#include "brastelline_desktop/windows/host_pages.hpp"
#include "brastelline_desktop/media/monitor.hpp"
#include "brastelline_desktop/host/shared.hpp"
#include "brastelline_desktop/windows/widgets.hpp"
#include "bx_player/content/ext/ext.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop {

// A refusal wins over the rest of the reply: when `error` is set, the status, body and headers are
// not looked at.
AssetReply relay_asset_reply(chtest::RelayReply reply) {
  if (reply.error) return error_response(reply.error->first, reply.error->second);
  return asset_response(reply.status, reply.content_type, std::move(reply.body), reply.headers);
}

void add_check_routes(AssetSources& sources, std::weak_ptr<Shared> weak) {
  sources.chtest_relay = [weak](std::string_view query) {
    auto state = weak.lock();
    // One answer covers both cases: the state is already gone, or it has no channel tests object.
    if (!state || !state->chtests) return error_response("no_test", "No channel test is running.");
    return relay_asset_reply(state->chtests->relay(query));
  };
  sources.monitor_frame = [weak] {
    auto state = weak.lock();
    monitor::FrameReply frame;
    // Without a state or monitors the default-made FrameReply is sent, so the page still gets a
    // well-formed answer.
    if (state && state->monitors) frame = state->monitors->frame_reply();
    return asset_response(frame.status, frame.content_type, std::move(frame.body), frame.headers);
  };
}

void ContentSlot::attach(const std::shared_ptr<Shared>& shared) {
  // The sources are filled completely before they are published below, because sources() hands
  // them out as const and readers use them without the lock.
  auto sources = std::make_shared<AssetSources>();
  std::weak_ptr<Shared> weak = shared;
  sources->cached = [weak](std::string_view key) -> std::optional<bx_player::cache::CachedFile> {
    auto state = weak.lock();
    if (!state || !state->cache) return std::nullopt;
    return state->cache->get(key);
  };
  // Read once here, so `bundle_dir` must be set on the state before attach; the cache and the
  // stock renderer flag are looked up again at each request.
  sources->bundle_dir = shared->bundle_dir;
  sources->stock_renderer = [weak] {
    auto state = weak.lock();
    return state && state->stock_renderer.load();
  };
  sources->monitor = monitor_;
  sources->embedded = host_pages::embedded;
  add_check_routes(*sources, weak);
  {
    // This block must end before set_extension_host is called: that method takes the same mutex,
    // which is not recursive, so holding it across the call would deadlock.
    std::lock_guard lock(mutex_);
    shared_ = shared;
    sources_ = std::move(sources);
  }
  // Extension pages come from the same content cache the runtime downloads them into.
  set_extension_host([weak](std::string_view method, std::string_view path) -> ExtReply {
    auto state = weak.lock();
    if (!state || !state->cache) return ext_not_found();
    auto answer = bx_player::ext::serve(*state->cache, method, path);
    return ExtReply{answer.status, std::move(answer.headers), std::move(answer.body)};
  });
  // Camera and microphone requests of widgets are decided over the grants the
  // runtime last handed to the host; the runtime is not told of them (the
  // page goes on playing as it was).
  widgets::set_media_decider(widgets::grants_decider([weak] {
    auto state = weak.lock();
    if (!state) return bx_player::runtime::WidgetMediaState{};
    // The grants are read at each decision, so a change by the runtime counts from the next
    // request on.
    std::lock_guard lock(state->widget_grants_mutex);
    return widgets::widget_grants_from(state->widget_grants);
  }));
}

std::shared_ptr<const AssetSources> ContentSlot::sources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

std::shared_ptr<Shared> ContentSlot::shared() const {
  std::lock_guard lock(mutex_);
  // Null before attach, and again once the state has been destroyed; otherwise the caller shares
  // ownership for as long as it keeps the pointer.
  return shared_.lock();
}

void ContentSlot::set_extension_host(ExtensionHost host) {
  std::lock_guard lock(mutex_);
  ext_host_ = std::move(host);
}

ExtReply ContentSlot::serve_extension(std::string_view method, std::string_view path) const {
  ExtensionHost host;
  {
    std::lock_guard lock(mutex_);
    // The host is copied out and called after the lock is released, so a slow extension reply does
    // not hold up sources() or shared(), and a host replaced meanwhile does not disturb this call.
    host = ext_host_;
  }
  if (!host) return ext_not_found();
  return host(method, path);
}

platform::Result<std::shared_ptr<ContentSlot>> register_content(platform::Platform& app) {
  // The caller has to keep the returned slot: the scheme handlers hold it only weakly and fall
  // back to no sources or not found once it is dropped.
  auto slot = std::make_shared<ContentSlot>();
  std::weak_ptr<ContentSlot> weak = slot;
  auto assets = app.register_scheme("bx-asset", asset_scheme_handler([weak]() -> std::shared_ptr<const AssetSources> {
    auto s = weak.lock();
    return s ? s->sources() : nullptr;
  }));
  if (!assets) return platform::Result<std::shared_ptr<ContentSlot>>::failure(assets.error());
  auto ext = app.register_scheme("bx-ext", ext_scheme_handler([weak](std::string_view method, std::string_view path) {
    auto s = weak.lock();
    return s ? s->serve_extension(method, path) : ext_not_found();
  }));
  if (!ext) return platform::Result<std::shared_ptr<ContentSlot>>::failure(ext.error());

  // Reached only when both schemes were registered; after a failure the view hooks stay as they
  // were.
  ViewHooks hooks;
  hooks.set_widget_host = widgets::set_widget_host;
  hooks.player_navigation = on_player_navigation;
  hooks.zones_navigation = on_zones_navigation;
  hooks.render_shim_script = host_pages::render_shim_script();
  hooks.mouse_pointer_script = host_pages::mouse_pointer_script();
  hooks.install_media_handler = [weak](platform::Platform& platform, const std::string& label) {
    return widgets::install_media_permission_handler(platform, label, [weak] {
      auto s = weak.lock();
      auto state = s ? s->shared() : nullptr;
      if (!state) return;
      std::lock_guard lock(state->player_notify_mutex);
      // Called with `player_notify_mutex` held, so the function stored there must not take that
      // mutex itself.
      if (state->player_notify) state->player_notify();
    });
  };
  set_view_hooks(std::move(hooks));
  return slot;
}

}  // namespace brastelline_desktop
