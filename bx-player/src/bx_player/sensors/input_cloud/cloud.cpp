#include "bx_player/sensors/input_cloud/cloud.hpp"

#include <algorithm>
#include <cmath>

#include "bx_player/base/encoding.hpp"
#include "bx_player/sensors/input_stream/relay.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::input_cloud {

namespace {

using input_stream::member;
using input_stream::text_or_empty;


ChannelGrant grant_fields(const Json& g) {
  return ChannelGrant{text_or_empty(g, "sensor_id"), text_or_empty(g, "target"), text_or_empty(g, "channel"), text_or_empty(g, "token"),
                      text_or_empty(g, "kid"),       text_or_empty(g, "key"),    3600};
}

bool channel_ok(const ChannelGrant& g) {
  return g.channel.size() == channel_prefix.size() + g.target.size() && g.channel.starts_with(channel_prefix) &&
         g.channel.ends_with(g.target);
}

std::optional<std::int64_t> larger(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::int64_t frame_seq(const StreamFrame& f) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, input_stream::Ping>) return 0;
        else return x.seq;
      },
      f);
}

std::int64_t frame_at(const StreamFrame& f) {
  return std::visit([](const auto& x) { return x.at; }, f);
}

}  // namespace

std::optional<ChannelGrant> read_grant(const Json& grant) {
  ChannelGrant g = grant_fields(grant);
  if (g.sensor_id.empty() || g.target.empty() || g.token.empty() || g.kid.empty() || g.key.empty() || !channel_ok(g))
    return std::nullopt;
  return g;
}

std::optional<ChannelGrant> read_grant_with_expiry(const Json& grant) {
  ChannelGrant g = grant_fields(grant);
  const Json* key = member(grant, "key");
  if (g.sensor_id.empty() || g.target.empty() || g.token.empty() || g.kid.empty() || !key || !key->is_string() ||
      !channel_ok(g))
    return std::nullopt;
  auto bytes = bx_player::decode_key(g.key);
  if (!bytes || bytes->empty()) return std::nullopt;
  const Json* e = member(grant, "expires_in");
  // A JSON integer above 0; "0" reads as an unsigned number and gives the default too.
  if (e && e->is_number_unsigned()) {
    const auto u = e->get<std::uint64_t>();
    if (u > 0) g.expires_in_s = static_cast<std::int64_t>(std::min<std::uint64_t>(u, INT64_MAX));
  } else if (e && e->is_number_integer() && e->get<std::int64_t>() > 0) {
    g.expires_in_s = e->get<std::int64_t>();
  }
  return g;
}

CloudOutcome verify_frame(GrantTable& table, const Json& record, std::string_view channel_target,
                          const SensorTargets& sensors, const std::set<Pair>& input_streams,
                          const std::map<Pair, std::int64_t>& input_seqs, std::int64_t now_ms) {
  auto header = input_stream::read_frame_header(record);
  if (!header) return std::string("unreadable");
  if (header->target != channel_target) return std::string("wrong_channel");
  const Pair pair{header->sensor, header->target};
  auto grant = table.grants.find(pair);
  if (grant == table.grants.end()) return std::string("no_key");
  if (header->kid != grant->second.kid) return std::string("unknown_kid");
  auto mac = input_stream::relay_frame_mac(grant->second.key, header->sensor, header->target, header->frame);
  if (!mac || !local_sensors::same_secret_text(*mac, header->mac)) return std::string("bad_mac");
  auto sensor = sensors.find(header->sensor);
  if (sensor == sensors.end() ||
      std::find(sensor->second.begin(), sensor->second.end(), header->target) == sensor->second.end())
    return std::string("not_wanted");

  CloudPair& p = table.pairs[pair];
  std::optional<std::int64_t> lan_seq;
  if (auto it = input_seqs.find(pair); it != input_seqs.end()) lan_seq = it->second;
  const bool is_ping = std::holds_alternative<input_stream::Ping>(header->parsed);
  if (input_streams.contains(pair)) {
    const auto c = is_ping ? p.seq : larger(p.seq, frame_seq(header->parsed));
    p.seq = larger(c, lan_seq);
    return std::string("lan");
  }
  p.arrived_at = now_ms;
  const auto m = larger(p.seq, lan_seq);
  if (is_ping) {
    p.seq = m;
    return PingFrom{header->sensor, header->target};
  }
  const std::int64_t seq = frame_seq(header->parsed);
  if (m && seq <= *m) {
    p.seq = m;
    return std::string("drop_seq");
  }
  p.seq = seq;
  const std::int64_t late = core_wasm::arith::sat_sub(now_ms, frame_at(header->parsed));
  if (input_stream::is_droppable(header->parsed) && late > 1000) return std::string("drop_late");
  p.late_ms = std::max<std::int64_t>(late, 0);
  return Accepted{std::move(header->parsed), header->sensor, header->target};
}

CloudQueue::CloudQueue(std::int64_t now_ms) : bucket_(std::make_shared<Bucket>()) { bucket_->refilled_at = now_ms; }

void CloudQueue::drop_replaceable() {
  std::erase_if(items_, [](const Item& i) { return i.replaceable; });
}

void CloudQueue::push(std::string text, bool replaceable) {
  if (replaceable && !items_.empty() && items_.back().replaceable) {
    items_.back().text = std::move(text);
    return;
  }
  items_.push_back(Item{std::move(text), replaceable});
  while (items_.size() > 60) {
    auto it = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.replaceable; });
    items_.erase(it == items_.end() ? items_.begin() : it);
  }
}

std::vector<std::string> CloudQueue::take(std::int64_t now_ms) {
  std::lock_guard hold(bucket_->lock);
  Bucket& b = *bucket_;
  if (now_ms < b.hold_until) {
    drop_replaceable();
    return {};
  }
  if (now_ms > b.refilled_at) b.tokens = std::min(30.0, b.tokens + 0.02 * static_cast<double>(now_ms - b.refilled_at));
  b.refilled_at = now_ms;
  const auto n = std::min<std::size_t>({static_cast<std::size_t>(std::floor(b.tokens)), items_.size(), 30});
  b.tokens -= static_cast<double>(n);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(items_.front().text));
    items_.pop_front();
  }
  return out;
}

void CloudQueue::hold(std::int64_t now_ms, std::int64_t seconds) {
  std::lock_guard hold(bucket_->lock);
  seconds = std::clamp<std::int64_t>(seconds, 1, 60);
  bucket_->hold_until = std::max(bucket_->hold_until, core_wasm::arith::sat_add(now_ms, seconds * 1000));
  drop_replaceable();
}

void CloudQueue::requeue(const std::vector<std::string>& batch) {
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    auto parsed = input_stream::parse_frame(*it);
    auto* f = std::get_if<StreamFrame>(&parsed);
    if (!f || input_stream::is_droppable(*f) || std::holds_alternative<input_stream::Ping>(*f)) continue;
    items_.push_front(Item{*it, false});
  }
  while (items_.size() > 60) items_.pop_back();
}

void queue_push(CloudQueue& q, std::string text, bool replaceable) { q.push(std::move(text), replaceable); }
std::vector<std::string> queue_take(CloudQueue& q, std::int64_t now_ms) { return q.take(now_ms); }
void queue_hold(CloudQueue& q, std::int64_t now_ms, std::int64_t seconds) { q.hold(now_ms, seconds); }
void queue_requeue(CloudQueue& q, const std::vector<std::string>& batch) { q.requeue(batch); }

Json frames_body(std::string_view sensor_id, std::string_view target, const std::vector<std::string>& frames) {
  return Json{{"frames", frames}, {"sensor_id", sensor_id}, {"target", target}};
}

}  // namespace bx_player::input_cloud
