#pragma once
// The runtime's wall part: the wall-sync record and its transports, the
// quarter-second LAN tick, the sync actions carried out on the runtime, the
// sync configuration turned into transports, and the follower's read of the
// leader's manifest while the service is out of reach.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bx_player/api/http.hpp"
#include "bx_player/api/session.hpp"
#include "bx_player/wall/lan.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/loop/parts.hpp"
#include "bx_player/wall/sync.hpp"

namespace bx_player::runtime {

// A follower reads the leader's manifest at most this often.
inline constexpr std::int64_t leader_fetch_every_ms = 15000;
// A change of this screen's role is logged at most this often per leader it
// names: a peer whose hellos and beats disagree flips it several times a second.
inline constexpr std::int64_t role_log_every_ms = 60000;
// On a wall without keys (where anyone on the venue network may hold the
// leader's place and never commit) a screen switches by itself to the newest
// version the service sent it, once a healthy leader would have committed it
// by the wall's own rule: the ceiling after it was staged here (under
// "deadline" the deadline, once the leader has said it has the version ready),
// and then these beats and this margin for the leader's commit to arrive.
inline constexpr std::int64_t commit_grace_beats = 3;
inline constexpr std::int64_t commit_grace_ms = 1000;
// A leader commits at most this far ahead of its commit check (2 s, and the
// loop boundary within 15 s after that): a commit further ahead than that, and
// the grace, is not one a healthy leader makes, and holds no switch back.
inline constexpr std::int64_t commit_lead_max_ms = 17000;
// The work of a change of role (the manifest served to the wall, written to
// disk on the main loop; the presence on the stage channel; sensor input
// routed again) is done at once for this many changes in a row; past them, at
// most once a second, for the role the wall holds then: a peer's messages can
// flip the role as often as it sends them.
inline constexpr int role_work_burst = 4;
inline constexpr std::int64_t role_work_every_ms = 1000;
// How many of the manifests the service sent are remembered (their versions,
// in the order it sent them, and their asset and extension records).
inline constexpr std::size_t named_versions_kept = 8;
// The largest manifest taken from a leader.
inline constexpr std::uint64_t lan_manifest_cap = 16u * 1024 * 1024;

class WallSync : public WallPart {
 public:
  // Makes the "realtime" transport when the configuration names it; none
  // (the default): the stage channel link over the stage's realtime channel.
  using RealtimeTransportMaker = std::function<std::unique_ptr<sync::Transport>(Runtime&)>;
  explicit WallSync(RealtimeTransportMaker realtime = {});

  void start_sync(Runtime&, std::int64_t now, const std::vector<std::string>& caps) override;
  void received(Runtime&, Json& message, const std::string& transport, std::int64_t at) override;
  void peer_left(Runtime&, const std::string& device, const std::string& transport) override;
  void leader_position(Runtime&) override;
  void lan_tick(Runtime&) override;
  void send_lan(Runtime&, Json& message) override;
  std::optional<std::string> sensor_group(Runtime&) override;
  std::optional<std::uint64_t> relay_on_lan(Runtime&, const Json& message) override;
  void shut_down(Runtime&) override;
  void apply_transports(Runtime&, const std::optional<Json>& config) override;
  void leave_realtime(Runtime&) override;
  std::shared_ptr<realtime::Handle> realtime_handle(Runtime&) override { return stage_realtime_; }
  void link_revoked(Runtime&) override;
  void staged(Runtime&, const std::string& version) override;
  void local_ready(Runtime&, const std::string& version) override;
  void playing(Runtime&, const std::string& version, std::int64_t epoch, std::int64_t position_ms,
               std::optional<std::int64_t> loop_ms) override;
  // Content from a LAN peer: a leader whose hellos verified with the wall's
  // keys is trusted as the wall's own (a version the wall ranks above the one
  // in force); from any other only a manifest of a version the service named
  // after the one in force here and after the one staged (in the order the
  // service named them, whatever the wall's rank), whose asset and extension
  // records are each one of a manifest the service sent.
  bool accept_lan_manifest(Runtime&, const Json& manifest, bool verified) override;
  void named_by_service(Runtime&, const Json& manifest) override;
  std::optional<Json> status(Runtime&) override;
  // The once-a-second LAN hello outside a wall group is remote input's; inside one the "lan" transport carries it.
  void supervise(Runtime&) override {}
  // The wall's commit that has not played yet: its server time.
  std::optional<std::int64_t> staged_switch_at(Runtime&) override;
  // This panel's place in the wall's canvas (the strict reading of the wall record).
  std::optional<std::array<double, 6>> panel_placement(const Json& wall,
                                                       const std::optional<std::string>& panel) override;
  // Only the wall's audio panel plays sound; a screen outside a wall always does.
  bool wall_panel_audio(const Json& wall, const std::optional<std::string>& panel) override;

  // A stage starts with a realtime address: opens the stage's realtime
  // channel (once), reports its changes to the main loop as RealtimeState,
  // and installs the "realtime" transport when the configuration names it.
  void start_realtime(Runtime&, const std::string& rt_ws_url, realtime::Options options = {});
  const std::shared_ptr<realtime::Handle>& stage_realtime() const { return stage_realtime_; }

  // The wall's hello keys (sensor mode's): its hellos are signed with them, and
  // while there are any its LAN carrier takes only peers whose hello verified.
  void set_hello_keys(std::vector<input_stream::InputKey> keys);
  // The screen's capabilities changed (sensor mode adds its "input:<port>").
  void set_caps(Runtime&, std::vector<std::string> caps);
  void input_admission(Runtime&, const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::vector<std::string> caps) override;
  std::pair<std::string, std::optional<std::string>> wall_role(Runtime&) override;
  std::optional<std::string> lan_peer_address(Runtime&, const std::string& device) override;

  // Carries out the actions of a step on the runtime, in order.
  void apply_sync_actions(Runtime&, sync::Actions actions);
  // The wall leader's local HTTP server when a follower may take content
  // (its manifest, assets this screen has not cached) from it: on a wall with
  // keys a leader whose hellos verified; on a wall without keys a leader that
  // plays a manifest version the service itself gave this screen. The pages
  // load a verified leader's assets from it; any other leader's copies reach
  // them only through the cache, as bytes of the manifest's size and digest.
  struct LeaderSource {
    std::string base;
    bool verified = false;
  };
  std::optional<LeaderSource> content_leader(Runtime&) const;
  std::optional<std::string> content_leader_base(Runtime& rt) override;
  // Whether the service gave this screen that manifest version (a versions
  // text "m2" or "m2+d7" names the manifest "m2"): one of the last it sent,
  // or the one this screen holds in force or staged.
  bool named_to_this_screen(Runtime&, std::string_view versions) const;
  // Whether the service sent this screen the manifest that versions text
  // names: one of the last it sent, or the one in force (whose new data
  // documents come from the service alone).
  bool sent_by_service(Runtime&, std::string_view versions) const;
  // Whether that versions text names the newest manifest the service sent
  // (the one in force when it has sent none since the start).
  bool newest_named(Runtime&, std::string_view versions) const;
  // Carries out the work of the last change of role when its turn has come
  // (role_work_burst, then one each role_work_every_ms); else the tick comes back for it.
  void role_work(Runtime&);
  // The wall's quarter-second tick on a wall whose venue network carries no
  // keys: the version staged here, ready, and the newest the service sent,
  // switches without its commit from uncommitted_switch_at on (once per
  // version), on the road a commit takes, unless a commit of it within a
  // healthy leader's lead is on its way.
  void switch_uncommitted(Runtime&);
  // Whether the wall's LAN carrier checks hellos with keys.
  bool holds_keys() const;

  sync::Sync* sync() const { return sync_.get(); }
  // The last effective configuration and its text.
  const std::optional<Json>& sync_config() const { return sync_config_; }
  const std::string& sync_config_text() const { return sync_config_text_; }
  const std::shared_ptr<lan::PeerTable>& lan_peer_http() const { return lan_peer_http_; }
  const std::shared_ptr<lan::PeerTable>& lan_claimed_http() const { return lan_claimed_http_; }
  const std::shared_ptr<lan::KeyList>& lan_hello_keys() const { return lan_hello_keys_; }
  std::int64_t leader_fetch_at() const { return leader_fetch_at_; }

  // ---- the stage channel (wall_stage.cpp)
  // A new session: the stage's realtime channel (opened once, at the session's
  // realtime address), its stage channel subscribed again, the engagement
  // thread and the held sync configuration again.
  void open_stage_channel(Runtime&, const api::Session& session) override;
  // This screen's role, panel and leader in the stage channel's presence.
  void announce_presence(Runtime&) override;
  // The stage channel's subscription id; none before the first session with a realtime address.
  std::optional<std::uint64_t> stage_subscription() const { return stage_subscription_; }

 private:
  // Leaves the presence of the stage channel announced on, then forgets the subscription.
  void leave_stage_channel();
  // Whether each element of the manifest's `key` list ("assets" or
  // "extensions") equals one of that list of a manifest the service sent.
  bool records_of_the_service(const Json& manifest, const char* key) const;
  std::optional<std::uint64_t> stage_subscription_;
  std::optional<std::string> presence_channel_;
  RealtimeTransportMaker make_realtime_;
  std::shared_ptr<realtime::Handle> stage_realtime_;
  std::unique_ptr<sync::Sync> sync_;
  sync::Actions pending_;
  std::optional<Json> sync_config_;
  std::string sync_config_text_;
  std::optional<std::string> realtime_config_text_;
  std::shared_ptr<lan::PeerTable> lan_peer_http_;
  std::shared_ptr<lan::PeerTable> lan_claimed_http_;
  std::shared_ptr<lan::PeerTable> lan_receivers_;
  std::shared_ptr<lan::KeyList> lan_hello_keys_;
  std::int64_t leader_fetch_at_ = 0;
  std::uint64_t peers_seen_ = 0;  // the live peers after the last step applied
  std::vector<input_stream::InputKey> hello_keys_;
  struct NamedManifest {
    std::string version;
    // Its "assets" and "extensions" records, each as its JSON text: a peer's
    // manifest is checked record by record in one look-up each, however long.
    std::unordered_set<std::string> assets;
    std::unordered_set<std::string> extensions;
  };
  std::vector<NamedManifest> named_;                        // oldest first
  std::optional<std::string> self_committed_;               // the last version switched to without a commit
  std::optional<sync::action::Role> role_due_;              // a change of role whose work waits for its turn
  int role_turns_ = role_work_burst;                        // the role's work done at once from now
  std::optional<std::int64_t> role_turns_at_;               // monotonic ms the turns were last counted
  std::map<std::string, std::int64_t> role_logged_at_;      // leader -> monotonic ms
};

// Reads the leader's "/manifest" (at most `lan_manifest_cap` bytes, status
// 200, JSON) straight from its address, with the client's agent and time
// limits but no proxy and no redirect, and posts it as LanManifest, marked
// with whether that leader's hellos verified; anything else posts nothing.
void lan_leader_task(const api::HttpClient& http, const std::string& leader_url, EventSender events,
                     bool verified = false);

// Whether a versions text ("m2" or "m2+d7") names this manifest version.
bool names_manifest(std::string_view versions, std::string_view manifest_version);

// The earliest instant a screen of a wall without keys switches by itself to
// the version it has staged: the staged time, plus the ceiling (under
// "deadline" the deadline, within the ceiling, once the leader has said it has
// the version ready or plays it), plus commit_grace_beats beats and
// commit_grace_ms. None without a configuration or a staged version, and
// under "solo" (each screen switches to its own ready versions there).
std::optional<std::int64_t> uncommitted_switch_at(const core_wasm::sync::SyncState& state);

}  // namespace bx_player::runtime
