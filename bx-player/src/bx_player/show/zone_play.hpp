#pragma once
// The zone deck: a stage split into zones plays each zone in a view of its
// own on the zones page. The deck lays the arrangement out (cut to what this
// screen carries, cut in at one whole second of service time on every screen
// of a wall), plays each zone's answer of the selection (programmes of the
// zone, story and session programmes fetched from the service, the idle card
// or nothing), answers the zone views' messages and keeps each zone's state.
// It is the show runner's neighbour and runs on the main loop with the
// runtime record; what waits is handed to request tasks.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bx_player/api/client.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/host.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/show/zone_deck.hpp"
#include "bx_player/content/render/zones.hpp"

namespace bx_player::runtime::zone_deck {

// The log target of the zone deck.
inline constexpr std::string_view log_target = "bx_player::runtime::zone_deck";
// A held media token is reused while more than this is left.
inline constexpr std::int64_t media_reuse_ms = 600000;
// Failed-media reports ask for the session media at most once in this gap.

// The answer of a deck part request: part `part` (131072 bytes) of the cached
// file of `key` as a "fetch_result" with the request id; a part past the end
// answers 200 with an empty body (the end of the deck).
Json deck_part_answer(const cache::Cache* cache, const std::string& key, std::uint64_t part, const Json& id);
// A session document whose deck file ("local_url") and media ("media_urls")
// point at the content cache where the held manifest's assets are cached;
// the stage's and the zones' presenter messages both send it so.
Json deck_with_cached_assets(Runtime& rt, const Json& session);

// ---- the zone deck's tasks: each does its one piece of waiting and reports once
// A zone's story or session programme ("/api/player/program?" and the query); reports ZoneFetchAnswer.
void fetch_task(api::ApiClient client, EventSender events, std::string zone, std::string key,
                std::optional<std::string> story_id, std::optional<std::string> session_id,
                std::vector<std::pair<std::string, std::string>> query);
// A zone's session media (the media token address when given, else the
// session media route); reports ZoneMediaAnswer.
void fetch_session_media(api::ApiClient client, EventSender events, std::string session_id, std::string zone,
                         std::optional<std::string> media_url);
// A zone view's "fetch" through the page fetch proxy, with the service
// session for the player API and the stage's listed sources; the answer goes
// straight to the zone.
void proxy_fetch(api::HttpClient fetch_client, std::optional<std::string> server, std::shared_ptr<PlayerHost> host,
                 api::ApiClient client, std::string zone, Json message, std::vector<std::string> sources);

class ZoneDeck : public run_show::ShowNeighbours {
 public:
  struct Pending {
    zones::Arrangement arrangement;
    std::int64_t start = 0;  // service ms
  };

  // ---- state
  zones::Arrangement current = zones::full_arrangement();
  std::optional<Pending> pending;
  bool zones_active = false;
  std::size_t zones_left_out = 0;
  std::optional<std::string> arrangement_id;
  std::string scheduled_layout_key = zones::layout_key(zones::full_arrangement());
  std::string layout_versions;
  std::map<std::string, ZoneState, std::less<>> zone_states;
  std::optional<ZonePerf> perf_state;  // made from the host's zone budget at first use
  // The zone views' fetches that still run (at most page_tasks).
  std::shared_ptr<std::atomic<int>> fetch_tasks_running = std::make_shared<std::atomic<int>>(0);
  std::optional<zones::Arrangement> keyed_layout;  // the layout whose key is `keyed_key`
  std::string keyed_key;

  ZoneDeck* deck() override { return this; }

  // ---- the show runner's neighbour
  void zone_layout(Runtime& rt, const Json& selection, const Json& manifest, std::int64_t now) override;
  void zone_playback(Runtime& rt, const Json& selection, const Json& clock) override;
  bool zones_on_stage(Runtime& rt) override;
  void zone_message(Runtime& rt, ZoneMessage& message) override { drive_zones(rt, message.zone, message.msg); }
  void zones_loaded(Runtime& rt) override { refit(rt); }
  void zone_fetch_answer(Runtime& rt, ZoneFetchAnswer& a) override { program_zones(rt, a); }
  void zone_media_answer(Runtime& rt, ZoneMediaAnswer& a) override { media_token(rt, a); }
  void notify_shell(Runtime& rt, const Json& message) override;
  bool refresh_zone_plays(Runtime& rt) override;
  void status(Runtime& rt, status::StatusSources& sources) override;

  // ---- the layout
  ZonePerf& perf(Runtime& rt);
  void fit_wall(Runtime& rt, const Json& manifest, const zones::Arrangement& arrangement, std::int64_t at);
  void refit(Runtime& rt);
  // The zones of the current arrangement placed with their stage sizes.
  std::vector<zones::ZonePlacement> stage_size(Runtime& rt);
  // The zone of that id in the current, else the pending arrangement.
  const zones::Zone* listed_zone(std::string_view zone) const;

  // ---- playback of one zone
  void play_zone(Runtime& rt, const zones::Zone& zone, const Json& answer, const Json& clock);
  void zone_shots(Runtime& rt, const std::string& zone_id, const zones::Zone& zone, const Json* zone_entry,
                  const Json& playback, std::optional<ZonePlay> play);
  void program_zones(Runtime& rt, ZoneFetchAnswer& answer);
  void zone_task(Runtime& rt, const std::string& zone, std::vector<std::pair<std::string, std::string>> pairs,
                 std::optional<std::string> story_id, std::optional<std::string> session_id);
  Json zone_stage_layout(Runtime& rt, const zones::Zone& zone, const Json* zone_entry, const Json& playback,
                         const std::string& play_key, const Json& program, bool has_session);
  Json play_message(Runtime& rt, const ZonePlay& play, std::int64_t now);

  // ---- session media
  void media_token_url(Runtime& rt, const std::string& zone, const std::string& session_id, bool forced);
  void zone_presenters(Runtime& rt, const std::string& zone, const std::string& session_id, const Json& media);
  void media_token(Runtime& rt, ZoneMediaAnswer& answer);
  Json media_deck_assets(Runtime& rt, const Json& session);

  // ---- the zone views' messages
  void drive_zones(Runtime& rt, const std::string& zone, Json message);
  void ready_answer(Runtime& rt, const std::string& zone, const Json& message);
  // The channel and theme message of a zone's variables.
  Json vars_message(Runtime& rt, const Json& vars);
  // A page message to one zone, programme spellings added.
  void send(Runtime& rt, const std::string& zone, Json message);

  // ---- what other parts of the player do for the zones
  // The camera goes to whoever may claim it now.
  virtual void camera_claims(Runtime&) = 0;
  // A new arrangement was cut in: the interaction settings apply again.
  virtual void apply_interaction_config(Runtime&) = 0;
  // A new arrangement was cut in: the pointers' zone memory is emptied and
  // the zones entered keep only those of `arrangement`.
  virtual void zones_changed(Runtime&, const zones::Arrangement& arrangement) = 0;
  // A zone view's booth step ("booth_..." messages) and the booth view of a
  // zone that reported ready; only while the host runs a renderer bundle.
  virtual void booth_message(Runtime&, const std::string& zone, const Json& message) = 0;
  virtual void booth_view(Runtime&, const std::string& zone, bool booth) = 0;
  // A visitor was active in a zone view, at service time `at`.
  virtual void visitor_activity(Runtime&, double at) = 0;
  // A zone view's engagement messages ("engage_watch", "engage_fetch").
  virtual void engagement(Runtime&, const std::string& zone, const std::string& type, const Json& msg) = 0;
};

}  // namespace bx_player::runtime::zone_deck

namespace bx_player::runtime {
// The zone list: the current arrangement's zones, then the pending one's
// (an id already listed takes the pending zone's audio flag).
std::vector<zones::Zone> zone_list(const zone_deck::ZoneDeck& deck);
}  // namespace bx_player::runtime

namespace bx_player::runtime::run_show {
// A deck part for the renderer page: read on a blocking worker and sent with emit_render.
void fetch_task(std::shared_ptr<cache::Cache> cache, std::string key, std::uint64_t part, Json id,
                std::shared_ptr<PlayerHost> host);
}  // namespace bx_player::runtime::run_show
