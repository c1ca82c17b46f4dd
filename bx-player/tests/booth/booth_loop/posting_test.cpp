// Posting the booth photo with the real core: which road a kept photo takes,
// how the cloud's answer moves the machine, and the story step of a shot.
#include <gtest/gtest.h>

#include "bx_player/booth/host/posting.hpp"
#include "bx_player/base/log.hpp"

namespace bx_player::booth_host {
namespace {

constexpr std::int64_t posting_now = 1'700'000'100'000;

BoothHost posting_host(std::string engagement = "e1") {
  BoothHost host;
  host.settings = Json{{"mode", "photobooth"}, {"engagement_id", std::move(engagement)}};
  host.machine = initial_machine(posting_now - 1000);
  host.machine["phase"] = "posting";
  host.device_id = "dev-1";
  return host;
}

void hold_still(BoothHost& host, SharedJpeg still) {
  host.still = std::move(still);
  host.still_crop = Json{{"x", 0.5}, {"y", 0.625}, {"w", 0.125}, {"h", 0}};
  host.still_seq = 3;
}

template <class A>
std::vector<const A*> actions_of(const BoothActions& actions) {
  std::vector<const A*> out;
  for (const auto& a : actions)
    if (auto* p = std::get_if<A>(&a)) out.push_back(p);
  return out;
}

TEST(BoothPosting, TheOwnCameraUploadsTheHeldStillShared) {
  BoothHost host = posting_host();
  host.zone = "z1";
  const SharedJpeg still = share_jpeg("JPEG");
  hold_still(host, still);
  BoothActions out;
  post_photo(host, posting_now, out);
  ASSERT_EQ(out.size(), 1u);
  const auto& up = std::get<action::UploadStill>(out[0]);
  EXPECT_EQ(up.engagement_id, "e1");
  EXPECT_EQ(up.zone, "z1");
  EXPECT_EQ(up.crop, *host.still_crop);
  EXPECT_EQ(up.still.get(), still.get());
  ASSERT_EQ(up.shot.size(), 32u);
  EXPECT_EQ(up.shot.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(up.shot[12], '4');
  EXPECT_TRUE(host.posting);

  // A second "post" while the first is under way: nothing, not even a log line.
  log::RecordGuard guard;
  out.clear();
  post_photo(host, posting_now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(guard.recorder().records().empty());
}

TEST(BoothPosting, NothingToPost) {
  struct Case {
    const char* what;
    std::string engagement;
    bool remote;
    std::optional<std::string> upload_id;
    bool pending;
    bool warned;
  };
  const Case cases[] = {
      {"empty engagement id", "", false, std::nullopt, false, false},
      {"own camera without a still", "e1", false, std::nullopt, false, true},
      {"remote camera without a pending shot", "e1", true, std::nullopt, false, true},
      {"remote shot without upload id", "e1", true, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    BoothHost host = posting_host(c.engagement);
    if (c.remote) host.camera = Json{{"type", "phone"}, {"sensor_id", "sn1"}};
    if (c.pending) host.pending = PendingShot{};
    log::RecordGuard guard;
    BoothActions out;
    post_photo(host, posting_now, out);
    EXPECT_TRUE(out.empty()) << c.what;
    EXPECT_FALSE(host.posting) << c.what;
    EXPECT_EQ(guard.recorder().contains(log::Level::warn, "[booth] nothing to post"), c.warned) << c.what;
  }
}

TEST(BoothPosting, ARemoteCameraAnnouncesItsUpload) {
  BoothHost host = posting_host();
  host.camera = Json{{"type", "phone"}, {"sensor_id", "sn1"}};
  PendingShot shot;
  shot.shot = "abc";
  shot.upload_id = "u7";
  host.pending = shot;
  BoothActions out;
  post_photo(host, posting_now, out);
  ASSERT_EQ(out.size(), 1u);
  const auto& post = std::get<action::PostRemoteShot>(out[0]);
  EXPECT_EQ(post.upload_id, "u7");
  EXPECT_EQ(post.shot, "abc");
  EXPECT_EQ(post.crop, nullptr);  // no still held
  EXPECT_FALSE(post.zone);
  EXPECT_TRUE(host.posting);
}

TEST(BoothPosting, AnswersMoveTheMachineToPosted) {
  struct Case {
    Json answer;
    Json post_id;
    Json take_home_url;
    bool pending;
  };
  const Case cases[] = {
      {Json{{"post_id", "p1"}, {"status", "pending"}}, "p1", nullptr, true},
      {Json{{"post_id", "p2"}, {"status", "ready"}, {"take_home_url", "https://t/p2"}}, "p2", "https://t/p2", false},
      {Json{{"post_id", "p3"}}, "p3", nullptr, false},
      {Json(nullptr), nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    BoothHost host = posting_host();
    host.posting = true;
    host.pending = PendingShot{};
    post_result(host, c.answer, posting_now);
    EXPECT_FALSE(host.posting) << c.answer;
    EXPECT_FALSE(host.pending) << c.answer;
    EXPECT_EQ(host.machine["phase"], "posted") << c.answer;
    EXPECT_EQ(host.machine["post_id"], c.post_id) << c.answer;
    EXPECT_EQ(host.machine["take_home_url"], c.take_home_url) << c.answer;
    EXPECT_EQ(host.machine["pending"], c.pending) << c.answer;
  }
}

TEST(BoothPosting, FailuresGiveTheirReasonAndAClosedEngagementIsAskedAgain) {
  struct Case {
    std::optional<int> status;
    const char* reason;
    bool refetch;
  };
  const Case cases[] = {{423, "closed", true}, {500, "upload", false}, {std::nullopt, "upload", false}};
  for (const auto& c : cases) {
    BoothHost host = posting_host();
    host.posting = true;
    host.pending = PendingShot{};
    auto out = post_result(host, ApiFailure{"x", nullptr, c.status}, posting_now);
    EXPECT_FALSE(host.posting);
    EXPECT_TRUE(host.pending);  // the pending record stays
    EXPECT_EQ(host.machine["phase"], "error");
    EXPECT_EQ(host.machine["error"], c.reason);
    auto fetches = actions_of<action::FetchEngagement>(out);
    ASSERT_EQ(fetches.size(), c.refetch ? 1u : 0u);
    if (c.refetch) EXPECT_EQ(fetches[0]->engagement_id, "e1");
  }
}

TEST(BoothPosting, AShotStepOfAnotherDeviceDoesNothing) {
  BoothHost host = posting_host();
  host.publish_unzoned = true;
  for (const Json& step : {Json{{"reason", "booth_shot"}, {"device_id", "dev-2"}, {"shot", "s1"}},
                           Json{{"reason", "other"}, {"device_id", "dev-1"}, {"shot", "s1"}}, Json("booth_shot")}) {
    EXPECT_TRUE(booth_shot_step(host, step, posting_now).empty()) << step;
  }
}

}  // namespace
}  // namespace bx_player::booth_host
