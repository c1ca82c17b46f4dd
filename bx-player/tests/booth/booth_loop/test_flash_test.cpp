// The service's "test_flash" command through the program's own parts: the
// command dispatcher, input playback and its neighbours, the stage input and
// the booth loop over the booth host.
#include <gtest/gtest.h>

#include "booth/booth_loop/fixture.hpp"
#include "bx_player/booth/booth_ticker.hpp"
#include "bx_player/service/commands.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "support/eventually.hpp"

namespace bx_player::runtime::booth_loop {
namespace {

struct FlashRig {
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(testing::wall_start, 0);
  std::shared_ptr<PictureHost> host = std::make_shared<PictureHost>();
  std::shared_ptr<TaskPools> pools = std::make_shared<TaskPools>(2, 1, 1);
  std::shared_ptr<BoothLoopDriver> booth = std::make_shared<BoothLoopDriver>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  FlashRig() {
    StageInputHooks hooks;
    hooks.spawn = [](const std::shared_ptr<camera::Shared>&, const std::string&, CameraBody) {};
    hooks.raspberry_pi = [] { return false; };
    hooks.booth = booth;
    auto input = std::make_shared<StageInput>(std::move(hooks));
    booth->attach_stage(input);
    RuntimeParts parts;
    parts.playback = std::make_shared<InputPlayback>(input);
    parts.commands = std::make_shared<CommandDispatcher>();
    rt = testing::make_test_runtime(testing::test_runtime_config("http://127.0.0.1:9", dir.path()), host, time, pools,
                                    std::move(parts), rx);
  }
  ~FlashRig() {
    rt.reset();
    pools.reset();
  }
  void command(Json args) {
    rt->parts.commands->handle_batch(*rt, {testing::cmd("f1", "test_flash", std::move(args))});
  }
};

TEST(TestFlash, TheCommandFlashesTheBoothAndItsTicksRun) {
  FlashRig rig;
  rig.host->answers.booth_ok = true;
  rig.command(Json{{"kelvin", 5600}, {"strength", 0.5}});
  // The flash is the booth host's own: its moment of full strength, its record and the ticks that end it.
  ASSERT_TRUE(rig.booth->host.last_flash_at.has_value());
  ASSERT_TRUE(rig.booth->host.test.has_value());
  EXPECT_TRUE(rig.booth->host.ticking);
  EXPECT_TRUE(testing::eventually([&] {
    while (auto e = rig.rx->try_take())
      if (auto* b = std::get_if<BoothEvent>(&*e))
        if (auto g = tick_generation(*b); g && *g == rig.booth->loop.ticker_generation->load()) return true;
    return false;
  }));
  // A second command within the flash gap leaves the first flash as it was.
  const auto first = rig.booth->host.last_flash_at;
  rig.time->advance(100);
  rig.command(Json{{"kelvin", 3000}});
  EXPECT_EQ(rig.booth->host.last_flash_at, first);
}

// A screen without a booth: the flash makes the booth view, and its curve
// begins only once the view's page, attached and placed, has painted a frame;
// it is handed the flash as it now runs.
TEST(TestFlash, TheFlashWaitsForThePageOfTheViewItMakes) {
  FlashRig rig;
  rig.host->answers.booth_ok = true;
  const std::int64_t sent = rig.time->wall_ms();
  rig.command(Json{{"kelvin", 6500}, {"strength", 1}});
  ASSERT_TRUE(rig.booth->host.test.has_value());
  const Json planned = *rig.booth->host.test;
  EXPECT_EQ(planned["from"], sent);
  auto syncs = rig.host->calls("booth_sync");
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.back()["state"]["test"], planned);

  // The page attaches 3 s later: it is handed the flash as it waits.
  rig.time->advance(3000);
  rig.host->clear();
  rig.booth->page_attached(*rig.rt);
  syncs = rig.host->calls("booth_sync");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0]["state"]["test"], planned);
  // It paints a second later, when the curve timed from the command would be long over.
  rig.time->advance(1000);
  rig.host->clear();
  rig.booth->page_painting(*rig.rt);
  syncs = rig.host->calls("booth_sync");
  ASSERT_EQ(syncs.size(), 1u);
  const Json test = syncs[0]["state"]["test"];
  EXPECT_EQ(test["from"], sent + 4000);
  // Its whole curve, as long as its levels give it (the waiting record ran on
  // to the end of the wait, so that the view stayed placed).
  EXPECT_EQ(planned["until"], sent + 10000);
  EXPECT_EQ(test["until"].get<std::int64_t>() - test["from"].get<std::int64_t>(),
            static_cast<std::int64_t>(static_cast<double>(planned["levels"].size()) * planned["step_ms"].get<double>()));
  EXPECT_EQ(test["levels"], planned["levels"]);
  EXPECT_EQ(rig.booth->host.last_flash_at, sent + 4000 + 700);
}

TEST(TestFlash, WithoutTheBoothBundleNothingFlashes) {
  FlashRig rig;
  rig.host->answers.booth_ok = false;
  rig.command(Json::object());
  EXPECT_FALSE(rig.booth->host.last_flash_at.has_value());
  EXPECT_FALSE(rig.booth->host.test.has_value());
  EXPECT_FALSE(rig.booth->host.ticking);
}

}  // namespace
}  // namespace bx_player::runtime::booth_loop
