// The stage's realtime channel of a session: its stage channel subscription,
// the presence announcement of this screen and the leave at the end.

#include "bx_player/api/urls.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/wall/wall.hpp"

namespace bx_player::runtime {

void WallSync::open_stage_channel(Runtime& rt, const api::Session& session) {
  if (!session.rt_ws_url || session.rt_ws_url->empty()) return;
  // The channel stays at the address of the first session for the life of the runtime.
  start_realtime(rt, api::ws_url(rt.asset_base, *session.rt_ws_url));
  if (!stage_realtime_) return;
  rt.parts.sensor_mode->stage_realtime(rt);
  if (stage_subscription_) {
    stage_realtime_->unsubscribe(*stage_subscription_);
    stage_subscription_.reset();
  }
  if (session.stage_channel) {
    // Private: the token of the session in force each time the channel asks.
    realtime::TokenProvider token = [api = rt.api]() { return api.stage_channel_token(); };
    stage_subscription_ = stage_realtime_->subscribe(
        session.stage_channel->channel, std::move(token),
        [events = rt.events](const Json& message) { (void)events.send(StoryStepSynced{message}); });
  } else {
    stage_subscription_ =
        stage_realtime_->subscribe("bx-stage-" + session.stage_id, std::nullopt,
                                   [events = rt.events](const Json& message) { (void)events.send(StoryStep{message}); });
  }
  rt.parts.playback->spawn_engage_thread(rt);
  // The cloud road of the input sensors needs this channel: ask for its tokens now.
  rt.parts.remote_input->refresh_tokens(rt);
  if (!sync_config_text_.empty()) {
    auto config = sync_config_;
    apply_transports(rt, config);
  }
}

void WallSync::announce_presence(Runtime& rt) {
  if (!stage_realtime_ || rt.config.device_id.empty()) return;
  const RenderCaps caps = rt.host->render_caps();
  PresenceInfo info;
  info.platform = caps.platform;
  info.app_version = caps.app_version;
  info.role = sync_ && sync_->state() ? sync_->state()->role : std::string("solo");
  info.panel = rt.config.cell;
  if (sync_ && sync_->state()) info.leader = sync_->state()->leader;
  info.user_id = rt.config.device_id;
  if (auto session = rt.api.current_session(); session && session->stage_channel)
    presence_channel_ = session->stage_channel->channel;
  rt.spawn(Pool::requests, [api = rt.api, info = std::move(info),
                            weak = std::weak_ptr<realtime::Handle>(stage_realtime_)] {
    presence_join_task(api, info,
                       [weak](const std::string& channel, const std::string& user, const Json& metadata,
                              const std::string& token) {
                         if (auto handle = weak.lock())
                           realtime::presence_join_command(*handle, channel, user, metadata, token);
                       });
  });
}

void WallSync::leave_stage_channel() {
  if (!stage_realtime_) return;
  if (presence_channel_) {
    (void)stage_realtime_->send(
        realtime::command::Event{Json{{"channel", *presence_channel_}, {"type", "presence_leave"}}});
    presence_channel_.reset();
  }
  if (stage_subscription_) {
    stage_realtime_->unsubscribe(*stage_subscription_);
    stage_subscription_.reset();
  }
}

}  // namespace bx_player::runtime
