// "settings.json": its exact form, its reader, and what a restart reads back.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::settings {
namespace {

using bx_test::read_file;
using bx_test::TempDir;
using bx_test::write_file;
namespace fs = std::filesystem;

// Pins the exact text of the saved settings and checks that reading it gives back the state it
// came from. The tests save through save_state or through a PlayerSettings handle on a temporary
// folder, then compare the raw bytes, parse them with read_state, or load a second handle on the
// same folder, which stands for a restart. The two expected texts belong to a default State and to
// filled_state(), so a new stored field has to be added to both. No folder is shared between
// tests.
constexpr const char* empty_file = R"({
  "remote": {},
  "remote_updated": {},
  "remote_version": null,
  "remote_tz": null,
  "config_rotation": null,
  "local": {},
  "locked": [],
  "local_at": null,
  "local_changed": {}
})";

// Sets the nine stored fields and leaves the three unstored ones at their defaults, because the
// round trips below compare whole State values and would fail on anything the file does not hold.
State filled_state() {
  State s;
  s.remote = Json::parse(R"({"volume": 40, "muted": true,
                             "power": [{"days": [1], "off_min": 1320, "on_min": 420}]})");
  s.remote_updated = {{"volume", 1700000000000}, {"muted", -5}};
  s.remote_version = -3;
  s.remote_tz = "Europe/Berlin";
  s.config_rotation = 90;
  s.local = Json::parse(R"({"display_name": "Lobby \"A\"", "camera": "off"})");
  s.locked = {"display_name", "camera"};
  s.local_at = 1700000000123;
  s.local_changed = {{"display_name", 1700000000200}, {"camera", 1700000000100}};
  return s;
}

// Top-level fields keep a fixed order, remote side before local side, while keys inside the maps
// and the locked set are sorted, whatever order they were given in. The text is a raw string, so
// the backslashes around A are bytes of the file.
constexpr const char* filled_file = R"({
  "remote": {
    "muted": true,
    "power": [
      {
        "days": [
          1
        ],
        "off_min": 1320,
        "on_min": 420
      }
    ],
    "volume": 40
  },
  "remote_updated": {
    "muted": -5,
    "volume": 1700000000000
  },
  "remote_version": -3,
  "remote_tz": "Europe/Berlin",
  "config_rotation": 90,
  "local": {
    "camera": "off",
    "display_name": "Lobby \"A\""
  },
  "locked": [
    "camera",
    "display_name"
  ],
  "local_at": 1700000000123,
  "local_changed": {
    "camera": 1700000000100,
    "display_name": 1700000000200
  }
})";

TEST(SettingsFile, ExactBytes) {
  EXPECT_EQ(state_file_text(State{}), empty_file);
  EXPECT_EQ(state_file_text(filled_state()), filled_file);
}

TEST(SettingsFile, SavedFileReadsBackToTheSameState) {
  TempDir dir;
  for (const State& s : {State{}, filled_state()}) {
    ASSERT_TRUE(save_state(dir / "settings.json", s).ok());
    auto document = store::read_json_file(dir / "settings.json");
    ASSERT_TRUE(document.has_value());
    auto back = read_state(*document);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), s);
    EXPECT_EQ(read_file(dir / "settings.json"), state_file_text(s));
  }
  EXPECT_EQ(bx_test::list_dir(dir.path()), "settings.json");
}

// read_state is strict about the shape, such as maps, integers and their ranges, but leaves the
// setting values unjudged: a volume of "loud" reads, and resolution deals with it later. Missing
// members keep their defaults and unknown ones are skipped.
TEST(SettingsFile, Reader) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The array form fills the fields in file order, so ten elements are one more than the nine
  // fields and fail. A time of 1e3 is a whole number, but its spelling makes it floating point, so
  // it is refused too. 9223372036854775808 is one above the largest i64.
  const Case cases[] = {
      {"empty object", "{}", nullptr},
      {"extra member", R"({"comment": "hand edited", "remote": {"volume": 5}})", nullptr},
      {"layer values of any kind", R"({"local": {"volume": "loud", "x": [1.5, null]}})", nullptr},
      {"array form", R"([{}, {}, 7, "UTC", 180])", nullptr},
      {"locked twice", R"({"locked": ["muted", "muted"]})", nullptr},
      {"negative rotation", R"({"config_rotation": -90})", "invalid value: integer `-90`, expected u32"},
      {"rotation with a fraction", R"({"config_rotation": 90.0})",
       "invalid type: floating point `90.0`, expected u32"},
      {"null remote", R"({"remote": null})", "invalid type: null, expected a map"},
      {"number in locked", R"({"locked": ["muted", 3]})", "invalid type: integer `3`, expected a string"},
      {"time with a fraction", R"({"remote_updated": {"volume": 1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {"time with an exponent", R"({"local_changed": {"volume": 1e3}})",
       "invalid type: floating point `1000.0`, expected i64"},
      {"version too large", R"({"remote_version": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"null locked", R"({"locked": null})", "invalid type: null, expected a sequence"},
      {"text tz", R"({"remote_tz": 5})", "invalid type: integer `5`, expected a string"},
      {"ten elements", "[{}, {}, null, null, null, {}, [], null, {}, 1]", "invalid length 10, expected fewer elements in array"},
      {"a number", "5", "invalid type: integer `5`, expected struct State"},
  };
  for (const auto& c : cases) {
    auto read = read_state(Json::parse(c.text));
    if (c.error) {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(read.ok()) << c.name << ": " << read.error();
    }
  }
  // Position decides the field here: 7 is third and becomes remote_version, 180 is fifth and
  // becomes config_rotation, and the four fields after it keep their defaults.
  auto arr = read_state(Json::parse(R"([{}, {}, 7, "UTC", 180])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->remote_version, 7);
  EXPECT_EQ(arr->remote_tz, "UTC");
  EXPECT_EQ(arr->config_rotation, 180u);
  EXPECT_TRUE(arr->local.empty());
  auto twice = read_state(Json::parse(R"({"locked": ["muted", "muted"]})"));
  EXPECT_EQ(twice->locked, (KeySet{"muted"}));
}

TEST(SettingsFile, UnreadableFileStaysUntilTheFirstSave) {
  const char* bad_files[] = {
      "{\"remote\": ",                       // cut short
      R"({"config_rotation": -90})",          // wrong shape
      R"({"remote_updated": {"volume": 1.5}})",
      "null",
  };
  for (const char* bad : bad_files) {
    TempDir dir;
    write_file(dir / "settings.json", bad);
    auto handle = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
    // A file that cannot be read does not fail the load: the handle starts from the default State,
    // which is why the volume is 100.
    EXPECT_EQ(handle->state(), State{}) << bad;
    EXPECT_EQ(handle->effective().volume, 100u) << bad;
    // A restart reads it again and leaves it alone.
    auto again = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
    EXPECT_EQ(read_file(dir / "settings.json"), bad);
    // The first change replaces it whole.
    auto change = handle->clear_remote();
    // clear_remote reports a change and saves even when the remote side is already empty, so it
    // forces a write without altering the state.
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(read_file(dir / "settings.json"), empty_file) << bad;
  }
}

TEST(SettingsFile, LeftOverTemporaryFileLosesNothing) {
  TempDir dir;
  const State s = filled_state();
  ASSERT_TRUE(save_state(dir / "settings.json", s).ok());
  // A crash between writing the temporary file and the rename leaves it behind,
  // cut short; the settings in force are the ones before.
  const std::string next = state_file_text(State{});
  // Half of the text ends before the closing brace, so reading this file in place of settings.json
  // would fail.
  write_file(dir / "settings.json.tmp", next.substr(0, next.size() / 2));
  auto handle = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  State loaded = handle->state();
  EXPECT_EQ(loaded, s);
  EXPECT_EQ(handle->effective().display_name, "Lobby \"A\"");
  // The next save reuses the temporary file and leaves only the settings file.
  handle->set_shell_flag(true);
  EXPECT_TRUE(handle->clear_local("camera").changed);
  EXPECT_EQ(bx_test::list_dir(dir.path()), "settings.json");
  auto after = PlayerSettings::load(dir.path(), [] { return std::string("production"); })->state();
  EXPECT_FALSE(after.local.contains("camera"));
  EXPECT_EQ(after.remote, s.remote);
}

TEST(SettingsFile, FailedSaveIsReportedAndLoggedAndTheChangeHolds) {
  TempDir dir;
  // A file cannot be renamed over a directory that has something in it, so the save fails at its
  // last step.
  fs::create_directories(dir / "settings.json" / "in-the-way");
  log::RecordGuard logs;
  auto handle = PlayerSettings::load(dir.path(), [] { return std::string("production"); });
  DeviceSettings candidate = handle->effective();
  candidate.volume = 30;
  auto change = handle->set_local(candidate, false);
  // changed and save_error are separate answers: the first speaks of the settings in memory, the
  // second of the disk, and a caller has to look at both.
  EXPECT_TRUE(change.changed);
  ASSERT_TRUE(change.save_error.has_value());
  EXPECT_NE(change.save_error->find("rename"), std::string::npos) << *change.save_error;
  EXPECT_EQ(handle->effective().volume, 30u);
  EXPECT_TRUE(logs.recorder().contains(log::Level::warn, "settings: could not write "));

  // Once the way is clear, the next save writes the whole state.
  fs::remove_all(dir / "settings.json");
  // The candidate still carries volume 30, equal to the value in force, so muted is the only new
  // change; finding 30 after the reload shows that the earlier unsaved change was written too.
  candidate.muted = true;
  change = handle->set_local(candidate, false);
  EXPECT_FALSE(change.save_error.has_value());
  auto reread = PlayerSettings::load(dir.path(), [] { return std::string("production"); })->effective();
  EXPECT_EQ(reread.volume, 30u);
  EXPECT_TRUE(reread.muted);
}

TEST(SettingsFile, RestartReadsBackEverything) {
  TempDir dir;
  auto handle = PlayerSettings::load(dir.path(), [] { return std::string("dev"); });
  // Must come before set_local, since the offset is added to the time stamps at the moment of the
  // change.
  handle->set_clock_offset(5000);
  ASSERT_TRUE(handle->apply_remote(Json::parse(R"({
    "rotation": 180,
    "settings": {"values": {"volume": 40, "muted": true, "camera_load": "high",
                            "power": [{"days": [6, 0], "off_min": 1320, "on_min": 420}]},
                 "updated": {"volume": 10, "muted": 20},
                 "version": 12, "tz": "Europe/Berlin"}})")));
  DeviceSettings candidate = handle->effective();
  candidate.display_name = "Entrance";
  candidate.volume = 55;
  // Given in reverse order; the value in force comes back sorted as lan, media.
  candidate.sync_transports = std::vector<std::string>{"media", "lan"};
  EXPECT_TRUE(handle->set_local(candidate, true).changed);
  handle->mark_unhonoured("volume", "no mixer");  // kept in memory only
  handle->set_shell_flag(true);

  const State before = handle->state();
  const DeviceSettings effective = handle->effective();
  auto restarted = PlayerSettings::load(dir.path(), [] { return std::string("dev"); });
  State after = restarted->state();
  // The stored fields come back whole; the three unstored ones start afresh.
  State expected = before;
  expected.unhonoured.clear();
  expected.clock_offset = 0;
  expected.needs_restart = false;
  EXPECT_EQ(after, expected);
  EXPECT_EQ(restarted->effective(), effective);
  EXPECT_EQ(restarted->time_zone(), "Europe/Berlin");
  EXPECT_EQ(restarted->remote_stamp(), 12);
  // No layer holds a rotation, so the 180 from the top level of the configuration is in force.
  EXPECT_EQ(effective.rotation, 180u);
  EXPECT_EQ(effective.volume, 55u);
  EXPECT_EQ(effective.sync_transports, (std::vector<std::string>{"lan", "media"}));
  EXPECT_EQ(effective.environment, "dev");
  // local_at keeps the device clock while local_changed has the offset added, so a change made at
  // 1700000000000 would be stamped 1700000005000. Exact equality needs both to come from one clock
  // reading.
  EXPECT_EQ(after.local_changed.at("volume"), *after.local_at + 5000);
}

}  // namespace
}  // namespace bx_player::settings
