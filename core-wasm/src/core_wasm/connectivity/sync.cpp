/*
 * Keeps a group of screens on the same version and playback position by stepping a state with one
 * event at a time. step_record picks the handler for the event; it changes SyncState through Ctx
 * and queues sends, commits, seeks, role changes and log lines as effects for the caller. Time
 * comes from s.now, which Tick moves, so the other handlers work with the time of the last tick.
 * Handlers that change peers or versions run elect before commit, because commit acts on the role
 * that elect leaves in the state. estimate stands apart: it works out a clock offset from samples
 * and touches no state.
 */
#include "core_wasm/connectivity/sync.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace core_wasm::reader {

// An unset ceiling leaves no key at all in the written config.
Json Spec<sync::SyncConfig>::write(const sync::SyncConfig& config) {
  Json o = write_fields(config, fields);
  if (!config.swap_ceiling_s) o.erase("swap_ceiling_s");
  return o;
}

}  // namespace core_wasm::reader

namespace core_wasm::sync {
namespace {

using arith::i64_max;
using arith::i64_min;
using arith::sat_add;
using arith::sat_mul;
using arith::sat_sub;

constexpr std::size_t max_ready = 4;          // own ready versions kept
// Compared after a ready message has pushed its version: the fifth entry pushes out the oldest, so
// a list grown by such messages holds four.
constexpr std::size_t max_peer_ready = 5;     // a peer's ready list is trimmed at this size
constexpr std::size_t max_seqs = 64;          // sequence numbers remembered per peer
constexpr std::size_t max_offset_samples = 16;
constexpr std::size_t max_peers = 256;        // a spoofed crowd on the LAN cannot grow the table further
constexpr std::int64_t slow_period_ms = 5000;     // message period on transports other than lan/media
constexpr std::int64_t slow_timeout_ms = 15000;   // liveness window on those transports
constexpr std::int64_t commit_lead_ms = 2000;     // the wall switches at least this far ahead
// The comparison is strict, so a boundary exactly 15000 ms away is still waited for.
constexpr std::int64_t boundary_reach_ms = 15001; // a loop boundary further than this is not waited for
constexpr std::int64_t seek_tolerance_ms = 40;

bool is_fast(std::string_view transport) { return transport == "lan" || transport == "media"; }

// The step's working set: the state being changed and the effects so far.
struct Ctx {
  SyncState& s;
  Json effects = Json::array();
};

// A number of a received message: any JSON number, floored and held within
// the signed 64-bit range; anything else counts as absent.
// (Read through a double, as the peers write them, unlike whole_number.)
std::optional<std::int64_t> get_field(const Json& msg, std::string_view key) {
  // Flooring means 1.9 reads as 1, and very large integers lose their low digits in the double.
  const Json* v = member(msg, key);
  if (!v || !v->is_number()) return std::nullopt;
  return arith::saturate_floor(v->get<double>());
}

// Builds a message: the envelope, then the body's keys. Every message built
// takes the next sequence number, also one that is then not sent.
Json build(Ctx& c, std::string_view type, Json body) {
  SyncState& s = c.s;
  // The number goes up before it is used, and it wraps at the end of the range instead of sticking
  // there, since receivers tell copies apart by it.
  s.seq = arith::wrap_add(s.seq, 1);
  Json m = Json::object();
  m["t"] = type;
  m["v"] = 1;
  m["group"] = s.config ? Json(s.config->group) : Json(nullptr);
  m["device"] = s.device ? Json(*s.device) : Json(nullptr);
  m["seq"] = s.seq;
  m["sent_at"] = s.now;
  // Body keys are written last, so one with the name of an envelope key would replace it.
  for (auto it = body.begin(); it != body.end(); ++it) m[it.key()] = std::move(*it);
  return m;
}

// One effect names all the transports, so every copy carries the same sequence number and a
// receiver can drop the second one.
void send(Ctx& c, Json msg, const std::vector<std::string>& transports) {
  if (transports.empty()) return;
  c.effects.push_back({{"type", "send"}, {"msg", std::move(msg)}, {"transports", texts_value(transports)}});
}

Json announce(Ctx& c) {
  const SyncState& s = c.s;
  Json ready = Json::array();
  for (const auto& r : s.ready) ready.push_back(r.manifest_version);
  return build(c, "hello",
               {{"playing", s.playing ? Json(s.playing->manifest_version) : Json(nullptr)},
                {"ready", std::move(ready)},
                {"caps", texts_value(s.caps)}});
}

void send_hello(Ctx& c) {
  SyncState& s = c.s;
  std::vector<std::string> transports = s.config ? s.config->transports : std::vector<std::string>{};
  // Stamping the transports here restarts their period, so the next tick does not announce again
  // at once.
  for (const auto& t : transports) s.last_sent[t] = s.now;
  send(c, announce(c), transports);
}

// A rank never goes down: after 500, a later 300 for the same version leaves 500. Epochs and
// commit times feed the same rank.
void raise_rank(SyncState& s, const std::string& version, std::int64_t value) {
  auto [it, fresh] = s.rank.try_emplace(version, value);
  if (!fresh) it->second = std::max(it->second, value);
}

// Records the switch on this screen and hands it to the caller; it tells no peer. The switch time
// also becomes a rank, so a version committed later tends to win the next election.
void local_commit(Ctx& c, const std::string& version, std::int64_t at) {
  c.s.committed = Versioned{version, at};
  raise_rank(c.s, version, at);
  c.effects.push_back({{"type", "commit"}, {"manifest_version", version}, {"at", at}});
}

// Chooses the leader among this screen and its live peers, and queues a role effect when the role
// or the leader has changed. Without a device or a config the screen is solo and has no leader.
void elect(Ctx& c) {
  SyncState& s = c.s;
  std::string role;
  std::optional<std::string> leader;
  if (!s.device || !s.config) {
    role = "solo";
    s.peers_live = 0;
  } else {
    std::vector<Candidate> candidates;
    // Candidates hold views of version texts in the state, so the peers and the playing version
    // must stay unchanged until the winner has been copied into leader.
    candidates.reserve(s.peers.size() + 1);
    auto version_of = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
      if (!v) return std::nullopt;
      return std::string_view(*v);
    };
    candidates.push_back(
        {*s.device, s.playing ? std::optional<std::string_view>(s.playing->manifest_version)
                              : std::nullopt});
    std::uint64_t live = 0;
    for (const auto& [id, peer] : s.peers) {
      if (!peer_is_live(s, peer)) continue;
      ++live;
      candidates.push_back({id, version_of(peer.playing)});
    }
    s.peers_live = live;
    std::string_view winner = pick_leader(candidates, s.rank);
    role = winner == *s.device ? "leader" : "follower";
    leader = std::string(winner);
  }
  if (leader != s.leader) {
    // The offset describes the leader's clock only: a new leader starts afresh.
    s.offset_samples.clear();
    s.offset_ms = 0;
  }
  // Has to be worked out before the moves below overwrite the old role and leader.
  bool changed = role != s.role || leader != s.leader;
  s.role = std::move(role);
  s.leader = std::move(leader);
  if (changed)
    c.effects.push_back(
        {{"type", "role"}, {"role", s.role}, {"leader", s.leader ? Json(*s.leader) : Json(nullptr)}});
}

// The pointer goes into s.ready and is null for an unknown version; adding or erasing an entry
// makes it invalid.
const Versioned* ready_entry(const SyncState& s, std::string_view version) {
  for (const auto& r : s.ready)
    if (r.manifest_version == version) return &r;
  return nullptr;
}

bool lists(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The leader commits its staged version once the live peers have it, or the
// policy's deadline or the ceiling has passed.
void commit(Ctx& c) {
  SyncState& s = c.s;
  if (!s.config || s.role != "leader" || s.config->swap == "solo" || !s.staged) return;
  const std::string version = s.staged->manifest_version;
  // A version already playing or committed ends the call, so handlers can run this check after any
  // event without committing twice.
  if (s.playing && s.playing->manifest_version == version) return;
  if (s.committed && s.committed->manifest_version == version) return;
  const std::int64_t age = sat_sub(s.now, s.staged->at);
  const std::int64_t ceiling = ceiling_ms(*s.config);
  const Versioned* own = ready_entry(s, version);
  // Before the ceiling the leader needs its own ready copy. After it, the commit goes ahead with
  // or without that copy, and no peer is waited for.
  if (!own && age < ceiling) return;
  if (age < ceiling) {
    bool waiting = false;
    for (const auto& [id, peer] : s.peers) {
      if (!peer_is_live(s, peer)) continue;
      // A peer that already plays the version counts as having it, even if its ready list does not
      // say so.
      if (peer.playing == version || lists(peer.ready, version)) continue;
      waiting = true;
      break;
    }
    if (waiting) {
      // Under any other policy one live peer without the version holds the commit back until the
      // ceiling.
      if (s.config->swap != "deadline") return;
      // own cannot be null here, since a missing copy returned above while the ceiling had not
      // passed. The copy may be ready before the version is staged, hence the earlier time. Ready
      // at 12000, staged at 10000 and a deadline of 60 s give 70000.
      std::int64_t base = std::min(own->at, s.staged->at);
      std::int64_t deadline = sat_add(base, sat_mul(std::max<std::int64_t>(s.config->swap_deadline_s, 0), 1000));
      if (s.now < deadline) return;
    }
  }
  const std::int64_t at = next_loop_boundary(s, sat_add(s.now, commit_lead_ms));
  local_commit(c, version, at);
  // Peers get the same switch time as this screen. A tick repeats the message until that time, for
  // peers that missed it.
  Json msg = build(c, "commit", {{"manifest_version", version}, {"at", at}});
  send(c, std::move(msg), s.config->transports);
}

// A follower takes a clock sample from its leader's beat, then seeks when it
// drifted, or catches up with the leader's version when it can play it.
void follow_beat(Ctx& c, const std::string& version, std::int64_t position, std::int64_t sent_at,
                 std::int64_t received_at) {
  SyncState& s = c.s;
  if (s.offset_samples.size() >= max_offset_samples) s.offset_samples.erase(s.offset_samples.begin());
  // Each sample is the clock difference minus the travel time, so the greatest one travelled
  // fastest and comes closest to the true difference: of -120, -80 and -95, -80 is kept.
  s.offset_samples.push_back(sat_sub(sent_at, received_at));
  s.offset_ms = *std::max_element(s.offset_samples.begin(), s.offset_samples.end());

  if (s.playing && s.playing->manifest_version == version) {
    Playing& p = *s.playing;
    std::int64_t delay = sat_sub(received_at, sent_at);
    // Adding the offset takes the clock difference out again. Sent at 1000, received at 1100 with
    // offset -80 gives a delay of 20. Otherwise the two clocks are compared as they stand.
    if (s.lan_only) delay = sat_add(delay, s.offset_ms);
    delay = std::max<std::int64_t>(delay, 0);
    std::int64_t expected = sat_add(position, delay);
    // Both positions are taken at received_at. A beat at 5000 with delay 20 expects 5020; a screen
    // that was at 4000 some 900 ms earlier is at 4900, so it is 120 behind.
    std::int64_t drift = sat_sub(expected, sat_add(p.position_ms, sat_sub(received_at, p.at)));
    if (p.loop_ms && *p.loop_ms > 0) {
      const std::int64_t loop = *p.loop_ms;
      // Takes the shorter way round the loop. With a loop of 10000, expected 100 against own 9900
      // gives -9800, which becomes 200; the reverse gives 9800, which becomes -200.
      drift = arith::floor_mod(drift, loop);
      if (drift > loop / 2) drift -= loop;
      expected = arith::floor_mod(expected, loop);
    }
    if (drift > seek_tolerance_ms || drift < -seek_tolerance_ms) {
      // The new position is stored with its time, so the next beat measures from the seek and does
      // not ask for it again.
      p.position_ms = expected;
      p.at = received_at;
      c.effects.push_back({{"type", "seek"}, {"position_ms", expected}});
    }
    return;
  }

  bool ok = ready_entry(s, version) != nullptr;
  if (s.staged && s.staged->manifest_version == version) {
    // The config is set here, because elect gives the follower role only when there is one. A
    // staged version that is not ready yet is accepted under the deadline policy, or once the
    // ceiling has passed.
    if (s.config->swap == "deadline" || sat_sub(s.now, s.staged->at) >= ceiling_ms(*s.config)) ok = true;
  }
  // A commit already made keeps its switch time, even when that is still ahead.
  if (s.committed && s.committed->manifest_version == version) return;
  // No lead time and no loop boundary: the leader is already playing this version, so the follower
  // switches at once.
  if (ok) local_commit(c, version, std::max(received_at, s.now));
}

// A clock jump of d ms: every time on this screen's clock moves with it.
void shift_peer_times(SyncState& s, std::int64_t d) {
  for (auto& [id, peer] : s.peers) {
    for (auto& [t, at] : peer.heard) at = sat_add(at, d);
    // The fourth entry is the arrival time on this screen's clock. The first three came from the
    // sender and must not move.
    if (peer.beat) (*peer.beat)[3] = sat_add((*peer.beat)[3], d);
  }
  for (auto& [t, at] : s.last_sent) at = sat_add(at, d);
  if (s.playing) s.playing->at = sat_add(s.playing->at, d);
  if (s.staged) s.staged->at = sat_add(s.staged->at, d);
  for (auto& r : s.ready) r.at = sat_add(r.at, d);
  // Samples mix both clocks, so those taken before the jump no longer fit. offset_ms keeps its
  // value until the next beat from the leader.
  s.offset_samples.clear();
}

// Keeps the ranks of the versions still in use: played here or by a peer,
// committed, or ready here. A version a peer plays keeps its rank so that the
// election does not swing away from a leader between two of its beats.
void prune_rank(SyncState& s) {
  if (s.rank.empty()) return;
  // The set holds views of the peers' texts, so no peer may change while it is in use.
  std::unordered_set<std::string_view> played;
  for (const auto& [id, peer] : s.peers)
    if (peer.playing) played.insert(*peer.playing);
  auto in_use = [&](const std::string& v) {
    if (s.playing && s.playing->manifest_version == v) return true;
    if (s.committed && s.committed->manifest_version == v) return true;
    if (ready_entry(s, v)) return true;
    return played.contains(v);
  };
  std::erase_if(s.rank, [&](const auto& entry) { return !in_use(entry.first); });
}

void on(Ctx& c, event::Tick& e) {
  SyncState& s = c.s;
  const std::int64_t d = sat_sub(e.now, s.now);
  // A clock set back moves the stored times by the whole difference. A reported jump forward moves
  // them by at most the time that passed: from 100000 to 160000 with a jump of 59000, a peer heard
  // at 99000 moves to 158000 and is 2000 old, not 61000.
  if (d < 0) {
    shift_peer_times(s, d);
  } else if (e.jump_ms > 0) {
    shift_peer_times(s, std::min(e.jump_ms, d));
  }
  s.now = e.now;
  s.lan_only = e.lan_only;
  // The order matters: liveness needs the new s.now, prune_rank should no longer see versions
  // played by dead peers alone, and commit needs the fresh role.
  std::erase_if(s.peers, [&](const auto& entry) { return !peer_is_live(s, entry.second); });
  prune_rank(s);
  elect(c);
  commit(c);
  if (!s.config) return;

  std::vector<std::string> due;
  for (const auto& t : s.config->transports)
    if (transport_stale(s.last_sent, s.now, s.config->beat_ms, t)) due.push_back(t);
  if (due.empty()) return;
  for (const auto& t : due) s.last_sent[t] = s.now;

  const bool leads = s.role == "leader";
  if (leads && s.playing) {
    const Playing& p = *s.playing;
    // The position is carried forward to s.now, the same moment build writes as sent_at;
    // follow_beat relies on the two belonging together.
    Json beat = build(c, "beat",
                      {{"playing", p.manifest_version},
                       {"epoch", p.epoch},
                       {"position_ms", sat_add(p.position_ms, sat_sub(s.now, p.at))}});
    send(c, std::move(beat), due);
  } else {
    send(c, announce(c), due);
  }
  // Repeats a commit that is still ahead. Receivers that already hold it ignore the copy, since
  // the version is the one they committed.
  if (leads && s.committed && s.now < s.committed->at) {
    Json msg = build(c, "commit",
                     {{"manifest_version", s.committed->manifest_version}, {"at", s.committed->at}});
    send(c, std::move(msg), due);
  }
}

void on(Ctx& c, event::Staged& e) {
  SyncState& s = c.s;
  // Staging the same version again keeps the first time, so the deadline and the ceiling are not
  // pushed back.
  if (s.staged && s.staged->manifest_version == e.manifest_version) return;
  s.staged = Versioned{std::move(e.manifest_version), s.now};
}

void on(Ctx& c, event::LocalReady& e) {
  SyncState& s = c.s;
  const std::string& v = e.manifest_version;
  if (!ready_entry(s, v)) {
    // The oldest entry makes room. A version reported again keeps its place and its first ready
    // time.
    if (s.ready.size() >= max_ready) s.ready.erase(s.ready.begin());
    s.ready.push_back(Versioned{v, s.now});
  }
  const bool local = !s.config || s.config->swap == "solo";
  // With no group to wait for, the switch is due at once, and no message goes out.
  if (local) {
    if (s.playing && s.playing->manifest_version == v) return;
    if (s.committed && s.committed->manifest_version == v) return;
    local_commit(c, v, s.now);
    return;
  }
  send(c, build(c, "ready", {{"manifest_version", v}}), s.config->transports);
  // The leader may have been waiting for just this copy.
  commit(c);
}

void on(Ctx& c, event::Playing& e) {
  SyncState& s = c.s;
  // Compared before s.playing is replaced. The rank and staged checks also come first, because the
  // version text is moved out of the event below.
  const bool changed = !(s.playing && s.playing->manifest_version == e.manifest_version);
  raise_rank(s, e.manifest_version, e.epoch);
  if (s.staged && s.staged->manifest_version == e.manifest_version) s.staged.reset();
  s.playing = Playing{std::move(e.manifest_version), e.epoch, e.position_ms, s.now, e.loop_ms};
  // A repeated report of the same version refreshes the position and epoch, without an election or
  // a hello.
  if (changed) {
    elect(c);
    if (s.config) send_hello(c);
  }
}

void on(Ctx& c, event::Config& e) {
  SyncState& s = c.s;
  // The goodbye must be built while the old config is still in place, as it supplies the group and
  // the transports.
  if (s.config && !e.config) send(c, build(c, "bye", Json::object()), s.config->transports);
  const bool comes_or_goes = s.config.has_value() != e.config.has_value();
  const bool regroup = s.config && e.config && s.config->group != e.config->group;
  // Peers and a commit belong to one group. A change of other settings within the same group keeps
  // both.
  if (comes_or_goes || regroup) {
    s.peers.clear();
    s.committed.reset();
  }
  s.device = std::move(e.device);
  s.caps = std::move(e.caps);
  s.config = std::move(e.config);
  s.last_sent.clear();
  elect(c);
  if (s.config) send_hello(c);
}

void on(Ctx& c, event::PeerLeft& e) {
  SyncState& s = c.s;
  if (s.device && *s.device == e.device) return;
  // Only this transport is forgotten. The peer still counts as live if another one heard it
  // recently; otherwise a later tick removes it.
  if (auto it = s.peers.find(e.device); it != s.peers.end()) {
    auto& heard = it->second.heard;
    if (auto h = heard.find(e.transport); h != heard.end()) heard.erase(h);
  }
  elect(c);
  commit(c);
}

// The latest time a peer was heard over any transport.
std::optional<std::int64_t> last_heard(const Peer& peer) {
  std::optional<std::int64_t> latest;
  for (const auto& [transport, at] : peer.heard)
    if (!latest || at > *latest) latest = at;
  return latest;
}

// Makes room in a full peer table: the peer heard least recently goes (one
// never heard first, then the first by device id on a tie), with a warning.
void drop_oldest_peer(Ctx& c) {
  SyncState& s = c.s;
  auto oldest = s.peers.end();
  std::optional<std::int64_t> oldest_at;
  for (auto it = s.peers.begin(); it != s.peers.end(); ++it) {
    const auto at = last_heard(it->second);
    // The strict comparison keeps the first of two equal times, and once a peer never heard is
    // found nothing replaces it.
    if (oldest == s.peers.end() || (at && oldest_at && *at < *oldest_at) || (!at && oldest_at)) {
      oldest = it;
      oldest_at = at;
    }
  }
  if (oldest == s.peers.end()) return;
  c.effects.push_back({{"type", "log"},
                       {"level", "warn"},
                       {"message", "wall sync: more than " + std::to_string(max_peers) +
                                       " peers; forgetting the one heard least recently, " + oldest->first}});
  s.peers.erase(oldest);
}

void on(Ctx& c, event::Recv& e) {
  SyncState& s = c.s;
  const Json& m = e.msg;
  // A message that fails a check is dropped; only the commit check follows.
  auto drop = [&] { commit(c); };
  if (!s.config) return drop();
  if (!m.is_object() || m.empty()) return drop();
  // An absent or non-numeric version gives an empty optional, which differs from 1 and is dropped
  // too.
  if (get_field(m, "v") != 1) return drop();
  const std::string* group = text_member(m, "group");
  if (!group || *group != s.config->group) return drop();
  const std::string* type = text_member(m, "t");
  const std::string* device = text_member(m, "device");
  const auto seq = get_field(m, "seq");
  if (!type || !device || !seq) return drop();
  if (s.device && *device == *s.device) return drop();
  auto pit = s.peers.find(*device);
  // A goodbye from an unknown device must not add a peer, which could push out another from a full
  // table.
  if (*type == "bye" && pit == s.peers.end()) return drop();
  if (pit == s.peers.end()) {
    if (s.peers.size() >= max_peers) drop_oldest_peer(c);
    pit = s.peers.emplace(*device, Peer{}).first;
  }
  Peer& peer = pit->second;
  // The same message over a second transport.
  if (std::find(peer.seqs.begin(), peer.seqs.end(), *seq) != peer.seqs.end()) return drop();
  if (peer.seqs.size() >= max_seqs) peer.seqs.erase(peer.seqs.begin());
  peer.seqs.push_back(*seq);
  auto [heard, fresh] = peer.heard.try_emplace(e.transport, e.received_at);
  // Messages can arrive out of order, so an older arrival time never moves the peer back.
  if (!fresh) heard->second = std::max(heard->second, e.received_at);

  if (*type == "bye") {
    // The peer reference is dead after this; the election and commit check below no longer use it.
    s.peers.erase(pit);
  } else if (*type == "hello") {
    const std::string* playing = text_member(m, "playing");
    peer.playing = playing ? std::optional<std::string>(*playing) : std::nullopt;
    peer.ready.clear();
    if (auto r = m.find("ready"); r != m.end() && r->is_array())
      for (const auto& v : *r)
        if (v.is_string()) peer.ready.push_back(v.get<std::string>());
  } else if (*type == "ready") {
    if (const std::string* v = text_member(m, "manifest_version")) {
      if (!lists(peer.ready, *v)) peer.ready.push_back(*v);
      if (peer.ready.size() >= max_peer_ready) peer.ready.erase(peer.ready.begin());
    }
  } else if (*type == "commit") {
    const std::string* v = text_member(m, "manifest_version");
    const auto at = get_field(m, "at");
    if (!v || !at) return drop();
    // A different version wins if its time is not earlier. With A committed at 5000, B at 4000 is
    // refused and B at 5000 accepted, while A again is ignored whatever its time.
    const bool accepted =
        !s.committed || (s.committed->manifest_version != *v && s.committed->at <= *at);
    if (accepted && !(s.playing && s.playing->manifest_version == *v)) local_commit(c, *v, *at);
  } else if (*type == "beat") {
    const std::string* v = text_member(m, "playing");
    const auto epoch = get_field(m, "epoch");
    const auto position = get_field(m, "position_ms");
    const auto sent_at = get_field(m, "sent_at");
    if (!v || !epoch || !position || !sent_at) return drop();
    const std::string version = *v;
    peer.playing = version;
    peer.beat = std::array<std::int64_t, 4>{*epoch, *position, *sent_at, e.received_at};
    // The rank must rise before the election, so that this beat already counts. The election in
    // turn comes before follow_beat, as a new leader clears the old clock samples.
    raise_rank(s, version, *epoch);
    elect(c);
    if (s.leader == *device && s.role == "follower")
      follow_beat(c, version, *position, *sent_at, e.received_at);
    commit(c);
    return;
  }
  elect(c);
  commit(c);
}

}  // namespace

SyncState new_state_parts() { return SyncState{}; }

// One transport heard within its window is enough; a peer never heard is not live. With a beat of
// 1000 ms the fast window is 3000 ms, and an age of exactly 3000 still counts.
bool peer_is_live(const SyncState& s, const Peer& peer) {
  const std::int64_t fast =
      s.config ? sat_mul(3, std::max<std::int64_t>(s.config->beat_ms, 1)) : 3000;
  for (const auto& [transport, at] : peer.heard) {
    const std::int64_t window = is_fast(transport) ? fast : slow_timeout_ms;
    if (sat_sub(s.now, at) <= window) return true;
  }
  return false;
}

// First finds the best version played, then the smallest device id among those playing it. With v1
// ranked 100 and v2 ranked 200, a on v1, b and c on v2, the winner is b. If nobody plays anything,
// the smallest id of all wins.
std::string_view pick_leader(const std::vector<Candidate>& candidates,
                             const TextMap<std::int64_t>& rank) {
  // The best key: the greatest (rank, version); an unranked version ranks lowest.
  std::optional<std::pair<std::int64_t, std::string_view>> best;
  for (const auto& c : candidates) {
    if (!c.version) continue;
    auto r = rank.find(*c.version);
    std::pair<std::int64_t, std::string_view> key{r == rank.end() ? i64_min : r->second, *c.version};
    if (!best || key > *best) best = key;
  }
  std::optional<std::string_view> winner;
  for (const auto& c : candidates) {
    if (best && c.version != best->second) continue;
    if (!winner || c.device < *winner) winner = c.device;
  }
  return winner.value_or(std::string_view{});
}

bool transport_stale(const TextMap<std::int64_t>& last_sent, std::int64_t now, std::int64_t beat_ms,
                     std::string_view transport) {
  auto it = last_sent.find(transport);
  // A transport never used is due at once, as are all of them after last_sent is cleared.
  if (it == last_sent.end()) return true;
  const std::int64_t period = is_fast(transport) ? std::max<std::int64_t>(beat_ms, 1) : slow_period_ms;
  return sat_sub(now, it->second) >= period;
}

std::int64_t ceiling_ms(const SyncConfig& config) {
  // A positive setting is used as it is. Otherwise the ceiling is four times the deadline but at
  // least 1800 s: a deadline of 600 s gives 2400 s, one of 60 s gives 1800 s.
  if (config.swap_ceiling_s && *config.swap_ceiling_s > 0) return sat_mul(*config.swap_ceiling_s, 1000);
  const std::int64_t s =
      std::max<std::int64_t>(sat_mul(4, std::max<std::int64_t>(config.swap_deadline_s, 0)), 1800);
  return sat_mul(s, 1000);
}

std::int64_t next_loop_boundary(const SyncState& state, std::int64_t t) {
  if (!state.playing || !state.playing->loop_ms || *state.playing->loop_ms <= 0) return t;
  const Playing& p = *state.playing;
  const std::int64_t loop = *p.loop_ms;
  const std::int64_t start = sat_sub(p.at, arith::floor_mod(p.position_ms, loop));
  // Taking 1 off before the division lets a t exactly on a boundary give itself. Position 2500 at
  // time 10000 with a loop of 10000 puts the start at 7500: t = 17500 stays 17500, and t = 20000
  // gives 27500.
  std::int64_t k = sat_add(arith::floor_div(sat_sub(sat_sub(t, start), 1), loop), 1);
  if (k < 0) k = 0;
  const std::int64_t b = sat_add(start, sat_mul(k, loop));
  return sat_sub(b, t) < boundary_reach_ms ? b : t;
}

// No state means a fresh one. Ctx refers to the local state, so the state is moved out only after
// the handler has finished.
StepAnswer step_record(StepInput input) {
  SyncState state = input.state ? std::move(*input.state) : new_state_parts();
  Ctx c{state};
  std::visit([&](auto& e) { on(c, e); }, input.event);
  return StepAnswer{std::move(c.effects), std::move(state)};
}

Json step(StepInput input) {
  StepAnswer a = step_record(std::move(input));
  return Json{{"effects", std::move(a.effects)}, {"state", reader::write(a.state)}};
}

Result<Json> estimate(const EstimateInput& input) {
  std::uint64_t used = 0;
  const Sample* chosen = nullptr;
  std::uint64_t chosen_rtt = 0;
  for (const auto& s : input.samples) {
    // A sample that ends before it starts is left out, which also keeps the unsigned subtraction
    // from wrapping.
    if (s.t1 < s.t0) continue;
    ++used;
    // Exact, since t1 is not below t0.
    const std::uint64_t rtt = static_cast<std::uint64_t>(s.t1) - static_cast<std::uint64_t>(s.t0);
    // The shortest round trip leaves the least doubt about the offset; on a tie the later sample
    // wins.
    if (!chosen || rtt <= chosen_rtt) {
      chosen = &s;
      chosen_rtt = rtt;
    }
  }
  if (!chosen) return Error{"clock.estimate: no usable samples"};
  const auto half = static_cast<std::int64_t>(chosen_rtt / 2);
  // Takes the server to have answered halfway through the trip. Start 1000, end 1101 and server
  // time 5000 give a round trip of 101, half 50, offset 3950 and, rounded up, an error of 51.
  const std::int64_t offset =
      arith::wrap_sub(arith::wrap_sub(chosen->server_now, chosen->t0), half);
  const auto error = static_cast<std::int64_t>(chosen_rtt / 2 + (chosen_rtt & 1));
  return Json{{"drift", offset > 30000 || offset < -30000},
              {"drift_ms", offset},
              {"error_ms", error},
              {"offset_ms", offset},
              {"rtt_ms", static_cast<std::int64_t>(chosen_rtt)},
              {"samples_used", used}};
}

}  // namespace core_wasm::sync
