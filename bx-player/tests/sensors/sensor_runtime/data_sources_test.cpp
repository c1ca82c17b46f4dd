// The stage's data document meets the local rows through the program's own
// stage playback and stage input: a pair made current settles the rows its
// data holds at once, without waiting for the next supervision turn.
#include <gtest/gtest.h>

#include "bx_player/stage/stage_input.hpp"
#include "bx_player/booth/booth_loop.hpp"
#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "sensors/sensor_runtime/fixture.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime {
namespace {

namespace ls = bx_player::local_sensors;
using testing::FakeCloud;

// A reading of the state sensor `key`: its row's ref is "sensors/<key>/0000000000000".
ls::AcceptedReading local_reading(std::string id, std::string key) {
  ls::AcceptedReading r;
  r.key.sensor_id = "s1";
  r.key.key = std::move(key);
  r.key.kind = "state";
  r.key.collection_id = "c1";
  r.key.group = ls::GroupKey{"g", "gk", "Z3JvdXA="};
  r.id = std::move(id);
  r.at = testing::wall_start;
  r.values = {{"open", "1"}};
  return r;
}

// A data document whose records source "c1" holds these rows.
Json data_with_rows(const std::string& version, Json rows) {
  return Json{{"data_version", version},
              {"sources", Json::array({Json{{"kind", "records"}, {"ref", "c1"}, {"rows", std::move(rows)}}})}};
}

class DataSources : public ::testing::Test {
 protected:
  bx_test::TempDir dir;
  FakeCloud cloud;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(testing::wall_start, 0);
  std::optional<SensorRuntime> s;

  void SetUp() override {
    s.emplace(cloud, dir.path(), time);
    StageInputHooks hooks;
    hooks.spawn = [](const std::shared_ptr<camera::Shared>&, const std::string&, CameraBody) {};
    hooks.raspberry_pi = [] { return false; };
    auto booth = std::make_shared<booth_loop::BoothLoopDriver>();
    hooks.booth = booth;
    auto input = std::make_shared<StageInput>(std::move(hooks));
    booth->attach_stage(input);
    s->rt->parts.playback = std::make_shared<InputPlayback>(input);
    s->rt->docs_dir = dir.path() / "docs";
    std::filesystem::create_directories(s->rt->docs_dir);
    s->rt->logged_in = false;  // the readings stay in the outbox
  }
  // Makes a manifest with this data current, as a manifest answer does.
  void install(std::optional<Json> data, Json manifest = Json{{"manifest_version", "m1"}}) {
    s->rt->parts.playback->stage_data(*s->rt, manifest, data);
  }
  // The local records the pages were sent.
  std::vector<Json> records() {
    std::vector<Json> out;
    for (const auto& m : s->show->notified)
      if (m["type"] == "local_records") out.push_back(m);
    return out;
  }
  // The refs of the live rows of "c1" (empty: none).
  std::vector<std::string> live_rows() {
    std::vector<std::string> refs;
    if (auto it = s->rt->stage.sources->find("c1"); it != s->rt->stage.sources->end())
      for (const auto& row : it->second) refs.push_back(row.row.value("ref", ""));
    return refs;
  }
  // The refs of the rows of "c1" in the last local records (empty: none).
  std::vector<std::string> last_rows() {
    std::vector<std::string> refs;
    auto sent = records();
    if (sent.empty()) return refs;
    const Json& rows = sent.back()["collections"]["c1"];
    if (rows.is_array())
      for (const auto& row : rows) refs.push_back(row.value("ref", ""));
    return refs;
  }
};

TEST_F(DataSources, ACurrentPairSettlesTheRowsItsDataHolds) {
  const std::string a = "sensors/a/0000000000000", b = "sensors/b/0000000000000";
  s->sensors->accept(*s->rt, local_reading("r-001", "a"), nullptr);
  s->sensors->accept(*s->rt, local_reading("r-002", "b"), nullptr);
  ASSERT_EQ(last_rows(), (std::vector<std::string>{a, b}));
  const int selections = s->show->selections;
  const std::size_t sent = records().size();

  // The data holds row "a" by its ref: only "b" is left live, the pages get it
  // before the published "a", and the show selects again.
  install(data_with_rows("d1", Json::array({Json{{"ref", a}}})));
  EXPECT_EQ(live_rows(), std::vector<std::string>{b});
  EXPECT_EQ(records().size(), sent + 1);
  EXPECT_EQ(last_rows(), (std::vector<std::string>{b, a}));
  EXPECT_GT(s->show->selections, selections);

  // The same data again changes nothing: no message.
  install(data_with_rows("d1", Json::array({Json{{"ref", a}}})));
  EXPECT_EQ(records().size(), sent + 1);

  // The manifest's own "data" stands in for a pair without data; it holds "b" by its reading id.
  const Json held_by_id = Json::array({Json{{"values", {{"reading_id", "r-002"}}}}});
  install(std::nullopt, Json{{"manifest_version", "m2"}, {"data", data_with_rows("d2", held_by_id)}});
  EXPECT_TRUE(s->rt->stage.sources->empty());
  ASSERT_EQ(records().size(), sent + 2);
  EXPECT_TRUE(records().back()["collections"].is_null());  // no live row: no collections record
}

TEST_F(DataSources, AnEmptyTableIsLeftAlone) {
  install(data_with_rows("d1", Json::array({Json{{"ref", "sensors/a/0000000000000"}}})));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(s->show->selections, 0);
}

}  // namespace
}  // namespace bx_player::runtime
