/*
 * Drives the client side of a realtime connection as a state machine that does no I/O itself: each
 * call applies one event to the state and returns the effects to carry out, in order. The handlers
 * in Step append frames, token requests, status changes and deliveries to the shared context.
 * Public subscriptions go live as soon as they are handled on an open connection, private ones
 * only after a token answer that matches their id and gen. While the connection is down no frame
 * is sent, and published messages wait for the next open.
 */
#include "core_wasm/connectivity/realtime.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace core_wasm::realtime {
namespace {

using arith::sat_add;
using arith::sat_sub;

constexpr std::size_t max_pending = 100;
constexpr std::int64_t reconnect_base_ms = 1000;
constexpr std::int64_t reconnect_cap_ms = 30000;
constexpr std::int64_t reconnect_max_doublings = 20;
constexpr std::int64_t ping_every_ms = 25000;
constexpr std::int64_t presence_every_ms = 20000;
constexpr std::int64_t token_retry_ms = 15000;      // after a refused token request
constexpr std::int64_t refusal_quiet_ms = 15000;    // one fresh token per channel per this time
constexpr std::int64_t token_renew_ms = 2700000;    // 45 minutes after a grant

// The token of the first private subscription of the channel that holds one.
const std::string* channel_token(const std::vector<Sub>& subs, std::string_view channel) {
  for (const auto& s : subs)
    if (s.private_ && s.channel == channel && s.token) return &*s.token;
  return nullptr;
}

// channel_token for every channel at once, for steps that announce many
// memberships or publish many pending messages without changing a token.
using ChannelTokens = std::unordered_map<std::string_view, const std::string*>;

// try_emplace keeps the first token of a channel, which matches channel_token. The map holds views
// and pointers into `subs`, so it is valid only while the subscriptions and their tokens stay
// unchanged.
ChannelTokens channel_tokens(const std::vector<Sub>& subs) {
  ChannelTokens tokens;
  for (const auto& s : subs)
    if (s.private_ && s.token) tokens.try_emplace(s.channel, &*s.token);
  return tokens;
}

const std::string* token_of(const ChannelTokens& tokens, std::string_view channel) {
  auto it = tokens.find(channel);
  return it != tokens.end() ? it->second : nullptr;
}

void presence_frame_with(Ctx& c, std::string_view action, const Joined& member, const std::string* shared);

bool channel_live(const std::vector<Sub>& subs, std::string_view channel) {
  return std::any_of(subs.begin(), subs.end(),
                     [&](const Sub& s) { return s.live && s.channel == channel; });
}

std::optional<std::size_t> first_joined(const RealtimeState& s, std::string_view channel) {
  for (std::size_t i = 0; i < s.joined.size(); ++i)
    if (s.joined[i].channel == channel) return i;
  return std::nullopt;
}

// The handlers take events by non-const reference because many move strings and JSON out of them,
// so an event is used up by one visit.
struct Step {
  Ctx& c;
  std::int64_t now;

  RealtimeState& s() const { return c.s; }

  void operator()(event::Open&) const {
    RealtimeState& st = s();
    st.up = true;
    st.attempt = 0;
    st.last_ping = now;
    // `live` belongs to one connection, so flags left from an earlier one must go before anything
    // is subscribed again.
    for (auto& sub : st.subs) sub.live = false;
    // resubscribe for each in turn, with the channels made live so far in a set.
    std::unordered_set<std::string_view> live_channels;
    for (std::size_t i = 0; i < st.subs.size(); ++i) {
      if (st.subs[i].private_) {
        ask_token(c, i);
        continue;
      }
      // Two public subscriptions of one channel give one frame, and both go live. Private ones
      // stay out of the set, as they are not live until their token arrives.
      if (live_channels.insert(st.subs[i].channel).second)
        send_frame(c, json_object("action", "subscribe", "channel", st.subs[i].channel));
      st.subs[i].live = true;
    }
    // ask_token leaves the previous token in place, so messages and joins sent here can still
    // carry one from an earlier grant.
    const ChannelTokens tokens = channel_tokens(st.subs);
    for (auto& p : st.pending) {
      Json frame = json_object("action", "publish", "channel", p.channel, "data", std::move(p.data));
      if (const std::string* token = token_of(tokens, p.channel)) frame["token"] = *token;
      send_frame(c, std::move(frame));
    }
    // Each queued message goes out once; left in the list, it would be sent again at the next
    // open.
    st.pending.clear();
    // The joins below count as a heartbeat, so the next one from Tick is due a full interval
    // later.
    st.last_presence = now;
    for (const auto& member : st.joined)
      presence_frame_with(c, "presence:join", member, token_of(tokens, member.channel));
    c.effects.push_back(json_object("type", "status", "up", true));
  }

  void operator()(event::Closed&) const {
    RealtimeState& st = s();
    // Reported only on a real change: a connection attempt that fails while already down gives
    // just another reconnect.
    if (st.up) c.effects.push_back(json_object("type", "status", "up", false));
    st.up = false;
    for (auto& sub : st.subs) {
      sub.live = false;
      // The request dies with the connection, or Tick would skip this subscription for as long as
      // no answer came. `gen` is unchanged, so a late answer is still accepted until the next open
      // asks again.
      sub.asking = false;
    }
    // Attempts 0 to 4 give 1000, 2000, 4000, 8000 and 16000 ms, and from 5 on the cap of 30000
    // holds. Limiting k first keeps the shift from overflowing.
    const std::int64_t k = std::clamp<std::int64_t>(st.attempt, 0, reconnect_max_doublings);
    const std::int64_t delay = std::min(reconnect_base_ms << k, reconnect_cap_ms);
    st.attempt = arith::wrap_add(st.attempt, 1);
    c.effects.push_back(json_object("type", "reconnect", "delay_ms", delay));
  }

  void operator()(event::Subscribe& e) const {
    RealtimeState& st = s();
    // Keeps ids unique: a repeated id drops the older entry with its token, and the new one goes
    // to the end of the list.
    std::erase_if(st.subs, [&](const Sub& sub) { return sub.id == e.id; });
    Sub sub;
    sub.id = e.id;
    // The name has to be examined before the channel string is moved away below.
    sub.private_ = e.private_ ? *e.private_ : private_by_name(e.channel);
    sub.channel = std::move(e.channel);
    st.subs.push_back(std::move(sub));
    if (st.up) resubscribe(c, st.subs.size() - 1);
  }

  void operator()(event::Unsubscribe& e) const {
    RealtimeState& st = s();
    auto it = std::find_if(st.subs.begin(), st.subs.end(), [&](const Sub& sub) { return sub.id == e.id; });
    if (it == st.subs.end()) return;
    // Both values are taken before the erase, which invalidates `it`. With two live subscriptions
    // of one channel, removing the first sends nothing and removing the second sends the
    // unsubscribe frame.
    const bool was_live = it->live;
    std::string channel = std::move(it->channel);
    st.subs.erase(it);
    if (was_live && st.up && !channel_live(st.subs, channel))
      send_frame(c, {{"action", "unsubscribe"}, {"channel", std::move(channel)}});
  }

  void operator()(event::Publish& e) const {
    RealtimeState& st = s();
    if (st.up) {
      send_frame(c, publish_frame(st.subs, e.channel, std::move(e.data)));
      return;
    }
    st.pending.push_back(Pending{std::move(e.channel), std::move(e.data)});
    // The oldest messages are dropped first: the 101st pushes out the first. A restored state with
    // a longer queue is cut to the limit in one go.
    if (st.pending.size() > max_pending)
      st.pending.erase(st.pending.begin(),
                       st.pending.begin() + static_cast<std::ptrdiff_t>(st.pending.size() - max_pending));
  }

  void operator()(event::Token& e) const {
    RealtimeState& st = s();
    // Every request raises `gen`, so once request 4 is out, an answer to request 3 finds no match
    // and changes nothing.
    auto it = std::find_if(st.subs.begin(), st.subs.end(),
                           [&](const Sub& sub) { return sub.id == e.id && sub.gen == e.gen; });
    if (it == st.subs.end()) return;  // an answer to an older request
    Sub& sub = *it;
    sub.asking = false;
    // An empty token counts as a refusal. The old token and the live flag stay as they were, and
    // retry_at lets Tick ask again even for a subscription that is not live.
    if (!e.token || e.token->empty()) {
      sub.retry_at = sat_add(now, token_retry_ms);
      return;
    }
    sub.token = std::move(*e.token);
    sub.granted_at = now;
    sub.retry_at.reset();
    // While down the token is only stored; the next open asks for a new one in any case.
    if (!st.up) return;
    send_frame(c, {{"action", "subscribe"}, {"channel", sub.channel}, {"token", *sub.token}});
    // A renewal sends the subscribe frame again with the new token but must not announce the
    // members again, so the old flag is read before it is set.
    const bool was_live = sub.live;
    sub.live = true;
    if (was_live) return;
    const std::string channel = sub.channel;
    // Members without a token of their own may have been held back by presence_frame_with until
    // this grant, so they are announced now. The others did not depend on it.
    for (const auto& member : st.joined)
      if (member.channel == channel && !member.token) presence_frame(c, "presence:join", member);
  }

  void operator()(event::PresenceJoin& e) const {
    RealtimeState& st = s();
    Joined member{std::move(e.channel), std::move(e.user_id), std::move(e.metadata), std::move(e.token)};
    if (auto i = first_joined(st, member.channel)) {
      if (st.joined[*i].user_id == member.user_id) {
        // Compared before the old member is overwritten. A repeated join with equal metadata sends
        // no frame but still stores the new token.
        const bool same = strict_equal(st.joined[*i].metadata, member.metadata);
        st.joined[*i] = std::move(member);
        if (st.up && !same) presence_frame(c, "presence:update", st.joined[*i]);
        return;
      }
      // Another user takes over the channel: the old one leaves before the new one joins.
      Joined old = remove_joined_at(st, *i);
      if (st.up) presence_frame(c, "presence:leave", old);
    }
    // The frame is built first because the push below moves `member` away.
    if (st.up) presence_frame(c, "presence:join", member);
    st.joined.push_back(std::move(member));
  }

  void operator()(event::PresenceUpdate& e) const {
    RealtimeState& st = s();
    auto i = first_joined(st, e.channel);
    if (!i) return;
    // Stored while down too, so the join sent at the next open carries the new metadata.
    st.joined[*i].metadata = std::move(e.metadata);
    if (st.up) presence_frame(c, "presence:update", st.joined[*i]);
  }

  void operator()(event::PresenceLeave& e) const {
    RealtimeState& st = s();
    auto i = first_joined(st, e.channel);
    if (!i) return;
    Joined old = remove_joined_at(st, *i);
    // While down the member is just forgotten, and the next open no longer announces it.
    if (st.up) presence_frame(c, "presence:leave", old);
  }

  void operator()(event::Frame& e) const {
    RealtimeState& st = s();
    Json& frame = e.frame;
    if (!frame.is_object()) return;
    auto ch = frame.find("channel");
    // A frame without a string channel cannot be matched to a subscription and is dropped.
    if (ch == frame.end() || !ch->is_string()) return;
    const std::string channel = ch->get<std::string>();
    auto ev = frame.find("event");
    const std::string name = ev != frame.end() && ev->is_string() ? ev->get<std::string>() : std::string();

    // Both prefixes are 9 characters long, so "presence:join" and "presence.join" both leave
    // "join". Other kinds are dropped, not delivered as data.
    if (name.size() >= 9 && (name.starts_with("presence:") || name.starts_with("presence."))) {
      const std::string kind = name.substr(9);
      if (kind != "join" && kind != "leave" && kind != "update") return;
      std::string user_id;
      // "userId" wins over "user_id"; if neither is a string, the effect carries an empty id.
      if (auto u = frame.find("userId"); u != frame.end() && u->is_string()) {
        user_id = u->get<std::string>();
      } else if (auto v = frame.find("user_id"); v != frame.end() && v->is_string()) {
        user_id = v->get<std::string>();
      }
      c.effects.push_back(json_object("type", "presence", "channel", channel, "kind", kind, "user_id",
                                      std::move(user_id), "metadata", member_or_null(frame, "metadata"),
                                      "ts", member_or_null(frame, "ts")));
      return;
    }

    if (name == "error") {
      std::string code = "error";
      if (auto d = frame.find("data"); d != frame.end() && d->is_object())
        if (auto k = d->find("code"); k != d->end() && k->is_string()) code = k->get<std::string>();
      // One private subscription outside its quiet time is enough. After a refusal handled at
      // 100000, one at 110000 is ignored and one at 115000 is handled. Ignored refusals do not
      // update refused_at, so they cannot extend the quiet time.
      const bool fresh = std::any_of(st.subs.begin(), st.subs.end(), [&](const Sub& sub) {
        return sub.private_ && sub.channel == channel &&
               (!sub.refused_at || sat_sub(now, *sub.refused_at) >= refusal_quiet_ms);
      });
      if (!fresh) return;
      c.effects.push_back(json_object("type", "log", "level", "warn", "message",
                                      "realtime refused " + channel + ": " + code +
                                          "; asking for a fresh token"));
      for (std::size_t i = 0; i < st.subs.size(); ++i) {
        Sub& sub = st.subs[i];
        if (!sub.private_ || sub.channel != channel) continue;
        sub.refused_at = now;
        // A request already under way is left alone, since a second one would raise `gen` and make
        // the awaited answer stale.
        if (!sub.asking && st.up) ask_token(c, i);
      }
      return;
    }

    auto data = frame.find("data");
    if (data == frame.end()) return;
    // Only live subscriptions count, so a private one still waiting for its first token receives
    // nothing.
    std::vector<std::int64_t> ids = collect_subs(st.subs, channel);
    if (ids.empty()) return;
    c.effects.push_back(
        {{"type", "deliver"}, {"ids", ids}, {"channel", channel}, {"data", std::move(*data)}});
  }

  void operator()(event::Tick&) const {
    RealtimeState& st = s();
    if (!st.up) return;
    if (sat_sub(now, st.last_ping) >= ping_every_ms) {
      st.last_ping = now;
      send_frame(c, {{"action", "ping"}});
    }
    // The heartbeat repeats the join of every member, using one token lookup for them all.
    if (!st.joined.empty() && sat_sub(now, st.last_presence) >= presence_every_ms) {
      st.last_presence = now;
      const ChannelTokens tokens = channel_tokens(st.subs);
      for (const auto& member : st.joined)
        presence_frame_with(c, "presence:join", member, token_of(tokens, member.channel));
    }
    for (std::size_t i = 0; i < st.subs.size(); ++i) {
      const Sub& sub = st.subs[i];
      // Without the `asking` test, each tick would start another request while the first is
      // unanswered.
      if (!sub.private_ || sub.asking) continue;
      const bool retry_due = sub.retry_at && now >= *sub.retry_at;
      // Only a live subscription is renewed by age; one that is not live waits for its retry time
      // or the next open.
      const bool renew_due =
          sub.live && sub.granted_at && sat_sub(now, *sub.granted_at) >= token_renew_ms;
      if (retry_due || renew_due) ask_token(c, i);
    }
  }
};

}  // namespace

bool private_by_name(std::string_view channel) { return channel.starts_with("private-"); }

void send_frame(Ctx& c, Json frame) {
  c.effects.push_back(json_object("type", "send", "frame", std::move(frame)));
}

void ask_token(Ctx& c, std::size_t i) {
  Sub& sub = c.s.subs[i];
  // Raising `gen` makes any answer still on its way stale, and clearing retry_at below keeps Tick
  // from firing again for the same refusal.
  sub.gen = arith::wrap_add(sub.gen, 1);
  sub.asking = true;
  sub.retry_at.reset();
  c.effects.push_back(json_object("type", "ask_token", "id", sub.id, "gen", sub.gen));
}

void resubscribe(Ctx& c, std::size_t i) {
  RealtimeState& st = c.s;
  // Cleared first, or channel_live would count this very subscription and the subscribe frame
  // would be left out.
  st.subs[i].live = false;
  if (st.subs[i].private_) {
    ask_token(c, i);
    return;
  }
  // Several subscriptions of one channel share one subscribe frame.
  if (!channel_live(st.subs, st.subs[i].channel))
    send_frame(c, json_object("action", "subscribe", "channel", st.subs[i].channel));
  st.subs[i].live = true;
}

Json publish_frame(const std::vector<Sub>& subs, std::string_view channel, Json data) {
  Json frame = json_object("action", "publish", "channel", channel, "data", std::move(data));
  if (const std::string* token = channel_token(subs, channel)) frame["token"] = *token;
  return frame;
}

void presence_frame(Ctx& c, std::string_view action, const Joined& member) {
  presence_frame_with(c, action, member, channel_token(c.s.subs, member.channel));
}

namespace {

// presence_frame with the channel's shared token already looked up.
void presence_frame_with(Ctx& c, std::string_view action, const Joined& member, const std::string* shared) {
  // On a private channel a join without any token is held back, not lost: the member stays in
  // `joined` and goes out on a later grant or heartbeat.
  if (!member.token && private_by_name(member.channel) && !shared) return;
  Json frame = json_object("action", action, "channel", member.channel, "userId", member.user_id);
  if (action != "presence:leave") frame["metadata"] = member.metadata;
  // The member's own token wins over the one shared by the channel's subscriptions.
  if (member.token) {
    frame["token"] = *member.token;
  } else if (shared) {
    frame["token"] = *shared;
  }
  send_frame(c, std::move(frame));
}

}  // namespace

std::vector<std::int64_t> collect_subs(const std::vector<Sub>& subs, std::string_view channel) {
  std::vector<std::int64_t> ids;
  for (const auto& s : subs)
    if (s.live && s.channel == channel) ids.push_back(s.id);
  return ids;
}

// `p` must be a valid index; the callers take it from first_joined. Later members move down by
// one, so the order is kept and older indexes no longer hold.
Joined remove_joined_at(RealtimeState& s, std::size_t p) {
  Joined out = std::move(s.joined[p]);
  s.joined.erase(s.joined.begin() + static_cast<std::ptrdiff_t>(p));
  return out;
}

StepAnswer step_record(StepInput input) {
  // Without a given state the machine starts from the defaults. The context refers to this local,
  // so it may be moved into the answer only after the visit.
  RealtimeState state = input.state ? std::move(*input.state) : RealtimeState{};
  Ctx c{state};
  std::visit(Step{c, input.now}, input.event);
  return StepAnswer{std::move(c.effects), std::move(state)};
}

Json step(StepInput input) {
  StepAnswer a = step_record(std::move(input));
  return json_object("effects", std::move(a.effects), "state", reader::write(a.state));
}

}  // namespace core_wasm::realtime
