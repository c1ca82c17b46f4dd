#include "bx_player/wall/wall.hpp"
#include "bx_player/loop/log_target.hpp"

#include <algorithm>
#include <thread>

#include "bx_player/base/log.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/wall/realtime_link.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/wall/geometry.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

namespace {


bool lists(const std::optional<Json>& config, std::string_view name) {
  if (!config || !config->is_object()) return false;
  auto it = config->find("transports");
  if (it == config->end() || !it->is_array()) return false;
  for (const Json& n : *it)
    if (n.is_string() && n.get_ref<const std::string&>() == name) return true;
  return false;
}

// The stage a manifest belongs to: its "stage" member's "_id" (or "id").
std::optional<std::string> manifest_stage(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto stage = manifest.find("stage");
  if (stage == manifest.end() || !stage->is_object()) return std::nullopt;
  for (const char* key : {"_id", "id"}) {
    auto id = stage->find(key);
    if (id != stage->end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      return id->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The beats and the margin a healthy leader's commit is given to arrive.
std::int64_t commit_grace(const core_wasm::sync::SyncConfig& config) {
  return core_wasm::arith::sat_add(
      core_wasm::arith::sat_mul(commit_grace_beats, std::max<std::int64_t>(config.beat_ms, 1)), commit_grace_ms);
}

}  // namespace

WallSync::WallSync(RealtimeTransportMaker realtime) : make_realtime_(std::move(realtime)) {
  if (!make_realtime_)
    make_realtime_ = [this](Runtime& rt) -> std::unique_ptr<sync::Transport> {
      if (!stage_realtime_) return nullptr;
      RealtimeLink link{rt.api, rt.config.device_id, stage_realtime_, rt.events};
      return std::make_unique<RealtimeTransport>(std::move(link));
    };
}

void WallSync::start_realtime(Runtime& rt, const std::string& rt_ws_url, realtime::Options options) {
  if (stage_realtime_ || rt_ws_url.empty()) return;
  const std::string user = rt.config.device_id.empty() ? std::string("player") : rt.config.device_id;
  const double u = rt.random ? rt.random() : 0.0;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%06x",
                static_cast<unsigned>(std::clamp(u, 0.0, 1.0) * 0xFFFFFF) % 0xFFFFFFu);
  if (!options.executor && rt.spawner) options.executor = rt.spawner->executor_of(Pool::realtime);
  stage_realtime_ = realtime::spawn(rt_ws_url, user + "-" + suffix, std::move(options));
  // The stage task: every change of the channel's status reaches the main loop,
  // also one whose "up" reads as before (down and up again between two looks):
  // the main loop then catches up on what the channel missed.
  std::thread([weak = std::weak_ptr<realtime::Handle>(stage_realtime_), events = rt.events] {
    std::uint64_t seen = 0;
    for (;;) {
      auto handle = weak.lock();
      if (!handle) return;
      auto s = handle->wait_status(seen, std::chrono::milliseconds(500));
      handle.reset();
      if (s.version != seen) {
        seen = s.version;
        if (!events.send(RealtimeState{s.up})) return;
      }
      if (s.ended) return;
    }
  }).detach();
  if (!sync_config_text_.empty()) {
    auto config = sync_config_;
    apply_transports(rt, config);
  }
}

void WallSync::set_hello_keys(std::vector<input_stream::InputKey> keys) {
  hello_keys_ = keys;
  if (sync_) sync_->set_keys(keys);
  if (lan_hello_keys_) {
    std::lock_guard lock(lan_hello_keys_->mutex);
    lan_hello_keys_->keys = std::move(keys);
  }
}

void WallSync::set_caps(Runtime& rt, std::vector<std::string> caps) {
  if (sync_) apply_sync_actions(rt, sync_->set_caps(std::move(caps)));
}

void WallSync::input_admission(Runtime& rt, const std::vector<std::pair<std::string, std::string>>& pairs,
                               std::vector<std::string> caps) {
  std::vector<input_stream::InputKey> keys;
  for (const auto& [kid, secret] : pairs) keys.push_back(input_stream::InputKey{kid, secret});
  // The driver signs with them always; the LAN checks hellos with them only inside a group.
  hello_keys_ = keys;
  if (sync_) sync_->set_keys(keys);
  if (lan_hello_keys_) {
    std::lock_guard lock(lan_hello_keys_->mutex);
    lan_hello_keys_->keys = sensor_group(rt) ? keys : std::vector<input_stream::InputKey>{};
  }
  set_caps(rt, std::move(caps));
}

std::pair<std::string, std::optional<std::string>> WallSync::wall_role(Runtime&) {
  if (!sync_ || !sync_->state()) return {"solo", std::nullopt};
  return {sync_->state()->role, sync_->state()->leader};
}

std::optional<std::string> WallSync::lan_peer_address(Runtime&, const std::string& device) {
  if (!lan_peer_http_) return std::nullopt;
  return lan_peer_http_->get(device);
}

void WallSync::leave_realtime(Runtime&) {
  if (!stage_realtime_) return;
  leave_stage_channel();
  stage_realtime_->close();
  stage_realtime_.reset();
}

void WallSync::start_sync(Runtime& rt, std::int64_t now, const std::vector<std::string>& caps) {
  sync_ = sync::start_sync(rt.config.device_id, now, caps, rt.store, [t = rt.time] { return t->monotonic_ms(); });
  sync_->set_keys(hello_keys_);
}

void WallSync::received(Runtime&, Json& message, const std::string& transport, std::int64_t at) {
  if (!sync_) return;
  auto actions = sync_->on_received(std::move(message), transport, at);
  pending_.insert(pending_.end(), std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
}

void WallSync::peer_left(Runtime&, const std::string& device, const std::string& transport) {
  if (!sync_) return;
  auto actions = sync_->on_peer_left(device, transport);
  pending_.insert(pending_.end(), std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
}

void WallSync::leader_position(Runtime& rt) {
  sync::Actions actions = std::move(pending_);
  pending_.clear();
  apply_sync_actions(rt, std::move(actions));
  // A leader only beats, so a screen that joins later would never hear our
  // hello and its capabilities (the address of our manifest server among
  // them): a leader that gains a peer announces itself again.
  if (!sync_ || !sync_->state()) return;
  const auto& s = *sync_->state();
  const bool gained = s.peers_live > peers_seen_;
  peers_seen_ = s.peers_live;
  if (gained && s.role == "leader") apply_sync_actions(rt, sync_->announce());
}

void WallSync::apply_sync_actions(Runtime& rt, sync::Actions actions) {
  for (auto& a : actions) {
    if (auto* commit = std::get_if<sync::action::Commit>(&a)) {
      // A boot screen waiting for the wall's common start takes the commit's instant.
      if (auto& boot = rt.boot_progress; boot && boot->shared_start && !boot->at && !boot->finished) {
        boot->at = snap_boot_start(commit->at);
        rt.parts.link->push_boot_progress(rt);
      }
      // The wall names a pair by its versions text (manifest version, "+" and data version).
      const std::string& wanted = commit->manifest_version;
      auto in_force = rt.parts.playback->versions_in_force(rt);
      if (in_force && *in_force == wanted) continue;
      rt.parts.playback->wall_commit(rt, wanted, commit->at);
      // A staged pair of these versions switches at the wall's instant, or
      // one that waited beside the staged pair was taken now; nothing to fetch.
      auto staged = rt.parts.playback->staged_versions(rt);
      if (staged && *staged == wanted) continue;
      in_force = rt.parts.playback->versions_in_force(rt);
      if (in_force && *in_force == wanted) continue;
      rt.wanted_manifest_version = wanted;
      rt.parts.link->maybe_fetch_manifest(rt);
      rt.parts.link->maybe_fetch_data(rt);
    } else if (auto* seek = std::get_if<sync::action::Seek>(&a)) {
      rt.parts.playback->wall_seek(rt, seek->position_ms);
    } else if (auto* role = std::get_if<sync::action::Role>(&a)) {
      std::string line = "sync: " + role->role;
      std::string leader;
      if (sync_ && sync_->state() && sync_->state()->leader) {
        leader = *sync_->state()->leader;
        line += " \u00b7 leader " + log_safe(leader.substr(0, 8));
      }
      // At most one line a minute per leader named, and the role's work at
      // most once a second past a few changes: the log and the main loop are
      // spared a peer that flips the role.
      const std::int64_t now = rt.time->monotonic_ms();
      std::erase_if(role_logged_at_, [&](const auto& e) { return now - e.second >= role_log_every_ms; });
      if (role_logged_at_.emplace(leader, now).second) log::info(log_target, std::move(line));
      role_due_ = *role;
      role_work(rt);
    } else if (std::holds_alternative<sync::action::Changed>(a)) {
      rt.arm_early_heartbeat();
    }
  }
}

bool names_manifest(std::string_view versions, std::string_view manifest_version) {
  return versions == manifest_version ||
         (versions.size() > manifest_version.size() && versions.starts_with(manifest_version) &&
          versions[manifest_version.size()] == '+');
}

bool WallSync::holds_keys() const {
  if (!lan_hello_keys_) return false;
  std::lock_guard lock(lan_hello_keys_->mutex);
  return !lan_hello_keys_->keys.empty();
}

bool WallSync::sent_by_service(Runtime& rt, std::string_view versions) const {
  for (const auto& named : named_)
    if (names_manifest(versions, named.version)) return true;
  auto in_force = rt.parts.playback->manifest_in_force_version(rt);
  return in_force && !in_force->empty() && names_manifest(versions, *in_force);
}

bool WallSync::newest_named(Runtime& rt, std::string_view versions) const {
  if (!named_.empty()) return names_manifest(versions, named_.back().version);
  auto in_force = rt.parts.playback->manifest_in_force_version(rt);
  return in_force && !in_force->empty() && names_manifest(versions, *in_force);
}

bool WallSync::named_to_this_screen(Runtime& rt, std::string_view versions) const {
  if (sent_by_service(rt, versions)) return true;
  if (const Json* staged = rt.parts.playback->next_manifest(rt))
    if (auto v = text_of(*staged, "manifest_version"); v && !v->empty() && names_manifest(versions, *v)) return true;
  return false;
}

void WallSync::named_by_service(Runtime&, const Json& manifest) {
  auto version = text_of(manifest, "manifest_version");
  if (!version || version->empty()) return;
  // Sent again, a version is the newest the service named.
  std::erase_if(named_, [&](const NamedManifest& n) { return n.version == *version; });
  if (named_.size() >= named_versions_kept) named_.erase(named_.begin());
  auto records = [&](const char* key) {
    std::unordered_set<std::string> texts;
    if (auto it = manifest.find(key); it != manifest.end() && it->is_array())
      for (const Json& record : *it) texts.insert(record.dump());
    return texts;
  };
  named_.push_back(NamedManifest{std::move(*version), records("assets"), records("extensions")});
}

std::optional<std::string> WallSync::content_leader_base(Runtime& rt) {
  // Only a leader of the wall's keys is loaded from as it is; another's copies
  // go through this screen's cache, which checks them against the manifest.
  if (auto leader = content_leader(rt); leader && leader->verified) return leader->base;
  return std::nullopt;
}

std::optional<WallSync::LeaderSource> WallSync::content_leader(Runtime& rt) const {
  if (!sync_ || !sync_->state() || !sync_->state()->leader) return std::nullopt;
  const auto& state = *sync_->state();
  const std::string& leader = *state.leader;
  if (holds_keys()) {
    if (!lan_peer_http_) return std::nullopt;
    if (auto base = lan_peer_http_->get(leader)) return LeaderSource{std::move(*base), true};
    return std::nullopt;
  }
  // Without keys anyone may say it is the leader: it serves content only
  // when what it plays is a version the service gave this screen.
  if (!lan_claimed_http_) return std::nullopt;
  auto peer = state.peers.find(leader);
  if (peer == state.peers.end() || !peer->second.playing || !named_to_this_screen(rt, *peer->second.playing))
    return std::nullopt;
  if (auto base = lan_claimed_http_->get(leader)) return LeaderSource{std::move(*base), false};
  return std::nullopt;
}

void WallSync::lan_tick(Runtime& rt) {
  if (rt.stopping || !sync_) return;
  role_work(rt);
  const bool http = rt.degraded->http_ok();
  const bool lan_only = !http && sync_->transport_state("lan") == "up";
  apply_sync_actions(rt, sync_->on_tick(rt.server_now(), lan_only));
  switch_uncommitted(rt);
  // A switch the wall set comes due between two supervision passes.
  rt.parts.playback->refresh_manifest_assets(rt);

  std::optional<LeaderSource> leader;
  const std::string role = sync_->state() ? sync_->state()->role : std::string("solo");
  if (!http && role == "follower") leader = content_leader(rt);
  rt.parts.cache->set_wall_source(rt, leader && !leader->verified ? std::optional<std::string>(leader->base)
                                                                   : std::nullopt);
  const auto known = rt.degraded->lan_leader();
  if (!(known && *known == leader.has_value())) {
    if (!leader && !known) return;
    rt.degraded->on_lan(rt.server_now(), leader.has_value());
    rt.parts.link->set_marker(rt);
  }
  if (!leader) return;
  const std::int64_t now = rt.system_now();
  if (now - leader_fetch_at_ < leader_fetch_every_ms) return;
  leader_fetch_at_ = now;
  log::debug(log_target, "lan: reading the manifest of the wall leader at " + log_safe(leader->base));
  rt.spawn(Pool::requests, [http_client = rt.http, url = leader->base, verified = leader->verified,
                            events = rt.events] { lan_leader_task(http_client, url, events, verified); });
}

void WallSync::role_work(Runtime& rt) {
  if (!role_due_) return;
  const std::int64_t now = rt.time->monotonic_ms();
  if (role_turns_ >= role_work_burst || !role_turns_at_) {
    role_turns_ = role_work_burst;
    role_turns_at_ = now;
  } else if (const std::int64_t earned = (now - *role_turns_at_) / role_work_every_ms; earned > 0) {
    role_turns_ = static_cast<int>(std::min<std::int64_t>(role_work_burst, role_turns_ + earned));
    *role_turns_at_ += earned * role_work_every_ms;
  }
  if (role_turns_ == 0) return;  // the quarter-second tick comes back for it
  --role_turns_;
  const sync::action::Role role = std::move(*role_due_);
  role_due_.reset();
  // Only a leader serves its manifest to the wall; nothing while the link is revoked.
  if (role.role == "leader" && rt.link_state != "revoked")
    rt.parts.cache->publish_manifest(rt, rt.parts.playback->manifest_in_force(rt));
  else
    rt.parts.cache->publish_manifest(rt, std::nullopt);
  announce_presence(rt);
  rt.arm_early_heartbeat();
  // Sensor mode routes its input again for the new role: the endpoint's
  // view of the wall, and streams closed on a screen that stops leading.
  rt.parts.sensor_mode->apply(rt);
}

void WallSync::switch_uncommitted(Runtime& rt) {
  if (!sync_ || !sync_->state() || sync_->transport_state("lan") == "off" || holds_keys()) return;
  const auto& s = *sync_->state();
  if (!s.staged) {
    self_committed_.reset();
    return;
  }
  const std::string& version = s.staged->manifest_version;
  if (self_committed_ == version || (s.playing && s.playing->manifest_version == version)) return;
  const auto due = uncommitted_switch_at(s);
  if (!due || s.now < *due) return;
  // A commit of it that a healthy leader could have made is on its way to its instant.
  const std::int64_t lead = core_wasm::arith::sat_add(commit_lead_max_ms, commit_grace(*s.config));
  if (const auto& pending = sync_->pending_commit();
      pending && pending->manifest_version == version && pending->at <= core_wasm::arith::sat_add(s.now, lead))
    return;
  auto ready = std::find_if(s.ready.begin(), s.ready.end(),
                            [&](const auto& r) { return r.manifest_version == version; });
  if (ready == s.ready.end() || !newest_named(rt, version)) return;
  self_committed_ = version;
  log::info(log_target, "sync: no commit of " + log_safe(version) + " came within " +
                            std::to_string(core_wasm::arith::sat_sub(*due, s.staged->at) / 1000) +
                            " s of it being staged here; switching to it");
  apply_sync_actions(rt, {sync::action::Commit{version, s.now}});
}

std::optional<std::int64_t> uncommitted_switch_at(const core_wasm::sync::SyncState& s) {
  if (!s.config || !s.staged || s.config->swap == "solo") return std::nullopt;
  const auto& config = *s.config;
  const std::string& version = s.staged->manifest_version;
  const std::int64_t ceiling = core_wasm::sync::ceiling_ms(config);
  std::int64_t wait = ceiling;
  if (config.swap == "deadline") {
    // The leader commits at the deadline only once it has the version itself.
    bool leader_has_it = false;
    if (s.leader && s.device && *s.leader == *s.device) {
      leader_has_it = std::any_of(s.ready.begin(), s.ready.end(),
                                  [&](const auto& r) { return r.manifest_version == version; });
    } else if (s.leader) {
      if (auto peer = s.peers.find(*s.leader); peer != s.peers.end())
        leader_has_it = peer->second.playing == version ||
                        std::find(peer->second.ready.begin(), peer->second.ready.end(), version) !=
                            peer->second.ready.end();
    }
    if (leader_has_it)
      wait = std::min(ceiling, core_wasm::arith::sat_mul(std::max<std::int64_t>(config.swap_deadline_s, 0), 1000));
  }
  return core_wasm::arith::sat_add(s.staged->at, core_wasm::arith::sat_add(wait, commit_grace(config)));
}

void lan_leader_task(const api::HttpClient& http, const std::string& leader_url, EventSender events,
                     bool verified) {
  std::string body;
  bool too_big = false;
  api::StreamHandler handler;
  handler.on_head = [&](const api::HttpResponse& head, std::optional<std::uint64_t> length) {
    if (head.status != 200) return false;
    if (length && *length > lan_manifest_cap) {
      too_big = true;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > lan_manifest_cap) {
      too_big = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  // The leader is on the venue network: reached at its own address, never
  // through a proxy of the environment, and a redirect elsewhere is not taken.
  api::HttpOptions direct = http.options();
  direct.use_proxy = false;
  direct.follow_redirects = false;
  auto outcome =
      api::HttpClient(direct).stream(api::HttpRequest{"GET", leader_url + "/manifest", {}, std::nullopt}, handler);
  if (!outcome || outcome->stopped || outcome->head.status != 200) {
    if (too_big) log::warn(log_target, "lan: the leader's manifest is larger than 16 MiB; not taken");
    return;
  }
  auto manifest = core_wasm::parse_json(body);
  if (!manifest) return;
  events.send(LanManifest{std::move(*manifest), verified});
}

std::optional<std::int64_t> WallSync::staged_switch_at(Runtime&) {
  if (!sync_ || !sync_->pending_commit()) return std::nullopt;
  return sync_->pending_commit()->at;
}

std::optional<std::array<double, 6>> WallSync::panel_placement(const Json& wall,
                                                               const std::optional<std::string>& panel) {
  auto rect = geometry::panel_rect(wall, panel);
  if (!rect) return std::nullopt;
  return std::array<double, 6>{rect->canvas_width, rect->canvas_height, rect->x, rect->y, rect->width, rect->height};
}

bool WallSync::wall_panel_audio(const Json& wall, const std::optional<std::string>& panel) {
  return bx_player::runtime::wall_panel_audio(wall, panel);
}

bool WallSync::accept_lan_manifest(Runtime& rt, const Json& manifest, bool verified) {
  // Only a manifest of this screen's own stage.
  auto in_force = rt.parts.playback->manifest_in_force(rt);
  std::optional<std::string> own_stage = in_force ? manifest_stage(*in_force) : std::nullopt;
  if (!own_stage)
    if (auto doc = rt.docs().read_doc("stage")) own_stage = text_of(*doc, "stage_id");
  const auto stage = manifest_stage(manifest);
  if (!own_stage || !stage || *stage != *own_stage) {
    log::warn(log_target, "lan: the leader's manifest is not for this stage; not taken");
    return false;
  }
  const auto version = text_of(manifest, "manifest_version");
  if (!version) return false;
  auto current = rt.parts.playback->manifest_in_force_version(rt);
  // A peer that could not prove it is of the wall: only a version the service
  // named after the one in force here and the one staged, in the order it
  // named them (the wall's rank is any peer's to raise), and only records of
  // assets and extensions that a manifest of the service holds.
  if (!verified) {
    auto named_at = [&](const std::string& v) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < named_.size(); ++i)
        if (named_[i].version == v) return i;
      return std::nullopt;
    };
    const auto theirs = named_at(*version);
    std::optional<std::string> staged;
    if (const Json* next = rt.parts.playback->next_manifest(rt)) staged = text_of(*next, "manifest_version");
    // A version held here that the service named after theirs, or the same one: theirs is not newer.
    auto newer_than = [&](const std::optional<std::string>& held) {
      if (!held) return true;
      if (*held == *version) return false;
      const auto at = named_at(*held);
      return !at || *at < *theirs;
    };
    if (!theirs || !newer_than(current) || !newer_than(staged)) {
      log::debug(log_target,
                 "lan: the leader's manifest is not of a version the service named after the ones held here; not taken");
      return false;
    }
    if (!records_of_the_service(manifest, "assets") || !records_of_the_service(manifest, "extensions")) {
      log::debug(log_target, "lan: the leader's manifest " + log_safe(*version) +
                                 " lists assets or extensions that no manifest of the service gave; not taken");
      return false;
    }
    return true;
  }
  // From a leader of the wall's keys: only a newer version, ranked above the one in force by the wall.
  if (!current) return true;
  if (*current == *version) return false;
  if (!sync_ || !sync_->state()) return false;
  const auto& rank = sync_->state()->rank;
  // The wall ranks pairs by their versions text ("m2" or "m2+d7"); the leader
  // serves the manifest alone, so its bare version takes the best rank of its pairs.
  auto rank_of = [&](const std::string& v) {
    std::int64_t best = INT64_MIN;
    for (const auto& [versions, r] : rank)
      if (names_manifest(versions, v)) best = std::max<std::int64_t>(best, r);
    return best;
  };
  const std::int64_t theirs = rank_of(*version);
  if (theirs != INT64_MIN && theirs > rank_of(*current)) return true;
  log::debug(log_target, "lan: the leader's manifest is not newer than the one in force; not taken");
  return false;
}

bool WallSync::records_of_the_service(const Json& manifest, const char* key) const {
  auto list = manifest.find(key);
  if (list == manifest.end() || list->is_null()) return true;
  if (!list->is_array()) return false;
  const bool assets = std::string_view(key) == "assets";
  for (const Json& record : *list) {
    const std::string text = record.dump();
    const bool given = std::any_of(named_.begin(), named_.end(), [&](const NamedManifest& n) {
      return (assets ? n.assets : n.extensions).count(text) != 0;
    });
    if (!given) return false;
  }
  return true;
}

void WallSync::send_lan(Runtime&, Json& message) {
  if (sync_) (void)sync_->send_on("lan", message);
}

std::optional<std::string> WallSync::sensor_group(Runtime&) {
  if (!sync_ || !sync_->config() || !sync_->config()->is_object()) return std::nullopt;
  auto group = sync_->config()->find("group");
  if (group == sync_->config()->end() || !group->is_string()) return std::nullopt;
  return group->get<std::string>();
}

std::optional<std::uint64_t> WallSync::relay_on_lan(Runtime&, const Json& message) {
  if (!sync_ || !sync_->send_on("lan", message)) return std::nullopt;
  return sync_->state() ? sync_->state()->peers_live : 0;
}

void WallSync::shut_down(Runtime&) {
  if (sync_) sync_->shut_down();
}

void WallSync::apply_transports(Runtime& rt, const std::optional<Json>& config_in) {
  if (rt.link_state == "revoked" || !sync_) return;
  std::optional<std::vector<std::string>> allowed;
  if (auto settings = rt.host->settings()) allowed = settings->effective().sync_transports;
  std::optional<Json> config = geometry::restrict_transports(config_in, allowed);
  const std::string text = config ? config->dump() : std::string();
  const bool changed = text != sync_config_text_;
  const bool lists_realtime = lists(config, "realtime");
  std::unique_ptr<sync::Transport> realtime;
  if (lists_realtime && make_realtime_ && (!realtime_config_text_ || *realtime_config_text_ != text))
    realtime = make_realtime_(rt);
  const bool realtime_due = realtime != nullptr;
  if (!changed && !realtime_due) return;
  sync_config_ = config;
  if (realtime_due) {
    realtime_config_text_ = text;
    sync_->add_transport(std::move(realtime));
  } else if (!lists_realtime) {
    realtime_config_text_.reset();
  }
  if (!changed) return;
  sync_config_text_ = text;
  if (lists(config, "lan") && rt.config.lan_enabled) {
    std::string group;
    if (auto g = text_of(*config, "group")) group = *g;
    auto carrier = std::make_unique<lan::Lan>(group, rt.config.device_id, lan::lan_port,
                                              [events = rt.events](Json message, std::string transport) {
                                                events.send(RealtimeMessage{std::move(message), std::move(transport)});
                                              });
    // The keys the wall holds go with its new carrier.
    {
      std::lock_guard lock(carrier->hello_keys()->mutex);
      carrier->hello_keys()->keys = hello_keys_;
    }
    lan_peer_http_ = carrier->peer_http();
    lan_claimed_http_ = carrier->claimed_http();
    lan_receivers_ = carrier->receivers();
    lan_hello_keys_ = carrier->hello_keys();
    sync_->add_transport(std::move(carrier));
  }
  apply_sync_actions(rt, sync_->apply_config(config));
  rt.arm_early_heartbeat();
  // Sensor mode routes its input again: the wall it senses for may have changed.
  rt.parts.sensor_mode->apply(rt);
}

void WallSync::link_revoked(Runtime&) {
  leave_stage_channel();
  if (sync_) (void)sync_->apply_config(std::nullopt);
  sync_config_.reset();
  sync_config_text_.clear();
  realtime_config_text_.reset();
}

void WallSync::staged(Runtime& rt, const std::string& version) {
  if (sync_) apply_sync_actions(rt, sync_->on_staged(version));
}

void WallSync::local_ready(Runtime& rt, const std::string& version) {
  if (sync_) apply_sync_actions(rt, sync_->on_local_ready(version));
}

void WallSync::playing(Runtime& rt, const std::string& version, std::int64_t epoch, std::int64_t position_ms,
                       std::optional<std::int64_t> loop_ms) {
  if (!sync_) return;
  // The machine stamps a position with its own clock, which moves only with
  // the quarter-second tick: a position of now is wound back to that time, or
  // the leader's beats run up to a tick ahead of what plays and its commits
  // name an instant up to a tick before its loop's boundary. A loop that
  // began again since that tick is wound back into its pass before.
  if (sync_->state()) {
    const std::int64_t behind =
        std::max<std::int64_t>(core_wasm::arith::sat_sub(rt.server_now(), sync_->state()->now), 0);
    position_ms = core_wasm::arith::sat_sub(position_ms, behind);
    if (loop_ms && *loop_ms > 0) position_ms = core_wasm::arith::floor_mod(position_ms, *loop_ms);
  }
  apply_sync_actions(rt, sync_->on_playing(version, epoch, position_ms, loop_ms));
}

std::optional<Json> WallSync::status(Runtime&) {
  if (!sync_) return std::nullopt;
  return sync_->status_json();
}

}  // namespace bx_player::runtime
