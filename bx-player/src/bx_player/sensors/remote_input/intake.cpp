/*
 * Decides which sensed input reaches the stage and remembers which senders are still alive. Cloud
 * messages, relayed frames and local stream frames are checked in different ways, then meet in
 * `apply_input_event` with the shared `routing_`. Beside this runs the token upkeep:
 * `refresh_tokens` notices a changed sensor set, the request ends in `token_answer`, and that
 * subscribes the channels whose messages come back to `cloud_intake`. Pointers left held are
 * released with a cancel built here. The pending tokens are shared with the realtime thread and
 * need their lock.
 */
#include "bx_player/sensors/remote_input/intake.hpp"

#include <algorithm>
#include <cmath>

#include "bx_player/base/helpers.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime::remote_input {

namespace {

// Serves twice: as the wait after a failed token request, and as the least gap before an unknown
// kid may cause a new one.
constexpr std::int64_t intake_retry_ms = 30000;
constexpr std::int64_t intake_live_ms = 15000;
constexpr std::int64_t intake_late_ms = 150;

// A ping carries no sequence number and yields 0, so callers test for a ping before they record
// the result.
std::int64_t intake_seq(const input_stream::StreamFrame& f) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, input_stream::Ping>) return 0;
        else return x.seq;
      },
      f);
}
std::int64_t intake_at(const input_stream::StreamFrame& f) {
  return std::visit([](const auto& x) { return x.at; }, f);
}
bool intake_is_ping(const input_stream::StreamFrame& f) { return std::holds_alternative<input_stream::Ping>(f); }

// Entries that do not read as a grant are skipped. An answer of the wrong shape gives an empty
// list, which `token_answer` takes as no grants at all and so drops the channels.
std::vector<input_cloud::ChannelGrant> intake_grants(const Json& answer) {
  std::vector<input_cloud::ChannelGrant> out;
  if (!answer.is_object()) return out;
  auto r = answer.find("receive");
  if (r == answer.end() || !r->is_array()) return out;
  for (const auto& g : *r)
    if (auto grant = input_cloud::read_grant(g)) out.push_back(std::move(*grant));
  return out;
}

// Builds a pointer cancel at the last known position, with null for a coordinate that is not
// finite. Callers add "at"; seq stays 0 unless they replace it.
Json intake_cancel(double x, double y) {
  auto number = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  return Json{{"t", "in"},
              {"seq", 0},
              {"ev", {{"kind", "pointer"}, {"phase", "cancel"}, {"x", number(x)}, {"y", number(y)}, {"source", "hand"}}}};
}

}  // namespace

std::vector<InputSensor> input_sensors(const std::optional<local_sensors::Keys>& keys) {
  std::vector<InputSensor> out;
  if (!keys) return out;
  for (const auto& s : keys->sensors) {
    // A sensor that passes has `input` set and at least one target. `RemoteInputRuntime::offers`
    // dereferences `input` on the strength of this.
    if (!s.input || (s.input->role != "receiver" && s.input->role != "both") || s.input->targets.empty()) continue;
    InputSensor i{s, {}};
    for (const auto& t : s.input->targets) i.targets.push_back(t.stage_id);
    out.push_back(std::move(i));
  }
  return out;
}

CollectedSensors collect_sensors(const std::vector<InputSensor>& sensors, bool realtime) {
  CollectedSensors c;
  // The set sorts the ids and removes duplicates. `token_answer` searches them with
  // `binary_search`, so the order matters.
  std::set<std::string> ids;
  for (const auto& s : sensors) ids.insert(s.targets.begin(), s.targets.end());
  c.stage_ids.assign(ids.begin(), ids.end());
  if (!realtime || c.stage_ids.empty()) return c;
  // The key is a fingerprint of targets and kids: sensors k1 with targets b and a, and k2 with
  // target a, give "a,b|k1,k2". Kids keep the order of the keys document, so a reordering there
  // also changes the key.
  for (std::size_t i = 0; i < c.stage_ids.size(); ++i) c.key += (i ? "," : "") + c.stage_ids[i];
  c.key += "|";
  for (std::size_t i = 0; i < sensors.size(); ++i) c.key += (i ? "," : "") + sensors[i].key.kid;
  return c;
}

// ---------------------------------------------------------------- the cloud road

void RemoteInput::ask_tokens(RemoteHost& host) {
  tokens_asked_at_ = host.now_unix_ms();
  // Clearing the retry keeps `supervise` from starting a second request while this one runs; a
  // failed answer sets it again.
  token_retry_at_.reset();
  host.start_token_request();
}

// Unsubscribes and forgets one channel, with any token not yet taken. Pass a copy of the name, not
// a reference to the map's own key, since the name is still used after the entry is erased.
void RemoteInput::drop_channel(RemoteHost& host, const std::string& channel) {
  auto it = input_channels_.find(channel);
  if (it == input_channels_.end()) return;
  if (host.has_realtime()) host.unsubscribe(it->second);
  input_channels_.erase(it);
  std::lock_guard g(pending_->lock);
  pending_->tokens.erase(channel);
}

void RemoteInput::refresh_tokens(RemoteHost& host) {
  auto c = collect_sensors(host.snapshot(), host.has_realtime());
  if (c.key == input_key_) return;
  // Stored before the answer arrives, so the regular calls with an unchanged sensor set do not ask
  // again. A failed request is repeated through `token_retry_at_` instead.
  input_key_ = c.key;
  if (!c.key.empty()) {
    ask_tokens(host);
    return;
  }
  // An empty key means no realtime handle or no targets: the pending retry, the subscriptions and
  // the grants all go.
  token_retry_at_.reset();
  // Names are copied first because `drop_channel` erases from the map being walked.
  std::vector<std::string> channels;
  for (const auto& [ch, id] : input_channels_) channels.push_back(ch);
  for (const auto& ch : channels) drop_channel(host, ch);
  grants_ = {};
}

std::optional<std::string> RemoteInput::take_pending_token(const std::string& channel) {
  std::lock_guard g(pending_->lock);
  auto it = pending_->tokens.find(channel);
  if (it == pending_->tokens.end()) return std::nullopt;
  std::string token = std::move(it->second);
  pending_->tokens.erase(it);
  return token;
}

std::function<std::optional<std::string>()> RemoteInput::token_source(RemoteHost& host, const std::string& channel) {
  // Runs on the realtime task's thread: it shares only the pending tokens and the host's request.
  auto fetch = host.token_fetcher();
  auto post = host.token_poster();
  // The closure owns a share of the pending tokens and does not capture `this`, so it can run on
  // its own thread even after this object is gone. Its first call normally takes the token that
  // came with the grant; later calls fetch a new one.
  return [pending = pending_, channel, fetch, post]() -> std::optional<std::string> {
    {
      std::lock_guard g(pending->lock);
      auto it = pending->tokens.find(channel);
      if (it != pending->tokens.end()) {
        std::string token = std::move(it->second);
        pending->tokens.erase(it);
        return token;
      }
    }
    // The lock is released by now. The request blocks, and holding the lock through it would stall
    // the main loop in `drop_channel` or `token_answer`.
    auto answer = fetch();
    if (!answer) return std::nullopt;
    std::optional<std::string> token;
    for (const auto& g : intake_grants(*answer))
      if (g.channel == channel) {
        token = g.token;
        break;
      }
    // The answer may also carry grants for other channels, so the main loop gets all of it. The
    // token was copied out before this move.
    post(std::move(answer));
    return token;
  };
}

void RemoteInput::token_answer(RemoteHost& host, const api::ApiResult<Json>& answer) {
  // The sensors are read again, because they may have changed while the request was under way;
  // with an empty key the answer is ignored.
  auto c = collect_sensors(host.snapshot(), host.has_realtime());
  if (c.key.empty()) return;
  if (!answer) {
    const auto& e = answer.error();
    if (host.warn_gate("input_token"))
      log::warn(log_target,
                "input: the cloud channels' tokens were not given (" + runtime::log_safe(e.text()) + "); trying again");
    // Status 0 and 500 or above are retried 30 s after the failure. With another status, such as
    // 403, no retry is set, and a new request waits for a changed key or an unknown kid.
    if (e.status == 0 || e.status >= 500) {
      tokens_asked_at_ = host.now_unix_ms();
      token_retry_at_ = tokens_asked_at_ + intake_retry_ms;
    }
    return;
  }
  // Grants for targets that no current sensor names are left out, so their channels are dropped
  // below.
  std::vector<input_cloud::ChannelGrant> kept;
  for (auto& g : intake_grants(*answer))
    if (std::binary_search(c.stage_ids.begin(), c.stage_ids.end(), g.target)) kept.push_back(std::move(g));
  grants_.grants.clear();
  for (const auto& g : kept) grants_.grants[{g.sensor_id, g.target}] = {g.kid, g.key};
  // The records of pairs still granted survive the renewal, which carries their arrival times and
  // sequence numbers over.
  std::erase_if(grants_.pairs, [&](const auto& p) { return !grants_.grants.contains(p.first); });
  std::set<std::string> channels;
  for (const auto& g : kept) channels.insert(g.channel);
  std::vector<std::string> gone;
  for (const auto& [ch, id] : input_channels_)
    if (!channels.contains(ch)) gone.push_back(ch);
  for (const auto& ch : gone) drop_channel(host, ch);
  if (!host.has_realtime()) return;
  for (const auto& g : kept) {
    // A channel already subscribed keeps its subscription; its token source fetches for itself
    // when it needs a new token.
    if (input_channels_.contains(g.channel)) continue;
    {
      // The token must be in place before `subscribe`, since the token source may run on the other
      // thread straight away.
      std::lock_guard lock(pending_->lock);
      pending_->tokens[g.channel] = g.token;
    }
    input_channels_[g.channel] = host.subscribe(g.channel, token_source(host, g.channel), g.target);
  }
}

void RemoteInput::cloud_intake(RemoteHost& host, const std::string& target, const Json& data) {
  auto sensors = host.snapshot();
  const std::int64_t now = host.service_time();
  // Taken before `verify_frame` is given `grants_`, so the tests below see who was live before
  // this message. A sender that is new or was silent for over 15 s thus arms a status report,
  // while a steady one does not.
  std::set<input_cloud::Pair> live;
  for (const auto& [pair, p] : grants_.pairs)
    if (p.arrived_at && now - *p.arrived_at <= intake_live_ms) live.insert(pair);
  input_cloud::SensorTargets targets;
  for (const auto& s : sensors) targets[s.key.sensor_id] = s.targets;
  // Tells the check which pairs already have a local stream open.
  std::set<input_cloud::Pair> streams;
  for (const auto& [pair, slot] : input_streams_) streams.insert(pair);
  auto outcome = input_cloud::verify_frame(grants_, data, target, targets, streams, input_seqs_, now);
  if (auto* a = std::get_if<input_cloud::Accepted>(&outcome)) {
    input_path_ = "cloud";
    last_remote_frame_at_ = host.now_unix_ms();
    if (!live.contains({a->sensor, a->target})) host.arm_status_report();
    // The last argument is false for cloud and relayed frames, and true for local streams and for
    // the cancels built here.
    apply_input_event(routing_, host, a->sensor, a->target, input_stream::frame_value(a->frame), false);
    return;
  }
  if (auto* p = std::get_if<input_cloud::PingFrom>(&outcome)) {
    // A ping applies nothing and leaves `last_remote_frame_at_` alone.
    input_path_ = "cloud";
    if (!live.contains({p->sensor, p->target})) host.arm_status_report();
    return;
  }
  const auto& code = std::get<std::string>(outcome);
  // Other refusal codes pass without a log line.
  if (code == "no_key" || code == "bad_mac" || code == "unreadable" || code == "unknown_kid" ||
      code == "wrong_channel") {
    if (host.warn_gate(code))
      log::warn(log_target, "input: a cloud message on " +
                                runtime::log_safe(std::string(input_cloud::channel_prefix) + target) +
                                " refused: " + code);
  }
  // An unknown kid can mean that the keys have changed, so new grants are asked for, though not
  // within 30 s of the last request or recorded failure. This does not depend on whether the
  // warning was logged.
  if (code == "unknown_kid" && host.now_unix_ms() - tokens_asked_at_ > intake_retry_ms) ask_tokens(host);
}

// ---------------------------------------------------------------- the wall relay

void RemoteInput::route_frame(RemoteHost& host, const Json& message) {
  auto group = host.wall_group();
  // Relayed frames count only inside a wall group.
  if (!group || group->empty() || !message.is_object()) return;
  const std::string device = input_stream::text_or_empty(message, "device");
  // This screen's own relayed frames are ignored when they come back to it.
  if (auto d = message.find("device"); d != message.end() && d->is_string() && device == host.device_id()) return;
  const std::int64_t now = host.service_time();
  std::vector<input_stream::RelaySender> senders;
  // The leader signs relayed frames with the sensor's group key, so that is the key they are checked with.
  for (const auto& s : host.snapshot())
    if (s.key.group) senders.push_back({s.key.sensor_id, s.key.group->kid, s.key.group->secret, s.targets});
  auto code = input_stream::verify_cloud_frame(message, *group, senders, now, relay_seqs_);
  // A replay is dropped quietly, before any state changes.
  if (code == "replay") return;
  if (!code.empty()) {
    if (host.warn_gate(code))
      log::warn(log_target, "input relay from " +
                                (message["device"].is_string() ? runtime::log_safe(device) : std::string("?")) +
                                " refused: " + code);
    return;
  }
  const std::string sensor = input_stream::text_or_empty(message, "sensor");
  const std::string target = input_stream::text_or_empty(message, "target");
  // This is the relay's own number, kept per device, sensor and target, apart from the frame's
  // number in `input_seqs_`. It is recorded before the inner frame is parsed, so a message whose
  // frame is unreadable still uses up its number.
  if (auto seq = input_stream::whole_number_at_least(input_stream::member(message, "seq"), 0))
    relay_seqs_[input_stream::relay_replay_key(device, sensor, target)] = *seq;
  auto parsed = input_stream::parse_frame(input_stream::text_or_empty(message, "frame"));
  auto* frame = std::get_if<input_stream::StreamFrame>(&parsed);
  if (!frame) return;
  const bool ping = intake_is_ping(*frame);
  // Negative when the sender's clock runs ahead; the saturating subtraction keeps extreme times
  // from overflowing.
  const std::int64_t late = core_wasm::arith::sat_sub(now, intake_at(*frame));
  // Age matters only for droppable frames: one stamped 1000 is applied at 1150 but not at 1151. A
  // frame skipped for age still updates the sequence number and the activity times below.
  const bool apply = !ping && (!input_stream::is_droppable(*frame) || late <= intake_late_ms);
  if (!ping) {
    auto& seen = input_seqs_[{sensor, target}];
    seen = std::max(seen, intake_seq(*frame));
  }
  // Pings count as activity on this road, although they are not applied.
  input_path_ = "lan";
  input_at_ = host.now_unix_ms();
  last_remote_frame_at_ = input_at_;
  input_latency_ms_ = std::max<std::int64_t>(late, 0);
  if (apply) apply_input_event(routing_, host, sensor, target, input_stream::frame_value(*frame), false);
}

// ---------------------------------------------------------------- local streams

void RemoteInput::stream_opened(RemoteHost& host, const std::string& sensor, const std::string& target,
                                std::uint64_t id) {
  // A second stream for the same pair replaces the first. Late frames or a late close of the old
  // one then fail the id test in `stream_frame` and `stream_closed`.
  input_streams_[{sensor, target}] = StreamSlot{id, 0, 0};
  host.send_session(target);
  host.arm_status_report();
}

void RemoteInput::stream_frame(RemoteHost& host, const std::string& sensor, const std::string& target,
                               std::uint64_t id, const input_stream::StreamFrame& frame, std::int64_t latency_ms) {
  auto it = input_streams_.find({sensor, target});
  if (it == input_streams_.end() || it->second.stream_id != id) return;
  it->second.latency_ms = latency_ms;
  if (!intake_is_ping(frame)) {
    it->second.last_seq = intake_seq(frame);
    auto& seen = input_seqs_[{sensor, target}];
    // The maximum keeps a lower number from pulling the record back; `cancel_held_pointers` builds
    // on it.
    seen = std::max(seen, intake_seq(frame));
  }
  input_path_ = "lan";
  // `last_remote_frame_at_` is not set here, because the open stream alone already makes `active`
  // true.
  apply_input_event(routing_, host, sensor, target, input_stream::frame_value(frame), true);
}

void RemoteInput::stream_closed(RemoteHost& host, const std::string& sensor, const std::string& target,
                                std::uint64_t id) {
  auto it = input_streams_.find({sensor, target});
  if (it == input_streams_.end() || it->second.stream_id != id) return;
  input_streams_.erase(it);
  // A pointer still held would otherwise stay down with no sender left to lift it, so it is
  // cancelled where it was last seen.
  if (auto held = routing_.held_pointers.find({sensor, target}); held != routing_.held_pointers.end()) {
    Json cancel = intake_cancel(held->second.first, held->second.second);
    cancel["at"] = host.service_time();
    apply_input_event(routing_, host, sensor, target, cancel, true);
  }
  host.arm_status_report();
}

// ---------------------------------------------------------------- upkeep

void RemoteInput::supervise(RemoteHost& host) {
  const std::int64_t wall = host.now_unix_ms();
  if (token_retry_at_ && wall >= *token_retry_at_ && !input_key_.empty()) ask_tokens(host);
  // Pointers held by cloud senders that went silent for more than 15 s are let go.
  if (last_remote_frame_at_ && wall - *last_remote_frame_at_ < 15001) return;
  // Arrival times of cloud pairs are compared with service time, while `last_remote_frame_at_`
  // uses the system clock; the two must not be mixed.
  const std::int64_t now = host.service_time();
  std::set<SensorTarget> live;
  for (const auto& [pair, p] : grants_.pairs)
    if (p.arrived_at && now - *p.arrived_at < 15001) live.insert(pair);
  // Collected first, since applying a cancel changes `held_pointers`.
  std::vector<std::pair<SensorTarget, std::pair<double, double>>> abandoned;
  for (const auto& [key, xy] : routing_.held_pointers)
    if (!input_streams_.contains(key) && !live.contains(key)) abandoned.emplace_back(key, xy);
  for (const auto& [key, xy] : abandoned) {
    Json cancel = intake_cancel(xy.first, xy.second);
    cancel["at"] = host.service_time();
    apply_input_event(routing_, host, key.first, key.second, cancel, true);
  }
}

bool RemoteInput::active(RemoteHost& host) const {
  if (!input_streams_.empty()) return true;
  if (last_remote_frame_at_ && host.now_unix_ms() - *last_remote_frame_at_ < 15001) return true;
  const std::int64_t now = host.service_time();
  // Finds cloud senders by their pair's arrival time, even when `last_remote_frame_at_` is old.
  for (const auto& [pair, p] : grants_.pairs)
    if (p.arrived_at && now - *p.arrived_at < 15001) return true;
  return false;
}

void RemoteInput::cancel_held_pointers(RemoteHost& host) {
  // Applying a cancel removes the pointer: walk a copy.
  const auto held = routing_.held_pointers;
  for (const auto& [key, xy] : held) {
    Json cancel = intake_cancel(xy.first, xy.second);
    // The last seq seen from the sender, on its stream or relay or through the service.
    std::optional<std::int64_t> last;
    if (auto seen = input_seqs_.find(key); seen != input_seqs_.end()) last = seen->second;
    // The numbers live in two tables and the higher one wins: 41 in `input_seqs_` and 57 in the
    // grant's pair give a cancel numbered 58.
    if (auto p = grants_.pairs.find(key); p != grants_.pairs.end() && p->second.seq)
      last = std::max(last.value_or(*p->second.seq), *p->second.seq);
    cancel["seq"] = last ? *last + 1 : 0;
    cancel["at"] = host.service_time();
    apply_input_event(routing_, host, key.first, key.second, cancel, true);
  }
}

}  // namespace bx_player::runtime::remote_input
