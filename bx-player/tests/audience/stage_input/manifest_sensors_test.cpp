// A manifest applied through the stage playback that carries the stage's
// input still reaches the venue sensors: its "local_sensors" version decides
// whether the screen wants the stage's sensor keys.

#include <gtest/gtest.h>

#include "bx_player/sensors/sensor_readings.hpp"
#include "audience/stage_input/fixture.hpp"

namespace bx_player::runtime::stage_input_test {
namespace {

struct ManifestSensors : StageInputFixture {
  std::shared_ptr<SensorReadings> sensors = std::make_shared<SensorReadings>();
  ManifestSensors() {
    rt->parts.sensors = sensors;
    // The applied manifest is written to the stage's documents.
    rt->docs_dir = dir.path() / "docs";
  }
};

TEST_F(ManifestSensors, TheKeysVersionOfTheAppliedManifestReachesTheSensors) {
  struct Case {
    const char* name;
    Json local_sensors;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"a version", Json{{"version", "v7"}}, "v7"},
      {"no version", Json::object(), std::nullopt},
      {"no local sensors", nullptr, std::nullopt},
  };
  // One version throughout: a manifest of the version in force replaces it at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json manifest{{"manifest_version", "m1"},
                  {"stage", {{"_id", "st"}}},
                  {"programs", Json::array()},
                  {"assets", Json::array()},
                  {"schedule", Json::object()}};
    if (!c.local_sensors.is_null()) manifest["local_sensors"] = c.local_sensors;
    playback->apply_manifest(*rt, manifest);
    ASSERT_TRUE(rt->stage.manifest);
    EXPECT_EQ(*rt->stage.manifest, manifest);
    EXPECT_EQ(sensors->local_sensors_version(), c.version);
    EXPECT_EQ(sensors->keys_wanted(), c.version.has_value());
  }
}

}  // namespace
}  // namespace bx_player::runtime::stage_input_test
