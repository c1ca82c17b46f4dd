// A stage start tells the content cache the stage's server: relative asset
// addresses resolve against it from then on.
#include "bx_player/service/link.hpp"
#include "audience/stage_wiring/fixture.hpp"

namespace bx_player::runtime::wiring_test {
namespace {

struct StageStart : WiredStage {
  std::shared_ptr<PlayerLink> link = std::make_shared<PlayerLink>();
  StageStart() { rt->parts.link = link; }
  void start(std::optional<std::string> api_base) {
    api::Session session;
    session.access_token = "at";
    session.refresh_token = "rt";
    session.expires_at = rt->server_now() + 3'600'000;
    session.stage_id = "st";
    session.api_base = std::move(api_base);
    SessionStarted started{session};
    link->start_stage(*rt, started);
  }
  std::string job_url(const std::string& url) {
    cache::AssetRecord a;
    a.key = "a";
    a.url = url;
    return cache_part->manager()->download_job(a).url;
  }
};

TEST_F(StageStart, TheCacheResolvesAssetsAgainstTheStagesServer) {
  ASSERT_TRUE(cache_part->manager());
  EXPECT_EQ(cache_part->manager()->state().server_base, cloud.base_url());
  // The session names an address of the service on the same host: the stage's assets come from there.
  const std::string stage_base = "http://127.0.0.1:9/stage";  // nothing listens there: only addresses are built
  start(stage_base + "//");
  EXPECT_EQ(rt->asset_base, stage_base);
  EXPECT_EQ(cache_part->manager()->state().server_base, stage_base);
  EXPECT_EQ(job_url("/m/a"), "http://127.0.0.1:9/m/a");
  EXPECT_EQ(job_url("https://cdn.example.com/a"), "https://cdn.example.com/a");

  // An address on another host is not taken: the player's own server stays the base.
  start("http://elsewhere.example.com/api");
  EXPECT_EQ(cache_part->manager()->state().server_base, cloud.base_url());
  EXPECT_EQ(job_url("/m/a"), cloud.base_url() + "/m/a");
}

}  // namespace
}  // namespace bx_player::runtime::wiring_test
