// The stage input's pure readers: the input configuration, capability flags,
// the engagement readers, pointer events for zones, booth pointer messages
// and booth zone entries.

#include <gtest/gtest.h>

#include "bx_player/audience/engage.hpp"
#include "bx_player/audience/input_config.hpp"
#include "bx_player/booth/stage_booth.hpp"
#include "bx_player/show/zone_pointer.hpp"

namespace bx_player {
namespace {

using core_wasm::Json;
using interaction::read_input_config;

// Null, a list and a bare text all read as a configuration with nothing set, so these values are
// the full set of defaults. The later input configuration tests lean on them wherever a key is
// left out.
TEST(InputConfigTest, NonObjectsGiveDefaults) {
  for (const Json& v : {Json(nullptr), Json::array({1}), Json("on")}) {
    auto c = read_input_config(v);
    EXPECT_FALSE(c.enabled);
    EXPECT_TRUE(c.touch);
    EXPECT_FALSE(c.hand);
    EXPECT_FALSE(c.presence);
    EXPECT_EQ(c.engage_after_s, 2);
    EXPECT_EQ(c.idle_timeout_s, 30);
    EXPECT_EQ(c.click, "both");
    EXPECT_TRUE(c.swipe);
    EXPECT_EQ(c.pointing, "relative");
    EXPECT_EQ(c.gain, 1);
    EXPECT_TRUE(c.look.is_null());
    EXPECT_TRUE(c.hints.is_null());
    EXPECT_TRUE(c.mirror);
    EXPECT_EQ(c.top, 0.1);
    EXPECT_EQ(c.right, 0.15);
    EXPECT_EQ(c.bottom, 0.1);
    EXPECT_EQ(c.left, 0.15);
    EXPECT_FALSE(c.camera);
  }
}

// Numbers outside a range move to its nearest end: engage_after_s is kept within 0 to 120,
// idle_timeout_s within 3 to 600 and gain within 0.3 to 3. A value of the wrong type is not
// converted: the text "3" gives the default 2, not 3.
TEST(InputConfigTest, NumbersAreBounded) {
  struct Row {
    Json value;
    double engage, idle, gain;
  };
  // Each row sets just the keys it is about, so the other columns repeat the defaults 2, 30 and 1.
  // The last row sits exactly on two bounds, 120 and 0.3, and both are kept.
  const Row rows[] = {
      {{{"engage_after_s", -5}}, 0, 30, 1},       {{{"engage_after_s", 500}}, 120, 30, 1},
      {{{"engage_after_s", "3"}}, 2, 30, 1},      {{{"idle_timeout_s", 1}}, 2, 3, 1},
      {{{"idle_timeout_s", 1000}}, 2, 600, 1},    {{{"idle_timeout_s", 45}}, 2, 45, 1},
      {{{"gain", 0.1}}, 2, 30, 0.3},              {{{"gain", 10}}, 2, 30, 3},
      {{{"gain", 2}}, 2, 30, 2.0},                {{{"engage_after_s", 120}, {"gain", 0.3}}, 120, 30, 0.3},
  };
  for (const auto& r : rows) {
    auto c = read_input_config(r.value);
    EXPECT_EQ(c.engage_after_s, r.engage) << r.value;
    EXPECT_EQ(c.idle_timeout_s, r.idle) << r.value;
    EXPECT_EQ(c.gain, r.gain) << r.value;
  }
}

// Words match by exact case, and an unknown word or wrong type falls back to the default instead
// of failing. "enabled" needs a real JSON true; the text "true" and the number 1 leave input off.
TEST(InputConfigTest, TextsAndFlagsAreExact) {
  EXPECT_EQ(read_input_config({{"click", "dwell"}}).click, "dwell");
  EXPECT_EQ(read_input_config({{"click", "DWELL"}}).click, "both");
  EXPECT_EQ(read_input_config({{"click", true}}).click, "both");
  EXPECT_EQ(read_input_config({{"pointing", "absolute"}}).pointing, "absolute");
  EXPECT_EQ(read_input_config({{"pointing", "Absolute"}}).pointing, "relative");
  EXPECT_FALSE(read_input_config({{"enabled", "true"}}).enabled);
  EXPECT_FALSE(read_input_config({{"enabled", 1}}).enabled);
  EXPECT_TRUE(read_input_config({{"enabled", true}}).enabled);
}

TEST(InputConfigTest, CameraBoxChoiceHintsAndLook) {
  // Box sides are bounded one by one: 0.6 comes down to 0.45 and -0.2 goes up to 0, while the two
  // sides not given keep 0.15 and 0.1.
  auto c = read_input_config({{"camera", {{"box", {{"top", 0.6}, {"left", -0.2}}}}}});
  EXPECT_EQ(c.top, 0.45);
  EXPECT_EQ(c.left, 0);
  EXPECT_EQ(c.right, 0.15);
  EXPECT_EQ(c.bottom, 0.1);
  // A camera given as plain text is not taken as a device name; it counts as no camera settings,
  // so mirror stays on and no device is chosen.
  c = read_input_config({{"camera", "front"}});
  EXPECT_TRUE(c.mirror);
  EXPECT_FALSE(c.camera);
  // The device id is trimmed, and the missing label stays unset rather than becoming an empty
  // text. Mirror is read separately from the device choice.
  c = read_input_config({{"camera", {{"device_id", "  cam0  "}, {"mirror", false}}}});
  ASSERT_TRUE(c.camera);
  EXPECT_EQ(c.camera->device_id, "cam0");
  EXPECT_FALSE(c.camera->label);
  EXPECT_FALSE(c.mirror);
  // Texts that are blank after trimming count as missing, and with neither an id nor a label there
  // is no choice at all.
  EXPECT_FALSE(read_input_config({{"camera", {{"device_id", "   "}, {"label", ""}}}}).camera);
  // A hints object comes out with exactly the members attract and coach: "other" is dropped and
  // the missing coach becomes null.
  c = read_input_config({{"hints", {{"attract", "  Wave!  "}, {"other", 1}}}});
  EXPECT_EQ(c.hints, (Json{{"attract", "Wave!"}, {"coach", nullptr}}));
  // An empty object still gives both members as null, which differs from a non-object, where the
  // whole of hints is null.
  EXPECT_EQ(read_input_config({{"hints", Json::object()}}).hints, (Json{{"attract", nullptr}, {"coach", nullptr}}));
  EXPECT_TRUE(read_input_config({{"hints", "hi"}}).hints.is_null());
  EXPECT_EQ(read_input_config({{"look", {{"a", 1}, {"b", {2}}}}}).look, (Json{{"a", 1}, {"b", {2}}}));
  EXPECT_TRUE(read_input_config({{"look", Json::array()}}).look.is_null());
}

// In an object the flag's value decides, and loosely: "yes" counts as set, unlike the strict
// "enabled" above. In a list, being a member is enough. A bare text is neither, even when it
// equals the flag's name.
TEST(FlagOfTest, ObjectsListsAndOthers) {
  using interaction::flag_of;
  EXPECT_FALSE(flag_of(Json::object(), "multi_pointer"));
  EXPECT_FALSE(flag_of(Json{{"multi_pointer", false}}, "multi_pointer"));
  EXPECT_TRUE(flag_of(Json{{"multi_pointer", "yes"}}, "multi_pointer"));
  EXPECT_TRUE(flag_of(Json::array({"input", "multi_pointer"}), "multi_pointer"));
  EXPECT_FALSE(flag_of(Json::array({"input"}), "multi_pointer"));
  EXPECT_FALSE(flag_of(Json("multi_pointer"), "multi_pointer"));
}

TEST(EngageTest, WatchLists) {
  // Order is kept while the repeated "a", the id with a space and the number 7 drop out, so one
  // bad entry does not spoil the list. Only an "ids" that is no list gives no result.
  EXPECT_EQ(engage::engagement_ids(Json{{"ids", {"a", "a", "b c", "x:1", 7}}}), (std::vector<std::string>{"a", "x:1"}));
  EXPECT_FALSE(engage::engagement_ids(Json{{"ids", "a"}}));
  Json many = Json::array();
  // 600 distinct ids run past the limit of 500; the first ones are kept, so the last is e499.
  for (int i = 0; i < 600; ++i) many.push_back("e" + std::to_string(i));
  auto ids = engage::engagement_ids(Json{{"ids", many}});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 500u);
  EXPECT_EQ(ids->back(), "e499");
  EXPECT_FALSE(engage::is_engagement_id(std::string(129, 'a')));
  EXPECT_TRUE(engage::is_engagement_id(std::string(128, 'a')));
}

// Reading a message has three outcomes: a Request with the path to fetch, an Immediate answer when
// the engagement id is unusable, or Ignored when there is no "id" to answer to.
TEST(EngageTest, RequestsAndPaths) {
  struct Row {
    Json message;
    std::string path;
  };
  // The fraction of since is cut off and a negative since is left out. Pool is bounded to 20
  // through 1000, so 5 gives 20 and 2500 gives 1000. A pool of 200 is left off the path, and so is
  // 199.5, which would show as 199 if it were cut like since. The display "full" is not passed on.
  const Row rows[] = {
      {{{"id", "r1"}, {"engagement_id", "poll-9"}, {"since", 1700000000123.9}, {"display", "overview"}, {"pool", 5}},
       "/api/player/engage/poll-9?since=1700000000123&display=overview&pool=20"},
      {{{"id", "r"}, {"engagement_id", "e"}, {"pool", 200}}, "/api/player/engage/e"},
      {{{"id", "r"}, {"engagement_id", "e"}, {"pool", 199.5}}, "/api/player/engage/e"},
      {{{"id", "r"}, {"engagement_id", "e"}, {"pool", 2500}}, "/api/player/engage/e?pool=1000"},
      {{{"id", "r"}, {"engagement_id", "e"}, {"since", -1}}, "/api/player/engage/e"},
      {{{"id", "r"}, {"engagement_id", "e"}, {"since", 5}, {"display", "full"}}, "/api/player/engage/e?since=5"},
  };
  for (const auto& r : rows) {
    auto read = engage::read_engagement(r.message);
    // The pointer looks into the variant held by read, so read must outlive it. The assertion ends
    // the test before a null pointer could be used.
    auto* request = std::get_if<engage::Request>(&read);
    ASSERT_TRUE(request) << r.message;
    EXPECT_EQ(request->path, r.path);
    EXPECT_EQ(request->id, r.message["id"]);
  }
  auto bad = engage::read_engagement(Json{{"id", "r2"}, {"engagement_id", "bad id"}});
  ASSERT_TRUE(std::holds_alternative<engage::Immediate>(bad));
  EXPECT_EQ(std::get<engage::Immediate>(bad).answer,
            (Json{{"error", "Not an engagement."}, {"id", "r2"}, {"snapshot", nullptr}, {"type", "engage_result"}}));
  EXPECT_TRUE(std::holds_alternative<engage::Ignored>(engage::read_engagement(Json{{"engagement_id", "e"}})));
  // The second argument decides the result: an object becomes the snapshot, a text becomes the
  // error itself, and other JSON such as a list gives the fixed error.
  EXPECT_EQ(engage::update("q", Json::array())["error"], "No snapshot.");
  EXPECT_EQ(engage::update("q", std::string("Offline."))["error"], "Offline.");
  EXPECT_EQ(engage::update("q", Json{{"n", 1}})["snapshot"], (Json{{"n", 1}}));
}

// A poll needs its poll_id and an empty game_id does not do for a quiz, while a countdown needs no
// id. Unknown types give nothing. An accepted message is wrapped whole under "message".
TEST(EngageTest, LiveMessages) {
  EXPECT_FALSE(engage::read_target("e", Json{{"type", "poll"}}));
  EXPECT_TRUE(engage::read_target("e", Json{{"type", "poll"}, {"poll_id", "p"}}));
  EXPECT_FALSE(engage::read_target("e", Json{{"type", "quiz"}, {"game_id", ""}}));
  EXPECT_FALSE(engage::read_target("e", Json{{"type", "other"}}));
  EXPECT_EQ(engage::read_target("e", Json{{"type", "countdown"}}),
            (Json{{"engagement_id", "e"}, {"message", {{"type", "countdown"}}}, {"type", "engage"}}));
}

// x, y, w and h place the zone on the shared surface; sw and sh are the size of its own stage.
// Their ratio is the scale of its events: w 960 with sw 1920 doubles x.
zones::ZonePlacement placed(std::string id, double x, double y, double w, double h, double sw, double sh) {
  zones::ZonePlacement p;
  p.zone = std::move(id);
  p.x = x;
  p.y = y;
  p.w = w;
  p.h = h;
  p.stage_w = sw;
  p.stage_h = sh;
  return p;
}

// Members of extra overwrite those set here. Without a pointer_id the event belongs to pointer 1.
Json ptr(const std::string& phase, double x, double y, Json extra = Json::object()) {
  Json e{{"kind", "pointer"}, {"phase", phase}, {"x", x}, {"y", y}};
  e.update(extra);
  return e;
}

// Events without a phase show as "-". The order of delivery is kept, so comparisons also check
// which zone hears first.
std::vector<std::string> zones_of(const std::vector<std::pair<std::string, Json>>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.first + ":" + p.second.value("phase", std::string("-")));
  return out;
}

TEST(ZonePointerTest, ZoneEdgesScaleAndBounds) {
  using runtime::zone_deck::pointer_event_json;
  const std::vector<zones::ZonePlacement> halves{placed("A", 0, 0, 960, 1080, 960, 1080),
                                                 placed("B", 960, 0, 960, 1080, 960, 1080)};
  // The caller owns this memory of which zone each pointer is in, and every call reads and updates
  // it.
  runtime::zone_deck::PointerZones pz;
  EXPECT_EQ(zones_of(pointer_event_json(pz, halves, ptr("move", 960, 10))), (std::vector<std::string>{"B:move"}));
  // Without this the pointer would still be hovering in B, and the next move would put a B:cancel
  // before A:move.
  pz.clear();
  EXPECT_EQ(zones_of(pointer_event_json(pz, halves, ptr("move", 959.9, 10))), (std::vector<std::string>{"A:move"}));
  const std::vector<zones::ZonePlacement> quarter{placed("Q", 960, 0, 960, 540, 1920, 1080)};
  pz.clear();
  // The point is taken relative to the zone, then scaled: (1440 - 960) * 1920 / 960 = 960 and 270
  // * 1080 / 540 = 540.
  auto out = pointer_event_json(pz, quarter, ptr("move", 1440, 270));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second["x"], 960.0);
  EXPECT_EQ(out[0].second["y"], 540.0);
  // A point outside the zone is bounded after scaling: x would be 2080 and becomes 1920, y would
  // be 1200 and becomes 1080.
  auto in = runtime::zone_deck::event_in_zone(ptr("move", 2000, 600), quarter[0]);
  EXPECT_EQ(in["x"], 1920.0);
  EXPECT_EQ(in["y"], 1080.0);
}

TEST(ZonePointerTest, CaptureHoverAndCancel) {
  using runtime::zone_deck::pointer_event_json;
  const std::vector<zones::ZonePlacement> halves{placed("A", 0, 0, 960, 1080, 960, 1080),
                                                 placed("B", 960, 0, 960, 1080, 960, 1080)};
  runtime::zone_deck::PointerZones pz;
  // Pressed in A, dragged over B: A only, bounded; up over B goes to A and forgets.
  pointer_event_json(pz, halves, ptr("down", 100, 100));
  auto drag = pointer_event_json(pz, halves, ptr("move", 1500, 100));
  ASSERT_EQ(zones_of(drag), (std::vector<std::string>{"A:move"}));
  EXPECT_EQ(drag[0].second["x"], 960.0);
  EXPECT_EQ(zones_of(pointer_event_json(pz, halves, ptr("up", 1500, 100))), (std::vector<std::string>{"A:up"}));
  // The release erased the entry, so the next move starts afresh with no cancel before it.
  EXPECT_TRUE(pz.empty());
  // Hover from A into B: A's cancel (source "hand", no gesture members), then B's move.
  pointer_event_json(pz, halves, ptr("move", 100, 100, {{"progress", 0.5}, {"dir", "left"}}));
  auto hop = pointer_event_json(pz, halves, ptr("move", 1000, 100, {{"progress", 0.5}, {"closed", true}}));
  ASSERT_EQ(zones_of(hop), (std::vector<std::string>{"A:cancel", "B:move"}));
  EXPECT_EQ(hop[0].second["source"], "hand");
  EXPECT_FALSE(hop[0].second.contains("progress"));
  EXPECT_FALSE(hop[0].second.contains("closed"));
  EXPECT_EQ(hop[1].second["progress"], 0.5);
  // "down" in A for a pointer hovering in B: B's cancel, then A's down, entry pressed.
  auto down = pointer_event_json(pz, halves, ptr("down", 10, 10));
  EXPECT_EQ(zones_of(down), (std::vector<std::string>{"B:cancel", "A:down"}));
  EXPECT_EQ(pz.at(1), (runtime::zone_deck::PointerEntry{"A", true}));
  // No "y": nothing and no change.
  EXPECT_TRUE(pointer_event_json(pz, halves, Json{{"kind", "pointer"}, {"phase", "up"}, {"x", 5}}).empty());
  // An incomplete "up" must not release the press, or A would lose its capture without being told.
  EXPECT_EQ(pz.at(1), (runtime::zone_deck::PointerEntry{"A", true}));
}

TEST(ZonePointerTest, KindsAndPointerIds) {
  using runtime::zone_deck::pointer_event_json;
  const std::vector<zones::ZonePlacement> halves{placed("A", 0, 0, 960, 1080, 960, 1080),
                                                 placed("B", 960, 0, 960, 1080, 960, 1080)};
  runtime::zone_deck::PointerZones pz;
  // A swipe follows its pointer's remembered zone, and here none is remembered yet, so it goes
  // nowhere.
  EXPECT_TRUE(pointer_event_json(pz, halves, Json{{"kind", "swipe"}, {"dir", "left"}}).empty());
  pointer_event_json(pz, halves, ptr("move", 100, 100, {{"pointer_id", 1}}));
  // 2.5, none and 1 are one pointer.
  auto swipe = pointer_event_json(pz, halves, Json{{"kind", "swipe"}, {"pointer_id", 2.5}, {"x", 5000}});
  ASSERT_EQ(swipe.size(), 1u);
  EXPECT_EQ(swipe[0].first, "A");
  // Only pointer events are scaled and bounded; a swipe's x passes through as it came, even far
  // outside the zone.
  EXPECT_EQ(swipe[0].second["x"], 5000);
  auto dwell = pointer_event_json(pz, halves, Json{{"kind", "dwell"}, {"progress", 0.3}});
  ASSERT_EQ(dwell.size(), 1u);
  EXPECT_EQ(dwell[0].first, "A");
  EXPECT_EQ(dwell[0].second, (Json{{"kind", "dwell"}, {"progress", 0.3}}));
  // Presence belongs to no pointer, so every zone gets it, in placement order.
  auto presence = pointer_event_json(pz, halves, Json{{"kind", "presence"}, {"state", "near"}});
  EXPECT_EQ(zones_of(presence), (std::vector<std::string>{"A:-", "B:-"}));
  // Overlapping zones: the later one takes the point.
  const std::vector<zones::ZonePlacement> overlap{placed("A", 0, 0, 1000, 1000, 1000, 1000),
                                                  placed("C", 500, 500, 500, 500, 500, 500)};
  // Pointer 1 still hovers in A here; if kept, that would add an A:cancel before C:move.
  pz.clear();
  EXPECT_EQ(zones_of(pointer_event_json(pz, overlap, ptr("move", 600, 600))), (std::vector<std::string>{"C:move"}));
  // Only an integer that fits counts as an id: 3.0 is stored as a floating-point number and the
  // largest unsigned 64-bit value is too big, so both fall back to 1.
  EXPECT_EQ(runtime::zone_deck::pointer_id_of(Json{{"pointer_id", 3.0}}), 1);
  EXPECT_EQ(runtime::zone_deck::pointer_id_of(Json{{"pointer_id", 18446744073709551615u}}), 1);
  EXPECT_EQ(runtime::zone_deck::pointer_id_of(Json{{"pointer_id", 7}}), 7);
}

TEST(BoothPointerTest, ReadsCompleteRecordsOnly) {
  auto p = booth_host::pointer_kind(Json{{"t", "pointer"}, {"kind", "down"}, {"x", 1.5}, {"y", 0.25}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "down");
  // Booth positions are fractions of the picture bounded at 1, so 1.5 becomes 1.0. An unknown
  // kind, a missing coordinate or another "t" gives no record instead.
  EXPECT_EQ(p->x, 1.0);
  EXPECT_EQ(p->y, 0.25);
  EXPECT_FALSE(booth_host::pointer_kind(Json{{"t", "pointer"}, {"kind", "tap"}, {"x", 0}, {"y", 0}}));
  EXPECT_FALSE(booth_host::pointer_kind(Json{{"t", "pointer"}, {"kind", "up"}, {"x", 0}}));
  EXPECT_FALSE(booth_host::pointer_kind(Json{{"t", "touch"}, {"kind", "up"}, {"x", 0}, {"y", 0}}));
}

// An entry joins two sources by zone id: the booth settings from the stage document, where zones
// are a list, and the facet mode from the selection, where they are keyed by id.
TEST(BoothZoneEntryTest, EntriesFromTheStageAndTheSelection) {
  const Json doc{{"zones",
                  {{{"stage", {{"_id", "z1"}, {"booth", {{"mode", "photobooth"}}}}}},
                   {{"stage", {{"_id", "z2"}}}}}}};
  const Json selection{{"zones",
                        {{"z1", {{"playback", {{"facets", {{"booth", {{"mode", "photobooth"}}}}}}}}},
                         {"z2", {{"playback", {{"facets", {{"booth", {{"mode", 3}}}}}}}}}}}};
  EXPECT_EQ(runtime::zone_booth_entry(zones::Zone{"z1", {}, false}, doc, selection),
            (Json{{"zone_id", "z1"}, {"booth", {{"mode", "photobooth"}}}, {"facet_mode", "photobooth"}}));
  // A zone without booth settings still gets an entry, with nulls; the mode 3 is not a text, so it
  // reads as null too. Only the zone found in neither source gives no entry.
  EXPECT_EQ(runtime::zone_booth_entry(zones::Zone{"z2", {}, false}, doc, selection),
            (Json{{"zone_id", "z2"}, {"booth", nullptr}, {"facet_mode", nullptr}}));
  EXPECT_FALSE(runtime::zone_booth_entry(zones::Zone{"z9", {}, false}, doc, selection));
}

}  // namespace
}  // namespace bx_player
