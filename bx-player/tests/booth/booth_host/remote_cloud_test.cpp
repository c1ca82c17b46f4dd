// A remote shot on the service road: the host plans the shot, the booth's
// real request functions post it to the fake service over HTTP, and the
// service's scripted answers (camera busy, accepted, too many requests,
// upload status, the photo to download) come back to the host.

#include <gtest/gtest.h>

#include "bx_player/booth/host/remote.hpp"
#include "bx_player/booth/booth_requests.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_booth.hpp"

namespace booth_remote_cloud_test {
namespace {

namespace bh = bx_player::booth_host;
namespace bl = bx_player::runtime::booth_loop;
using bh::Json;
using bx_player::testing::BoothHosts;
using bx_player::testing::BoothService;
using bx_player::testing::FakeCloud;

// Handed out by the scripted accepted answer and read back from host.pending, which shows that it
// survived the trip over HTTP.
const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

// The loop's report of a cloud call as the host takes it.
bh::BoothResult host_result(const bl::CloudResult& r) {
  if (const Json* answer = std::get_if<Json>(&r)) return *answer;
  const auto& f = std::get<bl::ApiFailure>(r);
  // A status of 0 stands for no HTTP status and becomes an empty optional, so the host does not
  // see it as a real code.
  return bh::ApiFailure{f.code, f.body, f.status ? std::optional<int>(f.status) : std::nullopt};
}

// Two fakes run side by side, one for the API and one for picture downloads. The order of the
// members matters: service and pictures hold on to the fakes, and api takes the cloud's base url,
// so the fakes have to be built first.
struct RemoteCloudTest : ::testing::Test {
  FakeCloud cloud;
  FakeCloud pictures_fake;
  BoothService service{cloud};
  BoothHosts pictures{pictures_fake};
  bx_player::api::ApiClient api{bx_player::api::http_client("t"), cloud.base_url(), "dev-1", "bxd.k.s", std::nullopt};
  bh::BoothHost host;
  const std::int64_t now = 1700000000000;

  RemoteCloudTest() {
    // The policy lets each url through as it stands, so the download can go to the fake picture
    // host.
    api.set_picture_policy(
        [](std::string_view url, const std::string&) -> std::variant<std::string, bx_player::api::PictureRefusal> {
          return std::string(url);
        });
    host.settings = Json{{"mode", "photobooth"}, {"engagement_id", "e1"}, {"flash", {{"on", false}}}};
    host.camera = Json{{"type", "sensor"}, {"sensor_id", "cam-1"}};
    host.zone = "z1";
    host.device_id = "dev-1";
    // The service's clock is 250 ms ahead of the booth's: a local moment of now + 3000 travels as
    // now + 3250.
    host.clock_offset_ms = 250;
    host.machine = bh::initial_machine(now - 5000);
    host.machine["phase"] = "countdown";
    host.machine["shot_at"] = now + 3000;
  }

  // Carries out the CloudShot of the actions and hands its answer back.
  bh::BoothActions post_shot(const bh::BoothActions& actions, std::int64_t at) {
    // Only the first CloudShot is carried out; other actions are passed over. The answer goes
    // straight into shot_answer at the given time, so no loop or real waiting is involved.
    for (const auto& a : actions) {
      if (const auto* shot = std::get_if<bh::action::CloudShot>(&a)) {
        const std::string id = shot->body.at("shot");
        auto answer = std::get<bl::answer::ShotRequest>(bl::post_cloud_shot(api, shot->engagement_id, shot->body, id));
        return bh::shot_answer(host, answer.shot, host_result(answer.result), at);
      }
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so an empty list is still
    // returned.
    ADD_FAILURE() << "no CloudShot";
    return {};
  }
};

TEST_F(RemoteCloudTest, BusyOnceThenAcceptedThenThePhotoIsFetched) {
  // The free moment is written on the service's clock: now + 250 + 50 is 50 ms ahead for the
  // booth.
  service.script_remote_answers({BoothService::camera_busy(now + 250 + 50),
                                 BoothService::shot_accepted(now + 3250, now + 9250, token)});
  bh::BoothActions first;
  bh::plan_shot_timing(host, now, false, first);
  post_shot(first, now);
  ASSERT_TRUE(host.pending);
  auto* busy = std::get_if<bh::shot_stage::Busy>(&host.pending->stage);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->retry_at, now + 200);  // free in 50 ms: the least wait

  bh::BoothActions again;
  // The true marks a retry, which keeps the shot's id. With false the host would give this shot up
  // and begin another.
  bh::plan_shot_timing(host, now + 200, true, again);
  post_shot(again, now + 200);
  auto* wait = std::get_if<bh::shot_stage::UploadWait>(&host.pending->stage);
  ASSERT_TRUE(wait);
  // The accepted now + 3250 is turned back into the local now + 3000 before the timeout is added.
  // expires_at below stays on the service's clock.
  EXPECT_EQ(wait->deadline, now + 3000 + bh::remote_constant("ready_timeout_ms", 12000));
  EXPECT_EQ(host.pending->token, token);
  EXPECT_EQ(host.pending->expires_at, now + 9250);

  // Both requests carried the same shot id.
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["shot"], sent[1].json()["shot"]);
  // The retry still has 2800 ms of lead, so the shoot moment is not moved.
  EXPECT_EQ(sent[1].json()["shoot_at"], now + 3250);
  EXPECT_EQ(sent[1].target, "/api/player/engage/e1/booth/remote");

  // The photo is there: its status, then its download.
  pictures.put_picture("p.jpg", "\xff\xd8 remote photo");
  service.set_remote_status(BoothService::status_uploaded(pictures.picture_url("p.jpg"), "u-77"));
  const std::string id = host.pending->shot;
  bh::BoothActions asked;
  // This has to come before the answer is applied: it moves the shot to the stage in which
  // apply_upload_status takes a status.
  bh::ask_upload_status(host, id, asked);
  ASSERT_EQ(asked.size(), 1u);
  auto status = std::get<bl::answer::UploadStatus>(bl::get_upload_status(api, "e1", host.zone, id));
  auto fetch = bh::apply_upload_status(host, status.shot, host_result(status.result), now + 4000);
  const bh::action::FetchRemoteStill* f = nullptr;
  for (const auto& a : fetch)
    if (auto* x = std::get_if<bh::action::FetchRemoteStill>(&a)) f = x;
  ASSERT_TRUE(f);
  EXPECT_EQ(host.pending->upload_id, "u-77");
  auto picture = bl::download_remote_picture(api, f->image_url);
  // The streamed std::get runs only when the assertion fails, that is when the variant holds the
  // error text. Evaluated on success it would throw.
  ASSERT_TRUE(std::holds_alternative<bl::Picture>(picture)) << std::get<std::string>(picture);
  bl::StillInfo info;
  info.jpeg = std::get<bl::Picture>(picture);
  // The size is filled in by hand because the picture's bytes are only a start marker and some
  // text.
  info.width = 1280;
  info.height = 960;
  bh::remote_still(host, id, info, now + 4100);
  ASSERT_TRUE(host.still);
  EXPECT_EQ(*host.still, "\xff\xd8 remote photo");
  // The pending shot outlives the still; it moves on to its next stage and is not cleared here.
  EXPECT_TRUE(std::holds_alternative<bh::shot_stage::StillFetched>(host.pending->stage));
}

TEST_F(RemoteCloudTest, ServiceRefusalsTable) {
  const struct {
    const char* what;
    std::vector<bx_player::testing::Reply> answers;
    std::string error;
  } cases[] = {
      {"429", {BoothService::too_many_requests()}, "camera_busy"},
      {"busy twice", {BoothService::camera_busy(std::nullopt), BoothService::camera_busy(std::nullopt)}, "camera_busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host is shared by the cases, so the shot and the machine are set back. Otherwise the
    // error of the case before could satisfy the check.
    host.pending.reset();
    host.machine = bh::initial_machine(now - 5000);
    host.machine["phase"] = "countdown";
    host.machine["shot_at"] = now + 3000;
    service.script_remote_answers(c.answers);
    bh::BoothActions out;
    bh::plan_shot_timing(host, now, false, out);
    post_shot(out, now);
    // The first answer was used up above, and each further one needs a retry. The 429 case has one
    // answer, so it must fail without entering this loop.
    for (std::size_t i = 1; i < c.answers.size(); ++i) {
      ASSERT_TRUE(host.pending);
      bh::BoothActions retry;
      // plan_shot_timing does not check the busy stage's retry_at, so the retry can be planned at
      // a moment of the test's choosing.
      bh::plan_shot_timing(host, now + 500, true, retry);
      post_shot(retry, now + 500);
    }
    EXPECT_FALSE(host.pending);
    EXPECT_EQ(host.machine["error"], c.error);
  }
}

TEST_F(RemoteCloudTest, UploadStatusPendingOrRefusedFailsTheShot) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"status", "pending"}}, "camera"},
      {BoothService::status_refused("not_target"), "camera_off"},
  };
  for (const auto& [answer, error] : cases) {
    host.machine = bh::initial_machine(now - 5000);
    host.machine["phase"] = "countdown";
    host.machine["shot_at"] = now + 3000;
    bh::PendingShot p;
    p.shot = "0123456789abcdef0123456789abcdef";
    // The shot is placed directly in its waiting stage, with the deadline at now, to skip the
    // request.
    p.stage = bh::shot_stage::UploadWait{now};
    host.pending = p;
    bh::BoothActions asked;
    bh::ask_upload_status(host, p.shot, asked);
    service.set_remote_status(answer);
    auto status = std::get<bl::answer::UploadStatus>(bl::get_upload_status(api, "e1", host.zone, p.shot));
    bh::apply_upload_status(host, status.shot, host_result(status.result), now + 100);
    // A status of pending is not waited on any further: once asked, an upload that is not there
    // fails the shot, as a refusal does.
    EXPECT_FALSE(host.pending);
    EXPECT_EQ(host.machine["error"], error) << answer.dump();
  }
}

}  // namespace
}  // namespace booth_remote_cloud_test
