// The settings record: value rules, the power schedule, display modes, the
// written form and the reader.

#include <gtest/gtest.h>

#include "bx_player/settings/settings.hpp"

namespace bx_player::settings {
namespace {

// Checks how single setting values are accepted, normalised or refused, and how a whole settings
// record is written to JSON and read back. The value tests feed tables of key, input and expected
// result through one checker that calls validate_value. The record tests build a DeviceSettings,
// pass it through serialize, read or to_map, and compare the outcome, including exact error texts.
// The two halves differ in strictness: the value rules enforce ranges and tidy up input, while the
// reader looks at structure and JSON types, so a volume of 300 reads back unchanged.
struct RuleCase {
  const char* key;
  Json value;
  std::optional<Json> expected;  // none: refused
};

// A refusal becomes the bare word refused. An accepted string is dumped with its quotes, so it
// can't be mistaken for a refusal, and an accepted null shows up as null.
std::string text_of(const std::optional<Json>& v) { return v ? v->dump() : std::string("refused"); }

// Runs each row through validate_value and compares the results as dumped text. Expectations are
// non-fatal, so one wrong row doesn't hide the ones after it, and the key and input are printed to
// identify the row.
void check_rules(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    auto got = validate_value(c.key, c.value);
    EXPECT_EQ(text_of(got), text_of(c.expected)) << c.key << " " << c.value.dump();
    // Both sides must hold a value before they are dereferenced; a mismatch between accepted and
    // refused was already reported by the text comparison.
    if (got && c.expected) {
      // An accepted whole number comes back as a JSON integer.
      EXPECT_EQ(got->is_number_float(), c.expected->is_number_float()) << c.key << " " << c.value.dump();
    }
  }
}

const Json null = nullptr;
// An empty optional, unlike Json(nullptr) in the expected column, which is a held value meaning
// that null itself was accepted for the key.
const std::optional<Json> refused = std::nullopt;

// Accepted angles wrap into 0, 90, 180 or 270: -90 gives 270 and 450 gives 90. Numeric text is
// parsed after trimming, with a sign or exponent allowed, so "9e1" is 90, but hex, units and
// non-finite numbers are refused. Null passes through as null.
TEST(ValueRules, Rotation) {
  check_rules({
      {"rotation", -90, Json(270)},        {"rotation", 450, Json(90)},         {"rotation", 720, Json(0)},
      {"rotation", 0, Json(0)},            {"rotation", 180.0, Json(180)},      {"rotation", "90.0", Json(90)},
      {"rotation", " 180 ", Json(180)},    {"rotation", "+270", Json(270)},     {"rotation", "-90", Json(270)},
      {"rotation", "9e1", Json(90)},       {"rotation", 45, refused},           {"rotation", 90.5, refused},
      {"rotation", "NaN", refused},        {"rotation", "inf", refused},        {"rotation", "", refused},
      {"rotation", "abc", refused},        {"rotation", "0x5A", refused},       {"rotation", "90 deg", refused},
      {"rotation", null, Json(nullptr)},   {"rotation", true, refused},         {"rotation", Json::array(), refused},
  });
}

// Two policies sit side by side. Volume, the cache sizes and the restart minute refuse anything
// out of range, while engage_watch_max rounds halves up and then clamps to 1 to 500: 2.5 gives 3,
// 0.4 rounds to 0 and is raised to 1, 1000 drops to 500. Null is accepted only for the cache and
// restart keys here, and numeric text for none of them.
TEST(ValueRules, WholeNumbers) {
  check_rules({
      {"volume", 0, Json(0)},                     {"volume", 100, Json(100)},
      {"volume", 100.0, Json(100)},               {"volume", 100.5, refused},
      {"volume", -1, refused},                    {"volume", 101, refused},
      {"volume", "50", refused},                  {"volume", null, refused},
      {"cache_limit_mb", 255, refused},           {"cache_limit_mb", 256, Json(256)},
      {"cache_limit_mb", 1048576, Json(1048576)}, {"cache_limit_mb", 1048577, refused},
      {"cache_limit_mb", null, Json(nullptr)},    {"cache_reserve_mb", 0, Json(0)},
      {"cache_reserve_mb", null, Json(nullptr)},  {"cache_reserve_mb", 1048577, refused},
      {"daily_restart_min", 0, Json(0)},          {"daily_restart_min", 1439, Json(1439)},
      {"daily_restart_min", 1440, refused},       {"daily_restart_min", null, Json(nullptr)},
      {"engage_watch_max", 0, Json(1)},           {"engage_watch_max", 0.4, Json(1)},
      {"engage_watch_max", 1.5, Json(2)},         {"engage_watch_max", 2.5, Json(3)},
      {"engage_watch_max", -7, Json(1)},          {"engage_watch_max", 1000, Json(500)},
      {"engage_watch_max", 250, Json(250)},       {"engage_watch_max", null, refused},
      {"engage_watch_max", "10", refused},
  });
}

// Nothing is coerced for these keys: 1 and "true" don't count as booleans, and words must match
// exactly, with no trimming or case folding.
TEST(ValueRules, SwitchesAndWords) {
  check_rules({
      {"muted", true, Json(true)},
      {"restart_after_crash", false, Json(false)},
      {"memory_restart", 1, refused},
      {"firmware_auto_update", null, refused},
      {"daily_restart_full", "true", refused},
      {"audio_output", "bluetooth", Json("bluetooth")},
      {"audio_output", "Auto", refused},
      {"audio_output", " auto", refused},
      {"render_tier", "lite", Json("lite")},
      {"bundle_channel", "beta", Json("beta")},
      {"bundle_channel", "nightly", refused},
      {"log_level", "debug", Json("debug")},
      {"log_level", "INFO", refused},
      {"log_level", "trace", refused},
      {"boot_animation", "off", Json("off")},
      {"camera", "off", Json("off")},
      {"camera", 0, refused},
      {"camera_load", "high", Json("high")},
      {"camera_load", null, refused},
  });
}

// Transports are deduplicated and put in the fixed order realtime, lan, media; one bad element
// refuses the whole list, and an empty list stays distinct from null. Pin and host are trimmed,
// and the host is lower-cased before its characters are checked, which is why the Kelvin sign
// passes as "k" while "ü" is refused.
TEST(ValueRules, TransportsPinAndHost) {
  // Each pair of lengths straddles a limit: 64 characters is the longest pin and 253 the longest
  // host, and one more is refused rather than cut.
  const std::string pin64(64, 'a');
  const std::string pin65(65, 'a');
  const std::string host253(253, 'h');
  const std::string host254(254, 'h');
  check_rules({
      {"sync_transports", Json::array({"lan", "lan", "media", "realtime"}), Json::array({"realtime", "lan", "media"})},
      {"sync_transports", Json::array({"media", "lan"}), Json::array({"lan", "media"})},
      {"sync_transports", Json::array(), Json::array()},
      {"sync_transports", Json::array({"LAN"}), refused},
      {"sync_transports", Json::array({"lan", 1}), refused},
      {"sync_transports", "lan", refused},
      {"sync_transports", null, Json(nullptr)},
      {"renderer_pin", "  rel-2.4_b ", Json("rel-2.4_b")},
      {"renderer_pin", "-rel", refused},
      {"renderer_pin", "", refused},
      {"renderer_pin", "rel 2", refused},
      {"renderer_pin", pin64, Json(pin64)},
      {"renderer_pin", pin65, refused},
      {"renderer_pin", null, Json(nullptr)},
      {"net_check_host", " Check-HOST ", Json("check-host")},
      {"net_check_host", "::1", Json("::1")},
      {"net_check_host", "\u212Aiosk.example", Json("kiosk.example")},  // KELVIN SIGN lower-cases to "k"
      {"net_check_host", "b\u00FCcher.example", refused},
      {"net_check_host", "a_b", refused},
      {"net_check_host", "a b", refused},
      {"net_check_host", host253, Json(host253)},
      {"net_check_host", host254, refused},
  });
}

// Texts are repaired rather than refused, except for a non-string. Trimming comes before control
// characters turn into spaces, so the trailing U+0001 in one row survives as a trailing space. A
// name that is empty after trimming becomes null.
TEST(ValueRules, Texts) {
  // Two different letters show which end is cut: the first 80 characters stay, so all 60 x and 20
  // of the 40 y remain.
  const std::string long100 = std::string(60, 'x') + std::string(40, 'y');
  std::string umlauts;
  // Each "ä" takes two bytes in UTF-8, so 600 of them are 1200 bytes. The expected 500 letters,
  // 1000 bytes, show that the notes limit counts characters, not bytes.
  for (int i = 0; i < 600; ++i) umlauts += "\u00E4";
  std::string umlauts500;
  for (int i = 0; i < 500; ++i) umlauts500 += "\u00E4";
  check_rules({
      {"display_name", "  ", Json(nullptr)},
      {"display_name", "", Json(nullptr)},
      {"display_name", "a\tb", Json("a b")},
      {"display_name", "  Lobby  left ", Json("Lobby  left")},
      {"display_name", "x\u0085y\u007Fz\u0001", Json("x y z ")},
      {"display_name", long100, Json(std::string(60, 'x') + std::string(20, 'y'))},
      {"display_name", 5, refused},
      {"display_name", null, Json(nullptr)},
      {"notes", umlauts, Json(umlauts500)},
  });
}

// A mode is trimmed, lower-cased and rewritten as width x height @ rate, with 60 filled in when
// the rate is absent and leading zeros dropped, so "0640x0480@024" becomes "640x480@24". The
// smallest accepted parts are 640, 480 and 24. A width too big for 32 bits must be refused, not
// wrapped into range.
TEST(ValueRules, DisplayModes) {
  check_rules({
      {"display_mode", "AUTO", Json("auto")},
      {"display_mode", "  1920X1080 ", Json("1920x1080@60")},
      {"display_mode", "3840x2160@30", Json("3840x2160@30")},
      {"display_mode", "0640x0480@024", Json("640x480@24")},
      {"display_mode", "800x600@75", Json("800x600@75")},
      {"display_mode", "7680x4320@120", Json("7680x4320@120")},
      {"display_mode", "639x480", refused},
      {"display_mode", "640x479", refused},
      {"display_mode", "7681x4320", refused},
      {"display_mode", "640x480@23", refused},
      {"display_mode", "640x480@121", refused},
      {"display_mode", "1920x1080@", refused},
      {"display_mode", "1920*1080", refused},
      {"display_mode", "x1080", refused},
      {"display_mode", "1920x1080x", refused},
      {"display_mode", "1920x1080@60@60", refused},
      {"display_mode", "+1920x1080", refused},
      {"display_mode", "99999999999x1080", refused},
      {"display_mode", 1080, refused},
      {"display_mode_kept", "1280x720", Json("1280x720@60")},
      {"display_mode_kept", null, Json(nullptr)},
  });
}

TEST(ValueRules, Power) {
  // Deliberately untidy input: a repeated day, days out of order and an unknown field. The normal
  // form below has days 0 and 1 once each, in order, and no note.
  Json window = {{"days", {1, 1, 0}}, {"off_min", 1320}, {"on_min", 420}, {"note", "ignored"}};
  Json normal = Json::array({Json{{"days", {0, 1}}, {"off_min", 1320}, {"on_min", 420}}});
  // Builds a one-window schedule from a copy of the good window with a single field replaced, so a
  // refusal can be traced to that field. Setting on_min to 1320 makes it equal to off_min, and
  // such a window is refused.
  auto with = [&](const char* k, Json v) {
    Json w = window;
    w[k] = std::move(v);
    return Json::array({w});
  };
  // The limit is on the number of windows: seven identical ones are accepted and kept without
  // merging, and an eighth refuses the whole schedule.
  Json seven = Json::array();
  for (int i = 0; i < 7; ++i) seven.push_back(window);
  Json eight = seven;
  eight.push_back(window);
  Json seven_normal = Json::array();
  for (int i = 0; i < 7; ++i) seven_normal.push_back(normal[0]);
  check_rules({
      {"power", Json::array(), Json::array()},
      {"power", Json::array({window}), normal},
      {"power", with("off_min", 1320.0), normal},
      {"power", with("days", Json::array()), refused},
      {"power", with("days", {7}), refused},
      {"power", with("days", {-1}), refused},
      {"power", with("days", {1.5}), refused},
      {"power", with("on_min", 1320), refused},
      {"power", with("on_min", 1440), refused},
      {"power", with("off_min", "1320"), refused},
      {"power", Json::array({window, 5}), refused},
      {"power", Json::array({Json{{"days", {1}}, {"off_min", 60}}}), refused},
      {"power", seven, seven_normal},
      {"power", eight, refused},
      {"power", window, refused},
      {"power", null, Json(nullptr)},
  });
}

// Refusal must depend on the key alone, so each key is tried with several value types, including
// 100, which "volume" would accept. Key matching is exact in case and spacing.
TEST(ValueRules, KeysOutsideTheLayers) {
  for (const char* key : {"environment", "rotation_override", "Volume", "volume ", "", "foo"}) {
    for (const Json& v : {Json(100), Json("production"), Json(nullptr), Json(true)})
      EXPECT_FALSE(validate_value(key, v).has_value()) << key << " " << v.dump();
  }
  // The written record has 28 keys, two more than this list; environment and rotation_override are
  // record fields that validate_value refuses.
  EXPECT_EQ(layered_keys.size(), 26u);
  for (auto key : layered_keys) EXPECT_TRUE(is_layered_key(key)) << key;
}

TEST(Record, WrittenFormOfTheDefaults) {
  const Json written = DeviceSettings{}.serialize();
  const Json expected = Json::parse(R"({
    "audio_output": "auto", "boot_animation": "cinematic", "bundle_channel": "stable",
    "cache_limit_mb": null, "cache_reserve_mb": 512, "camera": "auto", "camera_load": "normal",
    "daily_restart_full": false, "daily_restart_min": 240, "display_mode": null,
    "display_mode_kept": null, "display_name": null, "engage_watch_max": 100,
    "environment": "production", "firmware_auto_update": false, "log_level": "info",
    "memory_restart": false, "muted": false, "net_check_host": null, "notes": null, "power": [],
    "render_tier": "auto", "renderer_pin": null, "restart_after_crash": true, "rotation": 0,
    "rotation_override": null, "sync_transports": null, "volume": 100})");
  // JSON object comparison ignores the order of keys, so the order is pinned separately on the
  // dumped text below.
  EXPECT_EQ(written, expected);
  // Keys come out in byte order, not in declaration order.
  EXPECT_EQ(written.dump().substr(0, 24), "{\"audio_output\":\"auto\",\"");
  EXPECT_EQ(written.size(), 28u);
}

// Covers both input forms of the reader, using values that differ from the defaults so that a
// field lost on the way shows up as an inequality.
TEST(Record, ReadsBackWhatItWrites) {
  DeviceSettings s;
  s.rotation = 90;
  s.rotation_override = 90;
  s.volume = 300;  // the reader applies no value rules
  s.cache_limit_mb = 4096;
  // The default is 512, so this proves that a written null reads back as none and isn't replaced
  // by the default.
  s.cache_reserve_mb.reset();
  s.sync_transports = std::vector<std::string>{"lan"};
  s.power = {PowerWindow{{0, 6}, 600, 1080}, PowerWindow{{1}, 1320, 420}};
  s.daily_restart_min.reset();
  s.display_name = "Lobby";
  s.environment = "dev";
  auto back = DeviceSettings::read(s.serialize());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), s);

  // The array form: the 28 values in declaration order.
  const Json object = s.serialize();
  Json array = Json::array();
  // The array form carries no names, so position alone decides which field a value lands in. This
  // list must follow the order the reader expects; object order can't be used, as the keys come
  // out sorted there.
  for (const char* k : {"rotation", "rotation_override", "volume", "muted", "audio_output", "render_tier",
                        "cache_limit_mb", "cache_reserve_mb", "sync_transports", "bundle_channel", "renderer_pin",
                        "power", "daily_restart_min", "log_level", "net_check_host", "display_name", "notes",
                        "boot_animation", "camera", "camera_load", "engage_watch_max", "restart_after_crash",
                        "memory_restart", "daily_restart_full", "firmware_auto_update", "display_mode",
                        "display_mode_kept", "environment"})
    array.push_back(object.at(k));
  auto from_array = DeviceSettings::read(array);
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(from_array.value(), s);
}

// Pins the exact error texts, as well as the inputs that must still read. The reader is stricter
// on types than the value rules: 5.0 is refused for volume even though it is whole. Text fields
// likewise take no numbers.
TEST(Record, ReaderRefusals) {
  const Json base = DeviceSettings{}.serialize();
  struct Case {
    const char* name;
    std::function<Json()> make;
    const char* error;  // nullptr: reads
  };
  // Works on a copy of the default record, so removed keys don't carry over to the next case.
  auto without = [&](std::initializer_list<const char*> keys) {
    Json v = base;
    for (auto k : keys) v.erase(k);
    return v;
  };
  auto with = [&](const char* k, Json x) {
    Json v = base;
    v[k] = std::move(x);
    return v;
  };
  // Removing environment, muted and volume must report volume, the earliest of them in declaration
  // order, though muted sorts before it. 4294967296 is 2^32, one above the largest u32, and 256 is
  // one above the largest u8.
  const Case cases[] = {
      {"no volume", [&] { return without({"volume"}); }, "missing field `volume`"},
      {"first missing in declaration order", [&] { return without({"environment", "muted", "volume"}); },
       "missing field `volume`"},
      {"no notes", [&] { return without({"notes"}); }, nullptr},
      {"negative rotation", [&] { return with("rotation", -1); }, "invalid value: integer `-1`, expected u32"},
      {"volume with a fraction", [&] { return with("volume", 5.0); },
       "invalid type: floating point `5.0`, expected u32"},
      {"text for a number", [&] { return with("volume", "5"); }, "invalid type: string \"5\", expected u32"},
      {"number for a text", [&] { return with("camera", 1); }, "invalid type: integer `1`, expected a string"},
      {"too large", [&] { return with("rotation", 4294967296); },
       "invalid value: integer `4294967296`, expected u32"},
      {"extra key", [&] { return with("foo", 1); }, nullptr},
      {"window without on_min", [&] { return with("power", Json::array({Json{{"days", {1}}, {"off_min", 1}}})); },
       "missing field `on_min`"},
      {"day above 255", [&] { return with("power", Json::array({Json{{"days", {256}}, {"off_min", 1}, {"on_min", 2}}})); },
       "invalid value: integer `256`, expected u8"},
      {"window as a short array", [&] { return with("power", Json::array({Json::array({Json::array({1}), 1})})); },
       "invalid length 2, expected struct PowerWindow with 3 elements"},
      {"short array", [] { return Json::array({0, nullptr, 100}); },
       "invalid length 3, expected struct DeviceSettings with 28 elements"},
      {"not an object", [] { return Json("x"); }, "invalid type: string \"x\", expected struct DeviceSettings"},
  };
  for (const auto& c : cases) {
    auto read = DeviceSettings::read(c.make());
    if (c.error) {
      // Stops the test if the read succeeded, since the next line asks for an error that would not
      // be there.
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    } else {
      // The streamed error is evaluated only when the expectation fails, so error() isn't called
      // on a successful read.
      EXPECT_TRUE(read.ok()) << c.name << ": " << read.error();
    }
  }
  // A missing optional key gives none, not the default.
  auto read = DeviceSettings::read(without({"cache_reserve_mb", "daily_restart_min", "notes"}));
  ASSERT_TRUE(read.ok());
  // The default here is 512 and for the restart minute 240, so a reader that filled in defaults
  // would fail both checks.
  EXPECT_FALSE(read->cache_reserve_mb.has_value());
  EXPECT_FALSE(read->daily_restart_min.has_value());
  auto loud = DeviceSettings::read(with("volume", 300));
  ASSERT_TRUE(loud.ok());
  EXPECT_EQ(loud->volume, 300u);
}

// The map differs from the written record in two ways: its rotation entry comes from
// rotation_override, and an empty power schedule appears as null where serialize writes an empty
// array.
TEST(Record, SettingsMapHoldsTheLayeredKeys) {
  DeviceSettings s;
  s.rotation = 180;  // the rotation in force does not reach the map
  Json m = s.to_map();
  EXPECT_EQ(m.size(), 26u);
  // Together with the size of 26 this shows that the map holds the layered keys and nothing else.
  for (auto key : layered_keys) EXPECT_TRUE(m.contains(key)) << key;
  EXPECT_EQ(m["rotation"], nullptr);
  EXPECT_EQ(m["power"], nullptr);
  EXPECT_EQ(m["cache_reserve_mb"], 512);
  s.rotation_override = 270;
  s.power = {PowerWindow{{2}, 10, 20}};
  m = s.to_map();
  // The override of 270 appears, not the 180 still held in the rotation field.
  EXPECT_EQ(m["rotation"], 270);
  EXPECT_EQ(m["power"], Json::parse(R"([{"days":[2],"off_min":10,"on_min":20}])"));
}

}  // namespace
}  // namespace bx_player::settings
