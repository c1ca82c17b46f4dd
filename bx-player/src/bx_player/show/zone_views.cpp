// The zone deck: the zone views' messages, a zone's load message and the
// deck parts the renderer page reads from the content cache.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "bx_player/base/encoding.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/content/render/page.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/show/zone_play.hpp"
#include "bx_player/content/render/session_refresh.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime::zone_deck {

namespace {


// A size rounded to the nearest whole number (halves away from zero), saturated; not a number gives 0.
std::int64_t rounded(double v) {
  // Comes first because NaN fails both range checks below and would reach the cast, whose result
  // is then undefined.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bound is 2 to the power 63, one more than the largest 64-bit integer, which a double
  // cannot hold exactly. Hence the test includes equality: casting the bound itself would
  // overflow.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Absent, non-numeric, zero and negative values all give false, so the caller treats them alike as
// "no size".
bool positive_number(const Json* v) { return v && v->is_number() && v->get<double>() > 0; }

// The "booth" flag of a ready message's capabilities.
bool booth_capability(const Json& message) {
  const Json* caps = core_wasm::member(message, "capabilities");
  if (!caps) return false;
  if (caps->is_object()) {
    const Json* b = core_wasm::member(*caps, "booth");
    // In the object form only an explicit false denies: {"booth": false} gives false, while
    // {"booth": 1} gives true. The array form needs the exact string "booth".
    return b && (!b->is_boolean() || b->get<bool>());
  }
  if (caps->is_array())
    for (const Json& c : *caps)
      if (c.is_string() && c.get_ref<const std::string&>() == "booth") return true;
  return false;
}

using core_wasm::text_or_empty;

// The venue's time zone as stage playback holds it.
std::optional<std::string> venue_zone(Runtime& rt) { return rt.parts.playback->venue_tz(rt); }

}  // namespace

// ---------------------------------------------------------------- deck parts

Json deck_part_answer(const cache::Cache* cache, const std::string& key, std::uint64_t part, const Json& id) {
  // Each failure carries the request's id like a success does, so the page can match the answer to
  // its request. The error text is built before the closer below runs, so closing the file cannot
  // change the errno being reported.
  auto failure = [&](const std::string& error) {
    return render::message("fetch_result", core_wasm::json_object("error", error, "id", id));
  };
  const std::optional<cache::Entry> entry = cache ? cache->entry(key) : std::nullopt;
  // Needs both the entry, whose size goes into the headers, and the cache's word that it holds the
  // key. A null cache ends here too, before it is dereferenced.
  if (!entry || !cache->contains(key)) return failure("not cached");
  const int fd = ::open(cache->file_path(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  // Declared right after the open succeeds, so each return below closes the descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A part whose offset does not fit a file offset is refused; it never wraps round to the file's start.
  const std::optional<std::int64_t> offset = zones::deck_part_offset(part);
  if (!offset) return failure(std::strerror(EINVAL));
  // Seeking past the end of a file is no error: the first read then returns 0, and the answer is
  // an empty body with status 200.
  if (::lseek(fd, static_cast<off_t>(*offset), SEEK_SET) < 0) return failure(std::strerror(errno));
  std::string bytes(zones::deck_part_bytes, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the part is full or
  // the file ends. A read interrupted by a signal is repeated from the same place.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts the zero filler off a short last part: if the file ends 300 bytes into the part, the body
  // is 300 bytes long.
  bytes.resize(got);
  // The "x-deck-bytes" header gives the size recorded for the whole entry, not that of this part.
  Json headers = core_wasm::json_object("content-type", "application/octet-stream", "x-deck-bytes",
                                        std::to_string(entry->bytes));
  return render::message("fetch_result", core_wasm::json_object("body", base64_encode(bytes), "encoding", "base64",
                                                                "headers", std::move(headers), "id", id,
                                                                "status", 200));
}

// Takes its arguments by value because it runs as a pool job after the message handler has
// returned. The answer goes straight to the zone through the host, without passing through the
// deck's state.
void proxy_fetch(api::HttpClient fetch_client, std::optional<std::string> server, std::shared_ptr<PlayerHost> host,
                 api::ApiClient client, std::string zone, Json message, std::vector<std::string> sources) {
  std::optional<std::string> token;
  const std::string* url = core_wasm::text_member(message, "url");
  if (url && url->find("/api/player/") != std::string::npos)
    if (auto session = client.valid_session()) token = session->access_token;  // without one the fetch goes bare
  render::FetchOptions options;
  options.sources = std::move(sources);
  host->zones_message(zone, render::fetch_proxy(fetch_client, server, token, message, options));
}

}  // namespace bx_player::runtime::zone_deck

namespace bx_player::runtime::run_show {

void fetch_task(std::shared_ptr<cache::Cache> cache, std::string key, std::uint64_t part, Json id,
                std::shared_ptr<PlayerHost> host) {
  // The job's shared pointers keep the cache and the host alive until the answer is out; a null
  // cache is answered with "not cached".
  host->emit_render(zone_deck::deck_part_answer(cache.get(), key, part, id));
}

}  // namespace bx_player::runtime::run_show

namespace bx_player::runtime::zone_deck {

// ---------------------------------------------------------------- the zone load message

Json ZoneDeck::zone_stage_layout(Runtime& rt, const zones::Zone& zone, const Json* zone_entry, const Json& playback,
                                 const std::string& play_key, const Json& program, bool has_session) {
  // Both pointers are borrowed from the stage and either may be null. Without a manifest the load
  // still goes out, with no asset URLs, null data and an empty font list.
  const Json* manifest = rt.stage.manifest.get();
  const Json* data = rt.stage.data.get();
  // The asset URLs: the cache's own where held, else the server's.
  AssetUrls urls;
  if (manifest) urls = rt.parts.playback->widget_requests(rt, *manifest, data);
  // The programme's own URLs give way to those of the assets they name.
  Json prog = program;
  if (prog.is_object())
    if (auto u = prog.find("urls"); u != prog.end() && u->is_object())
      for (auto it = u->begin(); it != u->end(); ++it)
        if (auto m = urls.urls.find(it.key()); m != urls.urls.end()) *it = m->second;
  // The zone's stage, with the selection's booth facets.
  Json stage = render::booth_facets(zone_entry ? core_wasm::member_or_null(*zone_entry, "stage") : Json(nullptr), playback);
  // A zone's stage takes the zone's size where it names none, never a wall,
  // and plays sound only where both the zone and its stage say so.
  if (stage.is_null()) stage = Json::object();
  if (stage.is_object()) {
    // One missing side replaces both: a stage with width 800 and no height takes width and height
    // from the zone, so the two always come from the same source.
    if (!positive_number(core_wasm::member(stage, "width")) || !positive_number(core_wasm::member(stage, "height"))) {
      const auto [w, h] = stage_size_json(zone_entry, zone);
      stage["width"] = rounded(w);
      stage["height"] = rounded(h);
    }
    stage["wall"] = nullptr;
    const Json* pa = core_wasm::member(stage, "plays_audio");
    // Anything but a JSON true counts as no: a zone with audio whose stage has no "plays_audio",
    // or has the string "true", gets false.
    stage["plays_audio"] = zone.audio && pa && pa->is_boolean() && pa->get<bool>();
  }
  // What the host can do for a zone page: no native media, no cast plane.
  const RenderCaps caps = rt.host->render_caps();
  const ExtensionOffer offer = rt.host->extension_origin();
  Json host = render::host_record(caps.platform, false, false, {offer.capabilities, offer.origin}, false,
                                  std::nullopt, rt.config.device_id);
  // The asset addresses, the fit and the page facts.
  Json urls_json = Json::object();
  for (const auto& [k, v] : urls.urls) urls_json[k] = v;
  // Read here because the stage is moved into the payload below and is empty afterwards.
  Json fit = "contain";
  if (const std::string* f = core_wasm::text_member(stage, "fit")) fit = *f;
  // The payload's "audio" is the zone's own flag alone, while the stage's "plays_audio" above also
  // needs the stage's consent. "cell" is null, as "wall" is in the stage.
  Json payload = core_wasm::json_object(
      "program_key", play_key, "native_media", false, "program", std::move(prog), "urls", std::move(urls_json), "data",
      manifest && data ? *data : Json(nullptr), "stage", std::move(stage), "fit", std::move(fit), "cell", nullptr,
      "audio", zone.audio, "tier", rt.config.render_tier ? Json(*rt.config.render_tier) : Json(nullptr), "session", has_session, "fonts",
      manifest ? core_wasm::member_or_null(*manifest, "fonts") : Json::array(), "host", std::move(host));
  return render::message("load", std::move(payload));
}

// ---------------------------------------------------------------- the zone views' messages

void ZoneDeck::drive_zones(Runtime& rt, const std::string& zone, Json message) {
  // Runs before any member is read, so the branches below see the message as this call returns it.
  message = accept_programme_keys(std::move(message));
  // "t" is read only where "type" is absent; a "type" that is not a string drops the message.
  const Json* t = core_wasm::member(message, "type");
  if (!t) t = core_wasm::member(message, "t");
  if (!t || !t->is_string()) return;
  const std::string type = t->get<std::string>();

  if (type == "perf") {
    // The verdict depends on how many zones are shown now; when it is false nothing is logged and
    // no new selection is made.
    if (!judge_perf(perf(rt), message, current.zones.size())) return;
    log::warn(log_target, "zones: a zone view struggles; this screen carries " + std::to_string(perf(rt).zones_ok) +
                              " zone(s) from now");
    rt.arm_early_heartbeat();
    rt.parts.show->select(rt, true);
  } else if (type == "ready") {
    ready_answer(rt, zone, message);
  } else if (type == "fetch") {
    // The zone views cannot queue fetches without bound.
    auto task = page_task(fetch_tasks_running, page_tasks);
    if (!task) {
      // The refusal is answered at once under the request's own id, so the page is not left
      // waiting for a fetch that never started.
      rt.host->zones_message(zone, render::fetch_error(core_wasm::member_or_null(message, "id"), "busy",
                                                       "Too many fetches at once; try again."));
      return;
    }
    std::optional<api::HttpClient> client;
    // The cache part's client is preferred; another is made only where that part is of a different
    // type or has none.
    if (auto part = std::dynamic_pointer_cast<cache::RuntimeCache>(rt.parts.cache); part && part->fetch_client())
      client = *part->fetch_client();
    if (!client) client = render::fetch_client();
    // The job owns all it uses, through copies and moves, and touches neither the runtime nor the
    // deck from its pool thread. The task moves in as well and so lives as long as the job, which
    // ties the count of running fetches to it.
    rt.spawn(Pool::pages, [client = *client, cloud = rt.api, base = rt.config.server_url, host = rt.host, zone,
                           message = std::move(message), sources = listed_sources(rt.stage),
                           task = std::move(*task)]() mutable {
      proxy_fetch(std::move(client), std::move(base), std::move(host), std::move(cloud), zone, std::move(message),
                  std::move(sources));
    });
  } else if (type == "error") {
    const std::string* code = core_wasm::text_member(message, "code");
    // A code "decode" is recorded as "zone_decode"; a missing or empty code becomes
    // "zone_renderer". The code comes from the page, so its length is cut to 64 before it is
    // recorded.
    const std::string full = code && !code->empty() ? "zone_" + *code : std::string("zone_renderer");
    rt.record_error(clip_chars(full, 64), text_or_empty(message, "message"));
  } else if (type == "media") {
    if (text_or_empty(message, "state") != "failed") return;
    auto it = zone_states.find(zone);
    // A zone that is unknown, plays nothing or plays without a session has no session media to
    // renew.
    if (it == zone_states.end() || !it->second.play || !it->second.play->session) return;
    const std::optional<std::string> session = zone_id(*it->second.play->session);
    if (!session) return;
    const std::int64_t now = rt.server_now();
    // Asked only after the session checks, so a message that could not lead to a refetch does not
    // use up a permitted one.
    if (!take_media_refetch(rt.stage, now)) return;
    media_token_url(rt, zone, *session, true);
  } else if (type == "ext_mount" || type == "ext_unmount") {
    const std::string id = text_or_empty(message, "id");
    const std::string sha = text_or_empty(message, "sha256");
    bool changed = false;
    if (type == "ext_mount") {
      std::vector<std::string> caps;
      // Entries that are not strings are skipped, and a missing list mounts the extension with no
      // capabilities.
      if (const Json* c = core_wasm::array_member(message, "caps"))
        for (const Json& e : *c)
          if (e.is_string()) caps.push_back(e.get<std::string>());
      changed = rt.mounted_extensions.mount(id, sha, caps);
    } else {
      changed = rt.mounted_extensions.unmount(id, sha);
    }
    // A repeated mount or an unmount that alters nothing leaves the camera claims as they are.
    if (changed) camera_claims(rt);
  } else if (type.starts_with("booth_")) {
    // The prefix alone is not enough: a "booth_" type outside this list is dropped, even on a
    // screen that may run the booth.
    static constexpr std::string_view steps[] = {"booth_rect",  "booth_keep",  "booth_start",
                                                 "booth_shoot", "booth_retry", "booth_cancel"};
    if (std::find(std::begin(steps), std::end(steps), type) == std::end(steps)) return;
    if (rt.host->booth_ok()) booth_message(rt, zone, message);
  } else if (type == "interaction") {
    // Only a JSON true counts as visitor activity; a missing or false "active" does nothing.
    const Json* active = core_wasm::member(message, "active");
    if (active && active->is_boolean() && active->get<bool>())
      visitor_activity(rt, static_cast<double>(rt.server_now()));
  } else if (type == "engage_watch" || type == "engage_fetch") {
    engagement(rt, zone, type, message);
  }
}

// Brings a page that has just started to the state its zone had. The order matters to the page:
// clock first, then variables, the load, the play position, media, overlay, data and facts, with
// the booth view last. A zone the deck does not know gets just the clock and, where allowed, the
// booth view.
void ZoneDeck::ready_answer(Runtime& rt, const std::string& zone, const Json& message) {
  auto it = zone_states.find(zone);
  if (it != zone_states.end()) it->second.ready = true;
  // The clock the page keeps: the server offset and the venue's time zone.
  const std::optional<std::string> tz = venue_zone(rt);
  send(rt, zone, render::message("clock", core_wasm::json_object("offset_ms", rt.clock.offset_ms(), "zone",
                                                              tz ? Json(*tz) : Json(nullptr))));
  // Taken once, so the play message is worked out for a single instant.
  const std::int64_t at = rt.server_now();
  // A zone the deck knows is told again everything it had been told.
  if (it != zone_states.end()) {
    ZoneState& state = it->second;
    bool skip_rest = false;
    // The last variables.
    if (!state.vars_text.empty()) {
      // Stored text that no longer parses is passed over, and the rest of the replay goes on.
      if (auto vars = core_wasm::parse_json(state.vars_text)) {
        Json message_vars = vars_message(rt, *vars);
        send(rt, zone, std::move(message_vars));
      }
    }
    if (!state.play) {
      // Nothing to play: the page unloads.
      send(rt, zone, render::message("unload", Json::object()));
    } else if (!rt.stage.manifest || !listed_zone(zone)) {
      // A zone no longer listed gets nothing more.
      skip_rest = true;
    } else {
      // Holding the shared pointer keeps this manifest alive, and with it the zone entry pointed
      // to below, even if the stage takes another one meanwhile.
      const std::shared_ptr<const Json> manifest = rt.stage.manifest;
      const zones::Zone listed = *listed_zone(zone);
      const Json* entry = zones_of_stage(*manifest, zone);
      const Json* zones_answer = core_wasm::member(rt.stage.selection, "zones");
      const Json* answer = zones_answer ? core_wasm::member(*zones_answer, zone) : nullptr;
      const Json playback = answer ? core_wasm::member_or_null(*answer, "playback") : Json(nullptr);
      // A copy, so building the messages does not depend on the map entry staying in place; for
      // the same reason the entry is looked up again before it is written.
      const ZonePlay play = *state.play;
      Json load = zone_stage_layout(rt, listed, entry, playback, play.play_key, play.program, play.session.has_value());
      Json play_msg = play_message(rt, play, at);
      auto again = zone_states.find(zone);
      if (again != zone_states.end()) {
        // Records what the page is about to hold: the URL signature, the expiry and both messages.
        // The messages are copied here because the sends below move them away.
        again->second.url_signature = session_refresh::playback_key(play.play_key, play.program);
        again->second.token_expiry = session_refresh::urls_expire_at(play.program);
        again->second.load_message = load;
        again->second.play_message = play_msg;
      }
      // The load goes before the play, which refers to the programme that the load brings.
      send(rt, zone, std::move(load));
      send(rt, zone, std::move(play_msg));
      // A session's media follow.
      if (play.session && play.session->is_object())
        if (auto session = zone_id(*play.session)) media_token_url(rt, zone, *session, false);
    }
    // Reached after an unload too: a zone with nothing to play still gets the overlay, data and
    // facts, whereas an unlisted one does not.
    if (!skip_rest) {
      // No overlay on a zone.
      send(rt, zone, render::message("overlay", core_wasm::json_object("kind", "none")));
      // The data document.
      if (rt.stage.manifest && rt.stage.data) {
        const Json& data = *rt.stage.data;
        send(rt, zone, render::message("data", core_wasm::json_object("data", data, "data_version",
                                                                   text_or_empty(data, "data_version"))));
      }
      if (rt.facts) send(rt, zone, rt.parts.playback->read_facts(rt, rt.facts));  // the page's facts message
    }
  }
  // The booth view, where this screen may run the booth.
  if (rt.host->booth_ok()) booth_view(rt, zone, booth_capability(message));
}

}  // namespace bx_player::runtime::zone_deck
