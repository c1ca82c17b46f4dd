#pragma once
// Large inputs for the operations whose lists come from the service, the LAN
// peers or the pages: each grows one list to n entries. The large-input tests
// check their answers, the benchmarks time them at n and 3n.

#include <cstdint>
#include <string>

#include "core_wasm/base/json.hpp"

namespace core_wasm::large {

inline const Json& clock() {
  static const Json c = Json{{"date", "2024-05-01"}, {"day", 3}, {"min", 600}};
  return c;
}

inline std::string zone_id(int i) { return "z" + std::to_string(i); }

// The arrangement "split" laying out only the zone `last`, chosen by default.
inline Json split_arrangements(const std::string& last) {
  return Json::array({Json{{"id", "split"}, {"name", "Split"}, {"zone_ids", Json::array({last})}}});
}

// "zones.resolve": n zone stages, the arrangement naming the last; then a
// second item for the last stage, which must be ignored (the first wins).
inline Json zones_resolve(int n) {
  const std::string last = zone_id(n - 1);
  Json zones = Json::array();
  for (int i = 0; i < n; ++i)
    zones.push_back(Json{{"stageId", zone_id(i)},
                         {"clock", clock()},
                         {"rect", Json{{"x", i}, {"y", 0}, {"w", 640}, {"h", 360}}}});
  zones.push_back(Json{{"stageId", last}, {"clock", clock()}, {"rect", Json{{"x", -1}, {"y", -1}, {"w", 1}, {"h", 1}}}});
  Json parent{{"stageId", "wall"},
              {"clock", clock()},
              {"arrangements", split_arrangements(last)},
              {"defaultArrangement", "split"}};
  return Json{{"parent", std::move(parent)}, {"zones", std::move(zones)}};
}

// "manifest.select": a screen with n zone manifests, the arrangement naming
// the last; a second manifest for the last stage follows and must be ignored.
inline Json select_zones(int n) {
  const std::string last = zone_id(n - 1);
  Json zones = Json::array();
  for (int i = 0; i < n; ++i)
    zones.push_back(Json{{"stage", Json{{"_id", zone_id(i)}, {"idle", Json{{"mode", "story"}, {"story_id", "s1"}}}}},
                         {"rect", Json{{"x", i}, {"y", 0}, {"w", 640}, {"h", 360}}}});
  zones.push_back(Json{{"stage", Json{{"_id", last}}}, {"rect", Json{{"x", -1}, {"y", -1}, {"w", 1}, {"h", 1}}}});
  Json manifest{{"manifest_version", "m1"},
                {"stage", Json{{"_id", "wall"}, {"arrangements", split_arrangements(last)}, {"default_arrangement", "split"}}},
                {"zones", std::move(zones)}};
  return Json{{"manifest", std::move(manifest)}, {"clock", clock()}, {"now", 1714557600000}, {"online", true}};
}

// A booking of "lobby" that runs all day, every day.
inline Json daily_booking(const std::string& id, const std::string& story) {
  return Json{{"_id", id},       {"story_id", story}, {"stage_id", "lobby"},
              {"start_min", 0},  {"end_min", 0},      {"enabled", true},
              {"rule", Json{{"repeat", "daily"}, {"date_start", "2024-01-01"}, {"date_end", "2024-12-31"}}}};
}

// n all-day bookings and n overrides for the day naming bookings that do not
// exist; when `real` is set, overrides that apply follow: the first booking is
// cancelled and the second's story changed (its later cancellation does not
// count: the first override of a booking and date wins).
inline Json bookings(int n, bool real = true) {
  Json sheet = Json::array();
  for (int i = 0; i < n; ++i) sheet.push_back(daily_booking("b" + std::to_string(i), "s" + std::to_string(i % 50)));
  Json overrides = Json::array();
  for (int i = 0; i < n; ++i)
    overrides.push_back(Json{{"booking_id", "other" + std::to_string(i)}, {"date", "2024-05-01"}, {"story_id", "x"}});
  if (real) {
    overrides.push_back(Json{{"booking_id", "b0"}, {"date", "2024-05-01"}, {"cancelled", true}});
    overrides.push_back(Json{{"booking_id", "b1"}, {"date", "2024-05-01"}, {"story_id", "changed"}});
    overrides.push_back(Json{{"booking_id", "b1"}, {"date", "2024-05-01"}, {"cancelled", true}});
  }
  return Json{{"callSheet", std::move(sheet)}, {"overrides", std::move(overrides)}};
}

inline Json resolve_bookings(int n) {
  Json b = bookings(n);
  return Json{{"stageId", "lobby"}, {"clock", clock()}, {"callSheet", b["callSheet"]}, {"overrides", b["overrides"]}};
}

inline Json select_bookings(int n) {
  Json manifest{{"stage", Json{{"_id", "lobby"}}}, {"schedule", bookings(n)}};
  return Json{{"manifest", std::move(manifest)}, {"clock", clock()}, {"now", 1714557600000}, {"online", true}};
}

// "run_order.view": n story steps a second apart, each with an ending of
// 1 ms, viewed after the last has started.
inline constexpr std::int64_t run_start = 1700000000000;

inline Json run_order_steps(int n) {
  Json steps = Json::array();
  for (int i = 0; i < n; ++i)
    steps.push_back(Json{{"id", "s" + std::to_string(i)},
                         {"kind", "story"},
                         {"trigger", Json{{"type", "at"}, {"at", run_start + 1000 * std::int64_t{i}}}},
                         {"program", Json{{"lobby", "p" + std::to_string(i)}}},
                         {"ending", Json{{"ms", 1}, {"program", Json{{"lobby", "end"}}}}}});
  return Json{{"id", "ro"}, {"steps", std::move(steps)}};
}

inline Json run_order_view(int n) {
  return Json{{"run_order", run_order_steps(n)}, {"now", run_start + 1000 * std::int64_t{n}}};
}

// "realtime.step": an open with n subscriptions; every second one shares its
// channel with the one before, every tenth is private with a token.
inline Json realtime_open(int n) {
  Json subs = Json::array();
  for (int i = 0; i < n; ++i) {
    Json sub{{"id", i}, {"channel", "c" + std::to_string(i / 2)}};
    if (i % 10 == 9) {
      sub["channel"] = "private-" + std::to_string(i);
      sub["private"] = true;
      sub["token"] = "t" + std::to_string(i);
    }
    subs.push_back(std::move(sub));
  }
  Json joined = Json::array();
  for (int i = 0; i < n; i += 10)
    joined.push_back(Json{{"channel", "private-" + std::to_string(i + 9)}, {"user_id", "u"}, {"metadata", i}});
  return Json{{"state", Json{{"subs", std::move(subs)}, {"joined", std::move(joined)}}},
              {"event", Json{{"type", "open"}}},
              {"now", 1000}};
}

// "sync.step": a tick with n live peers heard over "lan", each playing its own
// version, and as many ranked versions nobody plays any more.
inline constexpr std::int64_t sync_now = 1700000000000;

inline std::string peer_id(int i) { return "screen-" + std::to_string(100000 + i); }

inline Json sync_state(int n) {
  Json peers = Json::object();
  Json rank = Json::object();
  for (int i = 0; i < n; ++i) {
    const std::string v = "v" + std::to_string(i);
    peers[peer_id(i)] = Json{{"heard", Json{{"lan", sync_now - 100}}}, {"playing", v}};
    rank[v] = i;
    rank["old" + std::to_string(i)] = i;
  }
  return Json{{"device", "screen-000"},
              {"config", Json{{"group", "wall"}, {"transports", Json::array({"lan"})}, {"beat_ms", 1000}}},
              {"now", sync_now - 250},
              {"seq", 0},
              {"peers", std::move(peers)},
              {"rank", std::move(rank)},
              {"role", "follower"},
              {"offset_ms", 0},
              {"peers_live", n}};
}

inline Json sync_tick(int n) {
  return Json{{"state", sync_state(n)}, {"event", Json{{"type", "tick"}, {"now", sync_now}, {"lan_only", true}}}};
}

}  // namespace core_wasm::large
