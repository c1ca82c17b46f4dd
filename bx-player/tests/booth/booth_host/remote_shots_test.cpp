// Remote shots on the booth host with a fixed `now` and the real core: the
// actions each answer, reply, message and deadline appends, and the time
// arithmetic on the service's numbers held at the 64-bit limits.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "bx_player/booth/camera/messages.hpp"
#include "bx_player/booth/host/remote.hpp"
#include "bx_player/booth/booth_requests.hpp"

namespace booth_remote_shots_test {
namespace {

namespace bh = bx_player::booth_host;
namespace bc = bx_player::booth_camera;
using bh::Json;

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
// A fixed id, so that whole JSON bodies can be compared exactly.
const std::string shot_id = "0123456789abcdef0123456789abcdef";
const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

// A booth with a remote camera, an engagement and the flash off, its machine
// counting down to `shot_at` (or idle without one).
bh::BoothHost remote_booth(std::optional<std::int64_t> shot_at = std::nullopt, std::int64_t now = 1000000) {
  bh::BoothHost host;
  // With the flash off the planned shoot moment is the machine's shot_at plus the clock offset,
  // with no further delay to account for.
  host.settings = Json{{"mode", "photobooth"}, {"engagement_id", "e1"}, {"flash", {{"on", false}}}};
  host.camera = Json{{"type", "sensor"}, {"sensor_id", "cam-1"}};
  host.zone = "z1";
  host.zones = {"z1"};
  host.booth_key = "stage-1";
  host.device_id = "dev-1";
  host.machine = bh::initial_machine(now);
  // The countdown is written straight into the record. No core step runs, so a test starts without
  // actions of its own set-up.
  if (shot_at) {
    host.machine["phase"] = "countdown";
    host.machine["shot_at"] = *shot_at;
  }
  return host;
}

bh::PendingShot pending_in(bh::ShotStage stage) {
  bh::PendingShot p;
  p.shot = shot_id;
  p.stage = stage;
  // The busy window counts from this moment. With busy_wait_ms at 4000 it ends at 1004000, which
  // the busy tests rely on.
  p.requested_at = 1000000;
  return p;
}

// The actions of the named kinds as JSON (publishing left out).
std::vector<Json> of_kind(const bh::BoothActions& actions, std::initializer_list<std::string_view> names) {
  // The result keeps the order of the actions, not that of the names, so tests can check which
  // action came first.
  std::vector<Json> out;
  for (const auto& a : actions)
    for (auto n : names)
      if (bh::action_name(a) == n) out.push_back(bh::action_json(a));
  return out;
}
// The view's Message is left out on purpose: tests that expect no request still allow the view to
// be published.
std::vector<Json> requests(const bh::BoothActions& actions) {
  return of_kind(actions, {"CloudShot", "CancelShot", "AskUploadStatus", "FetchRemoteStill", "FetchEngagement",
                           "RemoteCommand", "Frame", "DetectFaces"});
}
std::string error_of(const bh::BoothHost& host) {
  // The host is const, and the const operator[] needs the key to exist. Machines made by
  // initial_machine have it, as null until an error is set, and null reads as "-".
  const Json* e = &host.machine["error"];
  return e->is_string() ? e->get<std::string>() : std::string("-");
}

// The defaults make a plain 409 without a body. An empty status means that no HTTP answer came at
// all.
bh::ApiFailure failure(std::string code, Json body = nullptr, std::optional<int> status = 409) {
  return bh::ApiFailure{std::move(code), std::move(body), status};
}

TEST(BoothRemoteShots, AcceptedReplyWaitsForTheUploadFromTheLocalShootMoment) {
  auto host = remote_booth();
  host.clock_offset_ms = 200;
  host.pending = pending_in(bh::shot_stage::LanAck{1000500});
  host.pending->shoot_at = 1000000;
  bh::BoothActions out;
  bh::shot_reply(host, shot_id, "accepted", 1000100, out);
  // An accepted reply sends nothing; it only moves the shot from LanAck to UploadWait.
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(host.pending);
  auto* wait = std::get_if<bh::shot_stage::UploadWait>(&host.pending->stage);
  ASSERT_TRUE(wait);
  // shoot_at is on the shared clock, which runs 200 ms ahead here. The deadline is 1000000 - 200 +
  // 12000, and the reply's own time of 1000100 plays no part.
  EXPECT_EQ(wait->deadline, 1000000 - 200 + bh::remote_constant("ready_timeout_ms", 12000));
  // The plain number beside the formula also catches a changed constant in the core.
  EXPECT_EQ(wait->deadline, 1011800);
}

TEST(BoothRemoteShots, BusyReplyGoesThroughTheCloud) {
  auto host = remote_booth();
  host.pending = pending_in(bh::shot_stage::LanAck{1000500});
  host.pending->shoot_at = 1000000;
  // The token from the first answer has to travel with the cloud request, as the body below shows.
  host.pending->token = token;
  bh::BoothActions out;
  bh::shot_reply(host, shot_id, "busy", 1000100, out);
  const auto sent = of_kind(out, {"CloudShot"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], (Json{{"device_id", "dev-1"}, {"booth", "z1"}, {"shot", shot_id},
                                  {"shoot_at", 1000000}, {"via", "cloud"}, {"token", token}}));
  EXPECT_EQ(sent[0]["engagement_id"], "e1");
  // The shot is back in the Requested stage, now by way of the cloud, so that shot_answer takes
  // the answer to this second request.
  auto* req = std::get_if<bh::shot_stage::Requested>(&host.pending->stage);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->via, "cloud");
}

TEST(BoothRemoteShots, ReplyForAShotNotWaitingForItChangesNothing) {
  auto host = remote_booth();
  // In this stage the service has not answered yet. A camera's reply counts only in LanAck, so
  // even "refused" must not fail the shot.
  host.pending = pending_in(bh::shot_stage::Requested{"lan"});
  bh::BoothActions out;
  bh::shot_reply(host, shot_id, "accepted", 1000100, out);
  bh::shot_reply(host, shot_id, "refused", 1000100, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(std::holds_alternative<bh::shot_stage::Requested>(host.pending->stage));
}

TEST(BoothRemoteShots, LeadTimeReschedulesBelowMinLeadPlus100) {
  const std::int64_t now = 2000000;
  // With min_lead_ms at 500 the least lead is 600 ms. A shot 599 ms ahead is moved to now + 600,
  // one exactly 600 ms ahead stays, and so does one 1100 ms ahead.
  const std::int64_t lead = bh::remote_constant("min_lead_ms", 500) + 100;
  const struct {
    std::int64_t ahead;
    std::int64_t want_shot_at;
  } cases[] = {{lead - 1, now + lead}, {lead, now + lead}, {lead + 500, now + lead + 500}};
  for (const auto& c : cases) {
    auto host = remote_booth(now + c.ahead, now - 5000);
    host.clock_offset_ms = 300;
    bh::BoothActions out;
    bh::plan_shot_timing(host, now, false, out);
    // The moved moment is written back to the machine, so the countdown and the camera aim at the
    // same instant.
    EXPECT_EQ(host.machine["shot_at"], c.want_shot_at) << c.ahead;
    const auto sent = of_kind(out, {"CloudShot"});
    ASSERT_EQ(sent.size(), 1u) << c.ahead;
    // Flash off: the camera shoots at the machine's moment on the shared clock.
    EXPECT_EQ(sent[0]["body"]["shoot_at"], c.want_shot_at + 300) << c.ahead;
    EXPECT_EQ(sent[0]["body"]["via"], "cloud");
    ASSERT_TRUE(host.pending);
    EXPECT_TRUE(bc::is_shot_id(host.pending->shot));
    EXPECT_EQ(host.pending->shot[12], '4');
  }
}

TEST(BoothRemoteShots, FlashOnShootsAfterTheGrab) {
  auto host = remote_booth(5000000, 1000000);
  host.settings["flash"]["on"] = true;
  // An open local link changes only the via field. The request still goes to the service first,
  // whose answer brings the token for the local command.
  host.remote_lan = true;
  bh::BoothActions out;
  bh::plan_shot_timing(host, 1000000, false, out);
  const auto sent = of_kind(out, {"CloudShot"});
  ASSERT_EQ(sent.size(), 1u);
  // With the flash on, the remote camera shoots grab_ms after the machine's shot_at instead of at
  // it.
  EXPECT_EQ(sent[0]["body"]["shoot_at"], 5000000 + bh::booth_constant("flash", "grab_ms", 120));
  EXPECT_EQ(sent[0]["body"]["via"], "lan");
}

TEST(BoothRemoteShots, ReplanningKeepsOrReplacesTheShot) {
  auto host = remote_booth(5000000, 1000000);
  bh::BoothActions first;
  bh::plan_shot_timing(host, 1000000, false, first);
  const std::string id = host.pending->shot;
  // Set by hand to see that a retry carries the flag over. If it were lost, a second camera_busy
  // would be waited out again.
  host.pending->busy_retried = true;
  bh::BoothActions keep;
  bh::plan_shot_timing(host, 1003000, true, keep);
  EXPECT_EQ(host.pending->shot, id);
  // The time of the first request is kept, not 1003000. Otherwise each retry would start a new
  // busy window.
  EXPECT_EQ(host.pending->requested_at, 1000000);
  EXPECT_TRUE(host.pending->busy_retried);
  bh::BoothActions fresh;
  bh::plan_shot_timing(host, 1004000, false, fresh);
  EXPECT_NE(host.pending->shot, id);
  const auto sent = of_kind(fresh, {"CancelShot", "CloudShot"});
  // Planning afresh gives up the old shot, and its cancel is appended ahead of the new request.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["action"], "CancelShot");
  EXPECT_EQ(sent[0]["shot"], id);
  EXPECT_EQ(sent[1]["action"], "CloudShot");
}

TEST(BoothRemoteShots, NoEngagementFailsTheShot) {
  auto host = remote_booth(5000000, 1000000);
  // The request is addressed by the engagement, so without one the shot fails at planning and
  // leaves nothing pending.
  host.settings.erase("engagement_id");
  bh::BoothActions out;
  bh::plan_shot_timing(host, 1000000, false, out);
  EXPECT_TRUE(of_kind(out, {"CloudShot"}).empty());
  EXPECT_FALSE(host.pending);
  EXPECT_EQ(host.machine["phase"], "error");
}

TEST(BoothRemoteShots, BusyWaitTable) {
  const std::int64_t now = 1001000;  // 1000 ms after the first request
  // The window runs 4000 ms from 1000000, which leaves 3000 ms at now. A free_at 50 ms ahead is
  // raised to the least wait of 200, one 1500 ms ahead is used as it is, and without a free_at the
  // shot waits for the rest of the window. A 429 counts as camera_busy whatever its code, but is
  // not retried.
  const struct {
    const char* what;
    bh::ApiFailure failure;
    bool retried;
    std::optional<std::int64_t> retry_at;  // none: the shot failed
    std::string reason;
  } cases[] = {
      {"free_at 50 ms ahead", failure("camera_busy", Json{{"free_at", now + 50}}), false, now + 200, ""},
      {"free_at 1500 ms ahead", failure("camera_busy", Json{{"free_at", now + 1500}}), false, now + 1500, ""},
      {"no free_at: the window's rest", failure("camera_busy"), false, now + 3000, ""},
      {"a second camera_busy", failure("camera_busy"), true, std::nullopt, "camera_busy"},
      {"429 without the code", failure("rate_limited", nullptr, 429), false, std::nullopt, "camera_busy"},
      {"camera_off", failure("camera_off"), false, std::nullopt, "camera_off"},
      {"any other refusal", failure("nope"), false, std::nullopt, "camera"},
  };
  for (const auto& c : cases) {
    auto host = remote_booth(now + 3000, 990000);
    host.pending = pending_in(bh::shot_stage::Requested{"cloud"});
    // One busy answer may be waited out per shot. With the flag already set, the same failure ends
    // the shot.
    host.pending->busy_retried = c.retried;
    auto out = bh::shot_answer(host, shot_id, c.failure, now);
    if (c.retry_at) {
      ASSERT_TRUE(host.pending) << c.what;
      auto* busy = std::get_if<bh::shot_stage::Busy>(&host.pending->stage);
      ASSERT_TRUE(busy) << c.what;
      EXPECT_EQ(busy->retry_at, *c.retry_at) << c.what;
      // Set together with the Busy stage, so the next camera_busy is final.
      EXPECT_TRUE(host.pending->busy_retried);
    } else {
      EXPECT_FALSE(host.pending) << c.what;
      EXPECT_EQ(error_of(host), c.reason) << c.what;
      // Of the reasons in this table only camera_off makes the host fetch the engagement again.
      EXPECT_EQ(of_kind(out, {"FetchEngagement"}).size(), c.reason == "camera_off" ? 1u : 0u) << c.what;
    }
  }
}

TEST(BoothRemoteShots, BusyAfterTheWindowFailsAtOnce) {
  auto host = remote_booth(1010000, 990000);
  host.pending = pending_in(bh::shot_stage::Requested{"cloud"});
  // Exactly at 4000 ms the window has no rest left, so even the first camera_busy fails the shot.
  bh::shot_answer(host, shot_id, failure("camera_busy"), 1000000 + bh::remote_constant("busy_wait_ms", 4000));
  EXPECT_FALSE(host.pending);
  EXPECT_EQ(error_of(host), "camera_busy");
}

TEST(BoothRemoteShots, AnswerChoosesTheRoad) {
  const Json full{{"shoot_at", 1005000}, {"expires_at", 1009000}, {"token", token}};
  // The local road needs the via "lan", an expires_at and the camera's sensor_id. When one of the
  // last two is missing, the shot is asked for again through the cloud instead of failing.
  const struct {
    const char* what;
    std::string_view via;
    Json answer;
    bool camera;
    std::string want;  // the action sent
  } cases[] = {
      {"cloud road", "cloud", full, true, "-"},
      {"local road", "lan", full, true, "RemoteCommand"},
      {"local road without expires_at", "lan", Json{{"shoot_at", 1005000}, {"token", token}}, true, "CloudShot"},
      {"local road without a camera id", "lan", full, false, "CloudShot"},
  };
  for (const auto& c : cases) {
    auto host = remote_booth(1004000, 990000);
    // The local shot_at of 1004000 matches the answer's 1005000, since the shared clock is 1000 ms
    // ahead.
    host.clock_offset_ms = 1000;
    if (!c.camera) host.camera = Json{{"type", "sensor"}};
    host.pending = pending_in(bh::shot_stage::Requested{c.via});
    auto out = bh::shot_answer(host, shot_id, c.answer, 1000000);
    const auto sent = of_kind(out, {"RemoteCommand", "CloudShot"});
    // On the cloud road the service passes the shot on itself, so the host sends nothing and waits
    // for the upload until 1005000 - 1000 + 12000 = 1016000.
    if (c.want == "-") {
      EXPECT_TRUE(sent.empty()) << c.what;
      auto* wait = std::get_if<bh::shot_stage::UploadWait>(&host.pending->stage);
      ASSERT_TRUE(wait) << c.what;
      EXPECT_EQ(wait->deadline, 1005000 - 1000 + bh::remote_constant("ready_timeout_ms", 12000)) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0]["action"], c.want) << c.what;
    if (c.want == "RemoteCommand") {
      EXPECT_EQ(sent[0]["sensor_id"], "cam-1");
      EXPECT_EQ(sent[0]["target"], "z1");
      // The message is read back with the camera side's own parser, so both ends of the link have
      // to agree on the format. Its times stay on the shared clock; the offset is not taken off.
      auto read = bc::parse_screen_message(core_wasm::to_compact(sent[0]["message"]));
      ASSERT_TRUE(read) << sent[0].dump();
      EXPECT_EQ(read->v, (decltype(read->v){bc::ScreenMessage::Shoot{shot_id, token, 1005000, 1009000, "z1"}}));
      // Remembered so that giving up the shot later also sends a cancel over the local link.
      EXPECT_TRUE(host.pending->sent_on_lan);
      auto* ack = std::get_if<bh::shot_stage::LanAck>(&host.pending->stage);
      ASSERT_TRUE(ack);
      // The wait for the camera's reply is short and counts from the local time of the answer, not
      // from the shoot moment.
      EXPECT_EQ(ack->deadline, 1000000 + bh::remote_constant("lan_ack_ms", 1000));
    } else {
      EXPECT_EQ(sent[0]["body"]["via"], "cloud") << c.what;
      EXPECT_EQ(sent[0]["body"]["token"], token) << c.what;
    }
  }
}

TEST(BoothRemoteShots, AbandonedShotsAreCancelledAndCapped) {
  auto host = remote_booth(5000000, 1000000);
  std::vector<std::string> ids;
  // Each plan after the first gives up the shot before it, which makes four abandoned shots.
  // abandon_shot adds the fifth, one more than the list holds.
  for (int i = 0; i < 5; ++i) {
    bh::BoothActions out;
    bh::plan_shot_timing(host, 1000000 + i, false, out);
    ids.push_back(host.pending->shot);
  }
  bh::BoothActions out;
  bh::abandon_shot(host, out);
  ASSERT_EQ(host.abandoned.size(), 4u);
  EXPECT_EQ(host.abandoned.front().shot, ids[1]);  // the oldest pushed out
  EXPECT_EQ(host.abandoned.back().shot, ids[4]);
  // A late success of an abandoned shot: exactly one cancel and nothing else.
  auto late = bh::shot_answer(host, ids[2], Json{{"shoot_at", 1}}, 1000100);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(bh::action_json(late[0]), (Json{{"action", "CancelShot"}, {"engagement_id", "e1"}, {"shot", ids[2]},
                                            {"zone", "z1"}}));
  EXPECT_EQ(host.abandoned.size(), 3u);
  // A late failure only forgets it.
  EXPECT_TRUE(bh::shot_answer(host, ids[3], failure("nope"), 1000100).empty());
  // The first id was pushed out of the list, so its answer matches nothing and is dropped without
  // a cancel.
  EXPECT_TRUE(bh::shot_answer(host, ids[0], Json::object(), 1000100).empty());
}

TEST(BoothRemoteShots, AbandonCancelsOnTheLocalLinkOnlyWithACameraId) {
  for (bool camera : {true, false}) {
    auto host = remote_booth();
    // Without a zone the command is addressed by the booth key, hence the target "stage-1" below.
    host.zone.reset();
    host.pending = pending_in(bh::shot_stage::UploadWait{5});
    // The local cancel depends on this flag as well as on the camera's id; the cancel to the
    // service does not need the id.
    host.pending->sent_on_lan = true;
    if (!camera) host.camera = Json{{"type", "sensor"}};
    bh::BoothActions out;
    bh::abandon_shot(host, out);
    const auto cmds = of_kind(out, {"RemoteCommand"});
    ASSERT_EQ(cmds.size(), camera ? 1u : 0u);
    if (camera) {
      EXPECT_EQ(cmds[0]["target"], "stage-1");
      EXPECT_EQ(cmds[0]["message"], (Json{{"t", "booth_cancel"}, {"shot", shot_id}}));
    }
    // In UploadWait the service has already answered. Only shots with an open request are kept in
    // the list, to catch a late answer.
    EXPECT_TRUE(host.abandoned.empty());  // its answer was no longer due
    EXPECT_EQ(of_kind(out, {"CancelShot"}).size(), 1u);
  }
}

TEST(BoothRemoteShots, UploadStatusTable) {
  // Only "ready" with an image url leads to a download. A pending upload, a missing url and a
  // failed request all end as "camera", while the reason photos_off is reported as camera_off.
  const struct {
    const char* what;
    bh::BoothResult result;
    std::string want;  // "fetch" or the machine's error
  } cases[] = {
      {"ready", Json{{"status", "ready"}, {"image_url", "https://x/p.jpg"}, {"upload_id", "u1"}}, "fetch"},
      {"pending", Json{{"status", "pending"}}, "camera"},
      {"refused: photos off", Json{{"status", "failed"}, {"reason", "photos_off"}}, "camera_off"},
      {"ready without a url", Json{{"status", "ready"}, {"upload_id", "u1"}}, "camera"},
      {"request failed", failure("network", nullptr, std::nullopt), "camera"},
  };
  for (const auto& c : cases) {
    auto host = remote_booth(1010000, 990000);
    host.pending = pending_in(bh::shot_stage::StatusAsked{});
    auto out = bh::apply_upload_status(host, shot_id, c.result, 1000000);
    if (c.want == "fetch") {
      ASSERT_TRUE(host.pending);
      // The upload id is stored before the picture is fetched, so it is at hand once the still
      // arrives.
      EXPECT_EQ(host.pending->upload_id, "u1");
      const auto f = of_kind(out, {"FetchRemoteStill"});
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0]["image_url"], "https://x/p.jpg");
    } else {
      EXPECT_FALSE(host.pending) << c.what;
      EXPECT_EQ(error_of(host), c.want) << c.what;
    }
  }
  // Only a shot whose status was asked takes the answer.
  auto host = remote_booth();
  host.pending = pending_in(bh::shot_stage::UploadWait{5});
  EXPECT_TRUE(bh::apply_upload_status(host, shot_id, Json{{"status", "pending"}}, 1000000).empty());
  EXPECT_TRUE(host.pending);
}

TEST(BoothRemoteShots, AskUploadStatusOnlyFromTheWaitingStages) {
  // In LanAck and UploadWait the camera may already have a photo. Busy and Requested have no
  // accepted shot to ask about, and StatusAsked has a question under way, so a second call must
  // not ask twice.
  const std::pair<bh::ShotStage, bool> cases[] = {
      {bh::shot_stage::LanAck{1}, true},           {bh::shot_stage::UploadWait{1}, true},
      {bh::shot_stage::Busy{1}, false},            {bh::shot_stage::Requested{"cloud"}, false},
      {bh::shot_stage::StatusAsked{}, false},
  };
  for (const auto& [stage, asks] : cases) {
    auto host = remote_booth();
    host.pending = pending_in(stage);
    bh::BoothActions out;
    bh::ask_upload_status(host, shot_id, out);
    EXPECT_EQ(out.size(), asks ? 1u : 0u) << stage.index();
  }
}

TEST(BoothRemoteShots, RemoteStillIsStoredAndShot) {
  auto host = remote_booth(1010000, 990000);
  host.pending = pending_in(bh::shot_stage::StatusAsked{});
  bx_player::runtime::booth_loop::StillInfo info;
  // The escape \xd8 ends at the j because that is no hex digit. A word starting with a to f would
  // be swallowed into it.
  const std::string jpeg = "\xff\xd8jpeg";
  info.jpeg = std::make_shared<const std::string>(jpeg);
  info.width = 640;
  info.height = 480;
  auto out = bh::remote_still(host, shot_id, info, 1000000);
  // The shot is still pending after its picture arrived; the stage shows how far it has come.
  ASSERT_TRUE(host.pending);
  EXPECT_TRUE(std::holds_alternative<bh::shot_stage::StillFetched>(host.pending->stage));
  const auto frames = of_kind(out, {"Frame"});
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["layer"], 2);
  ASSERT_TRUE(host.still);
  EXPECT_EQ(*host.still, "\xff\xd8jpeg");

  auto failed = remote_booth(1010000, 990000);
  failed.pending = pending_in(bh::shot_stage::StatusAsked{});
  // The text alternative of the result carries the reason of a failed download. The machine gets
  // the general error "camera" and not this text.
  bh::remote_still(failed, shot_id, std::string("not a JPEG"), 1000000);
  EXPECT_FALSE(failed.pending);
  EXPECT_EQ(error_of(failed), "camera");
}

TEST(BoothRemoteShots, HealthPreviewFreshFor2000Ms) {
  auto host = remote_booth();
  host.remote_live = true;
  host.remote_frame_at = 1000000;
  // An age of exactly 2000 ms still counts as fresh, and 2001 ms does not.
  EXPECT_EQ(bh::remote_health(host, 1002000),
            (Json{{"sensor_id", "cam-1"}, {"path", "cloud"}, {"preview", true}}));
  EXPECT_EQ(bh::remote_health(host, 1002001)->at("preview"), false);
  host.remote_lan = true;
  EXPECT_EQ(bh::remote_health(host, 1000000)->at("path"), "lan");
  host.camera = nullptr;
  // Without a remote camera there is no record at all, rather than one whose preview is false.
  EXPECT_FALSE(bh::remote_health(host, 1000000));
}

// Wraps a camera's message in the event form that the local link delivers. The sensor is a
// parameter so that a test can let another camera speak.
Json camera_says(const bc::CameraMessage& m, std::string sensor = "cam-1") {
  return Json{{"kind", "remote_message"}, {"sensor_id", sensor}, {"target", "z1"}, {"message", bc::camera_message_json(m)}};
}
Json preview_from(std::string sensor = "cam-1") {
  // A preview event carries only a flag; the picture goes to remote_message as a separate
  // argument.
  return Json{{"kind", "remote_message"}, {"sensor_id", sensor}, {"target", "z1"}, {"preview", true}};
}

TEST(BoothRemoteShots, PreviewFramesGoToTheOverlayAndEvery125MsToTheDetector) {
  auto host = remote_booth();
  host.machine["phase"] = "preview";
  host.remote_preview = true;
  const auto pic = bh::share_jpeg("\xff\xd8preview");
  std::vector<std::int64_t> detected;
  std::uint32_t last_seq = 0;
  // The detector runs once 125 ms have passed since its last frame. The first frame is taken, +100
  // is too early, +200 is taken, +300 is 100 ms later and too early, and +325 is exactly 125 ms
  // later and taken.
  for (std::int64_t t : {1000000, 1000100, 1000200, 1000300, 1000325}) {
    auto out = bh::remote_message(host, preview_from(), pic, t);
    const auto frames = of_kind(out, {"Frame"});
    ASSERT_EQ(frames.size(), 1u) << t;
    EXPECT_EQ(frames[0]["layer"], 1);
    // Sequence numbers have to rise from frame to frame, whether or not the frame also goes to the
    // detector.
    EXPECT_GT(frames[0]["seq"].get<std::uint32_t>(), last_seq);
    last_seq = frames[0]["seq"];
    if (!of_kind(out, {"DetectFaces"}).empty()) detected.push_back(t);
  }
  EXPECT_EQ(detected, (std::vector<std::int64_t>{1000000, 1000200, 1000325}));
  EXPECT_TRUE(host.remote_live);
  EXPECT_EQ(host.remote_frame_at, 1000325);
  // During review a frame is dropped: no action, no publishing.
  host.machine["phase"] = "review";
  EXPECT_TRUE(bh::remote_message(host, preview_from(), pic, 1000400).empty());
}

TEST(BoothRemoteShots, MessagesOfOtherCamerasOnlyRepublish) {
  auto host = remote_booth();
  host.pending = pending_in(bh::shot_stage::LanAck{1000500});
  host.pending->token = token;
  // The shot id matches the pending shot, so the sensor id alone must keep this answer out.
  auto out = bh::remote_message(host, camera_says({bc::CameraMessage::Ack{shot_id, "busy", std::nullopt}}, "cam-2"),
                                nullptr, 1000100);
  EXPECT_TRUE(requests(out).empty());
  EXPECT_TRUE(std::holds_alternative<bh::shot_stage::LanAck>(host.pending->stage));
  // The view is published all the same (the zone page's first view).
  EXPECT_EQ(of_kind(out, {"Message"}).size(), 1u);
  // Its own camera's busy answer sends the shot through the cloud.
  out = bh::remote_message(host, camera_says({bc::CameraMessage::Ack{shot_id, "busy", std::nullopt}}), nullptr,
                           1000100);
  EXPECT_EQ(of_kind(out, {"CloudShot"}).size(), 1u);
  // Without a remote camera everything is dropped, unpublished.
  host.camera = nullptr;
  EXPECT_TRUE(bh::remote_message(host, preview_from(), nullptr, 1000200).empty());
}

TEST(BoothRemoteShots, CameraMessagesDriveTheShotAndThePreview) {
  auto host = remote_booth();
  host.pending = pending_in(bh::shot_stage::UploadWait{1012000});
  auto out = bh::remote_message(host, camera_says({bc::CameraMessage::Shot{shot_id, "failed", "upload_refused"}}),
                                nullptr, 1000100);
  // The camera's own report of a failure does not end the shot. The host asks the service for the
  // upload's status and lets that answer decide.
  const auto asked = of_kind(out, {"AskUploadStatus"});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["shot"], shot_id);
  host.remote_live = true;
  bh::remote_message(host, camera_says({bc::CameraMessage::PreviewState{"z1", false, "lapsed"}}), nullptr, 1000200);
  EXPECT_FALSE(host.remote_live);
  host.remote_preview = true;
  // This event reports the state of the link and carries neither a message nor a preview. With a
  // preview wanted, its renewal falls due at once.
  bh::remote_message(host, Json{{"sensor_id", "cam-1"}, {"target", "z1"}, {"lan", true}}, nullptr, 1000300);
  EXPECT_TRUE(host.remote_lan);
  EXPECT_EQ(host.preview_renew_at, 1000300);
}

TEST(BoothRemoteShots, UndeliveredCommandSendsTheShotThroughTheCloudFirst) {
  auto host = remote_booth();
  host.remote_lan = true;
  host.pending = pending_in(bh::shot_stage::LanAck{1000500});
  host.pending->sent_on_lan = true;
  host.pending->shoot_at = 1003000;
  bh::BoothActions out;
  bh::remote_command_undelivered(host, 1000100, out);
  // The link is marked as down, and the shot no longer counts as sent on it, so giving it up later
  // sends no local cancel.
  EXPECT_FALSE(host.remote_lan);
  EXPECT_FALSE(host.pending->sent_on_lan);
  ASSERT_FALSE(out.empty());
  // The request has to be the first action of the list, ahead of whatever else the lost link leads
  // to.
  EXPECT_EQ(bh::action_name(out[0]), "CloudShot");
  EXPECT_EQ(bh::action_json(out[0])["body"]["via"], "cloud");
}

// The service's and the clock's numbers at the 64-bit extremes: every
// deadline is held at the limits (the sanitizer build fails on an overflow).
TEST(BoothRemoteShots, TimeArithmeticSaturates) {
  // The smallest value has no positive counterpart in 64 bits, so negating it overflows; its
  // neighbour is the first that can be negated. Each pair of offset and moment is tried, 49 in
  // all.
  const std::int64_t extremes[] = {i64_min, i64_min + 1, -1, 0, 1, i64_max - 1, i64_max};
  for (std::int64_t offset : extremes) {
    for (std::int64_t moment : extremes) {
      SCOPED_TRACE(std::to_string(offset) + " / " + std::to_string(moment));
      // The answer's shoot moment against the clock offset.
      auto host = remote_booth(moment, 0);
      host.clock_offset_ms = offset;
      host.pending = pending_in(bh::shot_stage::Requested{"cloud"});
      // The moment doubles as request time, shoot moment, expiry and current time, so one value
      // drives all the sums at once.
      host.pending->requested_at = moment;
      bh::shot_answer(host, shot_id, Json{{"shoot_at", moment}, {"expires_at", moment}}, moment);
      auto* wait = std::get_if<bh::shot_stage::UploadWait>(&host.pending->stage);
      ASSERT_TRUE(wait);
      // Each step is held at the limits: the local moment, then the deadline.
      const auto clamp = [](__int128 v) { return v > i64_max ? i64_max : v < i64_min ? i64_min : static_cast<std::int64_t>(v); };
      const std::int64_t local = clamp(static_cast<__int128>(moment) - offset);
      // Two cuts differ from one at the end. With the moment at i64_min and an offset of 1, the
      // local moment is held at i64_min and the deadline is 12000 above it; a single cut would
      // give 11999.
      EXPECT_EQ(wait->deadline, clamp(static_cast<__int128>(local) + bh::remote_constant("ready_timeout_ms", 12000)));
      // The busy wait with free_at and requested_at anywhere.
      host.pending = pending_in(bh::shot_stage::Requested{"cloud"});
      host.pending->requested_at = moment;
      // The offset serves as the current time here, so it also meets request times far before and
      // far after it.
      bh::shot_answer(host, shot_id, failure("camera_busy", Json{{"free_at", moment}}), offset);
      // Depending on the pair the window may be over and the shot failed, which is allowed. A shot
      // that still waits must do so for at least 200 ms, held at the upper limit.
      if (host.pending) {
        auto* busy = std::get_if<bh::shot_stage::Busy>(&host.pending->stage);
        ASSERT_TRUE(busy);
        EXPECT_GE(busy->retry_at, offset > i64_max - 200 ? i64_max : offset + 200);
      }
      // Planning with the machine's moment and the offset at the extremes.
      auto plan = remote_booth(moment, 0);
      plan.clock_offset_ms = offset;
      bh::BoothActions out;
      // Nothing is checked from here on. The calls are made so that a sum that overflows shows up
      // in the sanitizer build.
      bh::plan_shot_timing(plan, moment, false, out);
      // The reply's base moment and the health's age.
      plan.pending = pending_in(bh::shot_stage::LanAck{0});
      plan.pending->shoot_at = moment;
      bh::shot_reply(plan, shot_id, "accepted", offset, out);
      plan.remote_live = true;
      plan.remote_frame_at = moment;
      (void)bh::remote_health(plan, offset);
      plan.remote_preview = true;
      plan.machine["phase"] = "preview";
      // The last detection time is an extreme too, so the 125 ms spacing between detector frames
      // is computed across the whole range.
      plan.detect_at = moment;
      (void)bh::remote_message(plan, preview_from(), bh::share_jpeg("x"), offset);
    }
  }
}

}  // namespace
}  // namespace booth_remote_shots_test
