// The settings layers: the layer rule, resolution, the configuration of the
// heartbeat answers, local changes, the layer view and the watchers.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/base/time.hpp"

namespace bx_player::settings {
namespace {

using bx_test::read_file;
using bx_test::TempDir;
using bx_test::write_file;
namespace fs = std::filesystem;

// Checks how the value in force is picked from the service's layer, the device's local layer and
// the defaults, and how changes to those layers are stored and announced. The first tests hand
// plain data to layer_for and resolve_settings; the later ones drive a PlayerSettings handle,
// where configuration, local changes and clears all alter one State that is then resolved again.
// Saves and notifications are told apart by looking at the file and at the calls collected in
// Fixture. Steps within a handle test build on the state left by the step before, so their order
// matters.
const char* layer_name(Layer l) {
  switch (l) {
    case Layer::remote: return "remote";
    case Layer::local: return "local";
    case Layer::defaults: return "default";
  }
  return "?";
}

// The rows fix the order of the checks. Without a local value the lock and the times do not count:
// the remote value is used, or the default. A locked local value wins outright. An unlocked one
// has to be strictly newer than the service's time, and when that time is missing it wins only if
// the service holds no value.
TEST(LayerRule, Table) {
  struct Case {
    bool in_local, is_locked, in_remote;
    std::optional<std::int64_t> t_r, t_l;
    Layer expected;
  };
  // In the last row the local time is missing and counts as 0, which is later than -1, so the
  // local value stays in force. Against a service time of 0 it would be a tie and lose.
  const Case cases[] = {
      {false, false, true, std::nullopt, std::nullopt, Layer::remote},
      {false, true, true, 5, 9, Layer::remote},
      {false, false, false, 5, std::nullopt, Layer::defaults},
      {false, true, false, std::nullopt, 3, Layer::defaults},  // a lock without a local value
      {true, true, true, 100, 1, Layer::local},
      {true, true, false, 100, 1, Layer::local},
      {true, false, true, std::nullopt, 100, Layer::remote},   // no remote time: the remote value
      {true, false, true, 50, 100, Layer::local},
      {true, false, true, 100, 100, Layer::remote},            // equal times go to the service
      {true, false, true, 101, 100, Layer::remote},
      {true, false, true, 0, std::nullopt, Layer::remote},     // no local time counts as 0
      {true, false, false, std::nullopt, 100, Layer::local},
      {true, false, false, 50, 100, Layer::local},
      {true, false, false, 100, 100, Layer::defaults},         // the service took the key back
      {true, false, false, -1, std::nullopt, Layer::local},
  };
  for (const auto& c : cases) {
    Json remote = Json::object(), local = Json::object();
    KeySet locked;
    TimeMap remote_updated, local_changed;
    if (c.in_remote) remote["volume"] = 10;
    if (c.in_local) local["volume"] = 20;
    if (c.is_locked) locked.insert("volume");
    if (c.t_r) remote_updated["volume"] = *c.t_r;
    if (c.t_l) local_changed["volume"] = *c.t_l;
    // Entries of other keys never matter.
    remote["muted"] = true;
    // 1000 is later than every time in the table, so a rule that looked beyond the asked key would
    // pick the local layer and break rows that expect the remote one.
    local_changed["muted"] = 1000;
    EXPECT_STREQ(layer_name(layer_for("volume", remote, local, locked, remote_updated, local_changed)),
                 layer_name(c.expected))
        << "local " << c.in_local << " locked " << c.is_locked << " remote " << c.in_remote << " t_r "
        << c.t_r.value_or(-999) << " t_l " << c.t_l.value_or(-999);
  }
}

TEST(Resolution, ValuesFromEachLayerAndFallbacks) {
  State s;
  s.remote = Json::parse(R"({"volume": 40, "camera": "off", "cache_reserve_mb": null})");
  s.local = Json::parse(R"({"volume": 70, "log_level": "debug", "daily_restart_min": null})");
  // The local change at 10 is older than the service's at 20, so volume resolves to 40 and not 70.
  // log_level has no service entry, so its local value needs no time to win.
  s.local_changed = {{"volume", 10}};
  s.remote_updated = {{"volume", 20}};
  DeviceSettings r = resolve_settings(s, "local");
  EXPECT_EQ(r.volume, 40u);                      // the newer service change wins
  EXPECT_EQ(r.camera, "off");
  EXPECT_EQ(r.log_level, "debug");
  EXPECT_FALSE(r.cache_reserve_mb.has_value());  // null is none, not the default 512
  EXPECT_FALSE(r.daily_restart_min.has_value());
  EXPECT_EQ(r.environment, "local");
  EXPECT_EQ(r.engage_watch_max, 100u);

  // Values of the wrong kind (a hand-edited file) take their key's fallback.
  State odd;
  // With no remote side and no service times the local layer is in force for each key here, so
  // these odd values do reach the conversion step.
  odd.local = Json::parse(R"({"volume": 5.0, "muted": "yes", "audio_output": 3, "rotation": -90,
                              "cache_limit_mb": 4294967297, "engage_watch_max": 4294967297,
                              "sync_transports": ["lan", 7, "media"], "power": "always",
                              "restart_after_crash": null, "display_name": 12})");
  DeviceSettings o = resolve_settings(odd, "production");
  EXPECT_EQ(o.volume, 100u);
  EXPECT_FALSE(o.muted);
  EXPECT_EQ(o.audio_output, "auto");
  EXPECT_FALSE(o.rotation_override.has_value());
  // 4294967297 is 2^32 + 1: the 64-bit cache limit keeps it whole, while the 32-bit
  // engage_watch_max is left with 1.
  EXPECT_EQ(o.cache_limit_mb, 4294967297u);
  EXPECT_EQ(o.engage_watch_max, 1u);  // the low 32 bits
  // Only the element of the wrong kind is dropped, while a value that is no list at all, as for
  // power, gives an empty list.
  EXPECT_EQ(o.sync_transports, (std::vector<std::string>{"lan", "media"}));
  EXPECT_TRUE(o.power.empty());
  EXPECT_TRUE(o.restart_after_crash);
  EXPECT_FALSE(o.display_name.has_value());
}

// The layer is chosen first, and the configuration rotation comes in between: a local value in
// force beats it, and it beats a remote value. With 90 remote, 270 local, no lock and no times,
// the remote layer is chosen, so a configuration of 180 then wins over 90, and 270 is out of the
// running.
TEST(Resolution, RotationInForce) {
  struct Case {
    const char* name;
    const char* remote;
    const char* local;
    std::optional<std::uint32_t> config;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"nothing", "{}", "{}", std::nullopt, 0},
      {"remote only", R"({"rotation": 90})", "{}", std::nullopt, 90},
      {"configuration beats remote", R"({"rotation": 90})", "{}", 180, 180},
      {"local beats configuration", "{}", R"({"rotation": 270})", 180, 270},
      {"unlocked local gives way to remote", R"({"rotation": 90})", R"({"rotation": 270})", std::nullopt, 90},
      {"remote layer, so the configuration wins", R"({"rotation": 90})", R"({"rotation": 270})", 180, 180},
      {"local null gives the configuration", "{}", R"({"rotation": null})", 180, 180},
      {"configuration 0 counts", R"({"rotation": 90})", "{}", 0, 0},
  };
  for (const auto& c : cases) {
    State s;
    s.remote = Json::parse(c.remote);
    s.local = Json::parse(c.local);
    s.config_rotation = c.config;
    EXPECT_EQ(resolve_settings(s, "production").rotation, c.expected) << c.name;
    s.locked = {"rotation"};  // a locked local value is in force whatever the others say
    // A missing or null local rotation has no number to compare with. The contains check comes
    // first because operator[] on this non-const Json would add the key.
    if (s.local.contains("rotation") && !s.local["rotation"].is_null()) {
      EXPECT_EQ(resolve_settings(s, "production").rotation, s.local["rotation"].get<std::uint32_t>()) << c.name;
    }
  }
}

// A handle over a fresh folder that counts its watcher calls.
struct Fixture {
  // Has to be declared before handle: members are initialised in this order, and handle is loaded
  // from this folder.
  TempDir dir;
  std::shared_ptr<PlayerSettings> handle = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  std::vector<DeviceSettings> seen;
  Fixture() {
    // Captures this, so a Fixture must stay where it was built; a copy would leave the watcher
    // writing to the first one's list.
    handle->watch([this](const DeviceSettings& s) { seen.push_back(s); });
  }
  // A fresh load writes nothing, so the presence of this file shows that a change was saved.
  fs::path file() const { return dir / "settings.json"; }
};

TEST(ApplyRemote, VersionZoneAndRotationReading) {
  struct Case {
    const char* config;
    std::optional<std::int64_t> version;
    std::optional<std::string> tz;
    std::optional<std::uint32_t> rotation;
  };
  // A version counts only as an integer that fits i64, otherwise there is none. Rotation is more
  // lenient: text is trimmed and read, full turns are taken off or added, so 450 becomes 90 and
  // -90 becomes 270, and a member that is present but unusable, such as 45 or null, gives 0
  // instead of none. A zone name is stored without a check that it exists, but an empty one is
  // taken as none.
  const Case cases[] = {
      {R"({"settings": {"version": 7.5}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"settings": {"version": -3}})", -3, std::nullopt, std::nullopt},
      {R"({"settings": {"version": 9223372036854775807}})", 9223372036854775807, std::nullopt, std::nullopt},
      {R"({"settings": {"version": 9223372036854775808}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"settings": {"version": "7"}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"settings": {"tz": ""}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"settings": {"tz": "Not/AZone"}})", std::nullopt, "Not/AZone", std::nullopt},
      {R"({"rotation": "90"})", std::nullopt, std::nullopt, 90},
      {R"({"rotation": " 90 "})", std::nullopt, std::nullopt, 90},
      {R"({"rotation": "45"})", std::nullopt, std::nullopt, 0},
      {R"({"rotation": "sideways"})", std::nullopt, std::nullopt, 0},
      {R"({"rotation": -90})", std::nullopt, std::nullopt, 270},
      {R"({"rotation": 450})", std::nullopt, std::nullopt, 90},
      {R"({"rotation": 90.0})", std::nullopt, std::nullopt, 90},
      {R"({"rotation": null})", std::nullopt, std::nullopt, 0},
      {R"({"rotation": true})", std::nullopt, std::nullopt, 0},
      {R"({"rotation": [90]})", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // A new handle for each row, because a configuration without rotation would keep the one
    // stored by the row before.
    Fixture f;
    f.handle->apply_remote(Json::parse(c.config));
    const State s = f.handle->state();
    EXPECT_EQ(s.remote_version, c.version) << c.config;
    EXPECT_EQ(f.handle->remote_stamp(), c.version) << c.config;
    EXPECT_EQ(s.remote_tz, c.tz) << c.config;
    EXPECT_EQ(f.handle->time_zone(), c.tz) << c.config;
    EXPECT_EQ(s.config_rotation, c.rotation) << c.config;
  }
}

TEST(ApplyRemote, ReplacesTheRemoteSideAndAlwaysSaves) {
  Fixture f;
  // Values and times are filtered apart. volume 300 is out of range and Volume is no known key, so
  // both values go, yet the time 5 of volume stays. 7.9 is cut to 7, -1 is dropped, and 1e300 is
  // held to the largest i64.
  EXPECT_TRUE(f.handle->apply_remote(Json::parse(R"({"settings": {
      "values": {"volume": 300, "muted": true, "environment": "dev", "log_level": "debug", "Volume": 5},
      "updated": {"volume": 5, "muted": 7.9, "log_level": -1, "camera": 1e300, "nope": 3},
      "version": 4, "tz": "Europe/Berlin"}})")));
  State s = f.handle->state();
  EXPECT_EQ(s.remote, Json::parse(R"({"muted": true, "log_level": "debug"})"));
  EXPECT_EQ(s.remote_updated, (TimeMap{{"volume", 5}, {"muted", 7}, {"camera", 9223372036854775807}}));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_TRUE(f.seen[0].muted);
  EXPECT_EQ(f.seen[0].environment, "production");

  // Without "settings" the remote side stays, but the file is written again.
  fs::remove(f.file());
  // The return value tells whether the settings in force changed, not whether a save took place;
  // the file was removed first so that its return proves the write.
  EXPECT_FALSE(f.handle->apply_remote(Json::parse(R"({"other": 1})")));
  EXPECT_TRUE(fs::exists(f.file()));
  EXPECT_EQ(f.handle->state().remote, s.remote);
  // Not even an object: nothing changes, but the state is saved.
  fs::remove(f.file());
  EXPECT_FALSE(f.handle->apply_remote(Json("config")));
  EXPECT_TRUE(fs::exists(f.file()));
  EXPECT_EQ(f.seen.size(), 1u);

  // "settings": [] empties the remote side.
  EXPECT_TRUE(f.handle->apply_remote(Json::parse(R"({"settings": []})")));
  s = f.handle->state();
  EXPECT_TRUE(s.remote.empty());
  EXPECT_TRUE(s.remote_updated.empty());
  EXPECT_FALSE(s.remote_version.has_value());
  EXPECT_FALSE(s.remote_tz.has_value());
  EXPECT_EQ(f.seen.size(), 2u);
  EXPECT_FALSE(f.seen[1].muted);
}

TEST(ApplyRemote, ChangeHiddenByALockedLocalValueIsNoChange) {
  Fixture f;
  DeviceSettings c = f.handle->effective();
  c.volume = 20;
  f.handle->set_local(c, true);
  const std::size_t calls = f.seen.size();
  // The time is far beyond the present clock, so without the lock this service change would win;
  // with it, the new value is stored but stays hidden.
  EXPECT_FALSE(f.handle->apply_remote(Json::parse(
      R"({"settings": {"values": {"volume": 90}, "updated": {"volume": 99999999999999}}})")));
  EXPECT_EQ(f.seen.size(), calls);
  EXPECT_EQ(f.handle->effective().volume, 20u);
  // Unlocked, the newer service change takes over.
  EXPECT_TRUE(f.handle->clear_local("volume").changed);
  EXPECT_EQ(f.handle->effective().volume, 90u);
  EXPECT_FALSE(f.handle->state().locked.contains("volume"));
}

TEST(ApplyRemote, ConfigurationRotationAgainstTheLayers) {
  Fixture f;
  // Two rotations arrive here: the top-level 180 is kept as the configuration's, the 90 belongs to
  // the remote layer and shows up as rotation_override.
  f.handle->apply_remote(Json::parse(R"({"rotation": 180, "settings": {"values": {"rotation": 90}}})"));
  EXPECT_EQ(f.handle->effective().rotation, 180u);
  EXPECT_EQ(f.handle->effective().rotation_override, 90u);
  f.handle->apply_remote(Json::parse(R"({"settings": {"values": {}}})"));
  EXPECT_EQ(f.handle->effective().rotation, 180u);
  EXPECT_FALSE(f.handle->effective().rotation_override.has_value());
  DeviceSettings c = f.handle->effective();
  // The candidate's rotation, not its rotation_override, is altered, and set_local stores it under
  // the rotation key. With no service time against it, the local 90 then beats 180.
  c.rotation = 90;  // a patch of the rotation in force
  EXPECT_TRUE(f.handle->set_local(c, false).changed);
  EXPECT_EQ(f.handle->state().local["rotation"], 90);
  EXPECT_EQ(f.handle->effective().rotation, 90u);
  // Only clear_remote takes the configuration rotation away.
  f.handle->apply_remote(Json::parse(R"({"settings": {}})"));
  EXPECT_EQ(f.handle->state().config_rotation, 180u);
  f.handle->clear_remote();
  EXPECT_FALSE(f.handle->state().config_rotation.has_value());
}

TEST(LocalLayer, TimesAgainstTheService) {
  Fixture f;
  const auto now = static_cast<std::int64_t>(runtime::now_unix_ms());
  // The service changed both keys "now" on its clock, which runs an hour ahead.
  const std::string config = R"({"settings": {"values": {"volume": 40}, "updated": {"volume": )" +
                             std::to_string(now + 3600000) + R"(, "muted": )" + std::to_string(now + 3600000) +
                             "}}}";
  f.handle->apply_remote(Json::parse(config));
  DeviceSettings c = f.handle->effective();
  c.volume = 70;
  c.muted = true;
  f.handle->set_local(c, false);
  // Stamped with the local clock only, the local changes look older: the service wins,
  // and "muted", which the service holds no value for, goes back to its default.
  EXPECT_EQ(f.handle->effective().volume, 40u);
  EXPECT_FALSE(f.handle->effective().muted);
  // With the offset to the service's clock, the same change is the newer one.
  f.handle->set_clock_offset(2 * 3600000);
  c.volume = 71;
  c.muted = true;
  f.handle->set_local(c, false);
  const State s = f.handle->state();
  EXPECT_GE(s.local_changed.at("volume"), now + 2 * 3600000);
  EXPECT_LT(*s.local_at, now + 3600000);  // local_at keeps the local clock
  EXPECT_EQ(f.handle->effective().volume, 71u);
  EXPECT_TRUE(f.handle->effective().muted);
}

TEST(LocalLayer, SetLocalEdgeCases) {
  Fixture f;
  // A candidate equal to the effective record does nothing, even with keep_local.
  auto none = f.handle->set_local(f.handle->effective(), true);
  EXPECT_FALSE(none.changed);
  EXPECT_FALSE(fs::exists(f.file()));
  EXPECT_TRUE(f.seen.empty());
  EXPECT_TRUE(f.handle->state().locked.empty());

  // The only change refused by its rule still stamps, saves and notifies.
  DeviceSettings c = f.handle->effective();
  c.volume = 300;
  auto refused = f.handle->set_local(c, true);
  EXPECT_TRUE(refused.changed);
  EXPECT_TRUE(fs::exists(f.file()));
  EXPECT_EQ(f.seen.size(), 1u);
  State s = f.handle->state();
  EXPECT_TRUE(s.local_at.has_value());
  EXPECT_TRUE(s.local.empty());
  EXPECT_TRUE(s.locked.empty());

  // Accepted values are normalised; keep_local locks them.
  c = f.handle->effective();
  c.display_name = "  Front desk\t";
  c.muted = true;
  f.handle->set_local(c, true);
  s = f.handle->state();
  EXPECT_EQ(s.local, Json::parse(R"({"display_name": "Front desk", "muted": true})"));
  EXPECT_EQ(s.locked, (KeySet{"display_name", "muted"}));
  EXPECT_EQ(s.local_changed.size(), 2u);

  // keep_local false on a locked key that changes unlocks it; unchanged keys keep their lock.
  c = f.handle->effective();
  c.muted = false;
  f.handle->set_local(c, false);
  s = f.handle->state();
  EXPECT_EQ(s.locked, (KeySet{"display_name"}));
  // false is stored as a local value of its own although it is also the default; going back to the
  // default is done by clear_local or reset_local.
  EXPECT_EQ(s.local["muted"], false);
}

TEST(LocalLayer, MergeUnderTheLock) {
  Fixture f;
  f.handle->apply_remote(Json::parse(R"({"settings": {"values": {"volume": 40}}})"));
  DeviceSettings base;
  auto merged = f.handle->merge_local(
      [&](const DeviceSettings& current) -> Result<DeviceSettings> {
        // The callback is given the settings in force, the service's 40 included, and returns a
        // whole record; what gets stored is the difference between the two.
        base = current;
        DeviceSettings c = current;
        c.camera = "off";
        return c;
      },
      true);
  ASSERT_TRUE(merged.ok());
  EXPECT_TRUE(merged->changed);
  EXPECT_EQ(base.volume, 40u);
  // The remote value that was in force is not written back as a local value.
  EXPECT_EQ(f.handle->state().local, Json::parse(R"({"camera": "off"})"));

  auto refused = f.handle->merge_local(
      [](const DeviceSettings&) -> Result<DeviceSettings> { return core_wasm::Error{"That setting is not valid"}; },
      true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "That setting is not valid");
  EXPECT_EQ(f.seen.size(), 2u);
}

TEST(LocalLayer, ClearLocalResetLocalAndClearRemote) {
  Fixture f;
  DeviceSettings c = f.handle->effective();
  c.volume = 10;
  c.camera = "off";
  f.handle->set_local(c, true);
  // Kept for comparison, since clear_local has to leave the time of the last local change as it
  // is.
  const auto local_at = f.handle->state().local_at;
  const std::size_t calls = f.seen.size();

  // muted has no local value, so there is nothing to clear and the watchers stay quiet.
  EXPECT_FALSE(f.handle->clear_local("muted").changed);
  EXPECT_EQ(f.seen.size(), calls);
  EXPECT_TRUE(f.handle->clear_local("volume").changed);
  EXPECT_EQ(f.seen.size(), calls + 1);
  State s = f.handle->state();
  EXPECT_EQ(s.local_at, local_at);
  EXPECT_FALSE(s.local.contains("volume"));
  EXPECT_FALSE(s.locked.contains("volume"));
  EXPECT_FALSE(s.local_changed.contains("volume"));
  EXPECT_EQ(f.handle->effective().volume, 100u);

  // clear_remote keeps the local layer and always saves and notifies.
  f.handle->mark_unhonoured("camera", "no camera");
  fs::remove(f.file());
  EXPECT_TRUE(f.handle->clear_remote().changed);
  EXPECT_TRUE(fs::exists(f.file()));
  EXPECT_EQ(f.seen.size(), calls + 2);
  EXPECT_EQ(f.handle->state().local, Json::parse(R"({"camera": "off"})"));
  // clear_remote also empties the list of settings marked unhonoured, even for camera, whose value
  // is local.
  EXPECT_TRUE(f.handle->state().unhonoured.empty());

  // reset_local empties the local layer with its locks and times.
  EXPECT_TRUE(f.handle->reset_local().changed);
  s = f.handle->state();
  EXPECT_TRUE(s.local.empty());
  EXPECT_TRUE(s.locked.empty());
  EXPECT_TRUE(s.local_changed.empty());
  EXPECT_EQ(f.seen.back().camera, "auto");
  auto reread = PlayerSettings::load(f.dir.path(), [] { return std::string("production"); })->state();
  EXPECT_TRUE(reread.local.empty());
}

TEST(LayerView, FailedLockedAndVersion) {
  Fixture f;
  f.handle->apply_remote(Json::parse(R"({"rotation": 90, "settings": {"values": {"volume": 40}, "version": 3}})"));
  DeviceSettings c = f.handle->effective();
  c.camera = "off";
  f.handle->set_local(c, true);
  std::string reason;
  // Each character takes two bytes in UTF-8, so this tells a limit of 200 characters (400 bytes)
  // from one of 200 bytes, which would keep just 100 of them.
  for (int i = 0; i < 210; ++i) reason += "\u00E9";  // 210 characters, 420 bytes
  f.handle->mark_unhonoured("volume", "no mixer");
  f.handle->mark_unhonoured("muted", "never set");  // no layer holds it: not listed
  f.handle->mark_unhonoured("camera", reason);
  f.handle->mark_unhonoured("volume", "still no mixer");  // replaces and moves to the end
  f.handle->set_shell_flag(true);
  Json v = f.handle->view();
  EXPECT_EQ(v["applied"]["rotation"], 90);
  EXPECT_EQ(v["applied"]["volume"], 40);
  EXPECT_EQ(v["applied"]["camera"], "off");
  // applied lists keys that no layer holds as well, with their defaults; environment is not among
  // them.
  EXPECT_EQ(v["applied"].size(), 26u);
  ASSERT_EQ(v["failed"].size(), 2u);
  EXPECT_EQ(v["failed"][0]["key"], "camera");
  std::string clipped;
  for (int i = 0; i < 200; ++i) clipped += "\u00E9";
  EXPECT_EQ(v["failed"][0]["reason"], clipped);
  EXPECT_EQ(v["failed"][1], Json::parse(R"({"key": "volume", "reason": "still no mixer"})"));
  EXPECT_EQ(v["local"], Json::parse(R"({"camera": "off"})"));
  EXPECT_TRUE(v["local_at"].is_number_integer());
  EXPECT_EQ(v["local_changed"].size(), 1u);
  EXPECT_EQ(v["locked"], Json::parse(R"(["camera"])"));
  EXPECT_EQ(v["needs_restart"], true);
  EXPECT_EQ(v["version"], 3);
  const std::vector<std::string> keys{"applied", "failed", "local", "local_at", "local_changed", "locked",
                                      "needs_restart", "version"};
  std::vector<std::string> got;
  for (auto it = v.begin(); it != v.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);

  // Marking without a reason removes the entry.
  f.handle->mark_unhonoured("camera", std::nullopt);
  EXPECT_EQ(f.handle->view()["failed"].size(), 1u);
}

TEST(Watchers, IdsCountUpAndRunInOrder) {
  TempDir dir;
  auto handle = PlayerSettings::load(dir.path(), nullptr);
  std::vector<int> order;
  EXPECT_EQ(handle->watch([&](const DeviceSettings&) { order.push_back(1); }), 1u);
  EXPECT_EQ(handle->watch([&](const DeviceSettings&) { order.push_back(2); }), 2u);
  EXPECT_EQ(handle->watch([&](const DeviceSettings&) { order.push_back(3); }), 3u);
  handle->notify_watchers(DeviceSettings{});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Watchers, EnvironmentSourceRunsOnEveryResolution) {
  TempDir dir;
  std::string environment = "production";
  int calls = 0;
  // Captures by reference, so the later assignment to environment is seen by the next call. A copy
  // would go on answering production.
  auto handle = PlayerSettings::load(dir.path(), [&] {
    ++calls;
    return environment;
  });
  EXPECT_EQ(handle->effective().environment, "production");
  environment = "local";
  EXPECT_EQ(handle->effective().environment, "local");
  EXPECT_EQ(handle->view()["applied"].contains("environment"), false);
  // Two effective calls and one view: the answer is not kept between calls, and load by itself
  // does not ask.
  EXPECT_EQ(calls, 3);
}

TEST(SupervisorCheck, RestartAfterCrash) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    bool expected;
  };
  // The check works on the folder alone, with no handle, and answers true when nothing readable
  // says otherwise. Where both layers hold the key the layer rule applies: 11 is newer than 10, so
  // the local true wins, but without times the service's false does.
  const Case cases[] = {
      {"no file", nullptr, true},
      {"unreadable file", "{{", true},
      {"empty object", "{}", true},
      {"local false", R"({"local": {"restart_after_crash": false}})", false},
      {"remote false", R"({"remote": {"restart_after_crash": false}})", false},
      {"remote false, local true, no times: the service's value", R"({"remote": {"restart_after_crash": false},
        "local": {"restart_after_crash": true}})", false},
      {"remote false, newer local true", R"({"remote": {"restart_after_crash": false},
        "remote_updated": {"restart_after_crash": 10}, "local": {"restart_after_crash": true},
        "local_changed": {"restart_after_crash": 11}})", true},
      {"remote false, locked local true", R"({"remote": {"restart_after_crash": false},
        "local": {"restart_after_crash": true}, "locked": ["restart_after_crash"]})", true},
      {"wrong kind takes the default", R"({"local": {"restart_after_crash": "no"}})", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "settings.json", c.file);
    EXPECT_EQ(restart_after_crash_enabled(dir.path()), c.expected) << c.name;
    // The check must leave the folder as it found it: an unreadable file keeps its bytes and a
    // missing one is not created.
    EXPECT_EQ(c.file ? read_file(dir / "settings.json") : std::string(), c.file ? c.file : "") << c.name;
    EXPECT_EQ(fs::exists(dir / "settings.json"), c.file != nullptr) << c.name;
  }
}

}  // namespace
}  // namespace bx_player::settings
