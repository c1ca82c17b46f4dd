// The runtime's sensor steps against the fake service on an injected clock:
// the keys the manifest asks for, the outbox's drain, the answers to readings
// and what a restart reads back.
#include <gtest/gtest.h>

#include "bx_player/base/log.hpp"
#include "bx_player/sensors/local_sensors/proof.hpp"
#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "bx_player/stage/playback.hpp"
#include "sensors/sensor_runtime/fixture.hpp"
#include "support/playback_without_input.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime {
namespace {

using testing::FakeCloud;
using CloudReply = testing::Reply;
namespace ls = bx_player::local_sensors;

// The default device is the one SensorRuntime gives its runtime, so these keys are accepted; a
// test passes another device to have them refused.
Json keys_doc(std::string device = "dev-1", std::string version = "k2") {
  return Json{{"v", 1},
              {"version", version},
              {"device_id", device},
              {"sensors", Json::array({Json{{"sensor_id", "s1"},
                                            {"key", "door"},
                                            {"kind", "count"},
                                            {"collection_id", "c1"},
                                            {"kid", "k1"},
                                            {"secret", "c2VjcmV0"},
                                            {"relay", true},
                                            {"group", {{"id", "g"}, {"kid", "gk"}, {"secret", "Z3JvdXA="}}}}})}};
}

// The readings differ only in their id, which is what tells them apart. Their time stays at the
// start of the clock even when a test has advanced it.
ls::AcceptedReading reading(std::string id, std::string sensor = "s1") {
  ls::AcceptedReading r;
  r.key.sensor_id = std::move(sensor);
  r.key.key = "door";
  r.key.kind = "count";
  r.key.collection_id = "c1";
  r.key.relay = true;
  r.key.group = ls::GroupKey{"g", "gk", "Z3JvdXA="};
  r.id = std::move(id);
  r.at = testing::wall_start;
  r.values = {{"n", "1"}};
  return r;
}

// The directory, the service and the clock outlive the runtime record. Calling s.emplace again on
// the same directory therefore acts as a restart: the files and the time go on, and everything
// held in memory is lost.
class SensorSteps : public ::testing::Test {
 protected:
  bx_test::TempDir dir;
  FakeCloud cloud;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(testing::wall_start, 0);
  std::optional<SensorRuntime> s;
  void SetUp() override { s.emplace(cloud, dir.path(), time); }
  // Read from the file each time, so the header checks compare what was sent with what is stored.
  std::string proof() { return bx_test::read_file(dir / "sensor-proof"); }
};

TEST_F(SensorSteps, ANewVersionFetchesAndTheSameOneOnlyOnceAfterStart) {
  cloud.script("GET", "/api/player/sensors", CloudReply::json(keys_doc()));
  s->manifest("k2");
  // The request already ran inside manifest(); pump() hands over its one answer, and only then are
  // the keys held.
  EXPECT_EQ(s->pump(), 1);
  EXPECT_TRUE(s->keys_held());
  auto requests = cloud.requests("/api/player/sensors");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].param("device_id"), "dev-1");
  EXPECT_EQ(requests[0].header("x-bx-device-proof"), proof());
  // The file holds the sensor secrets, so only its owner may read or write it.
  EXPECT_EQ(bx_test::mode_of(dir / "sensor_keys.json"), 0600u);
  s->manifest("k2");
  s->pump();
  EXPECT_EQ(cloud.count("/api/player/sensors"), 1u);

  // A restart: the keys come back from the file and are checked once more.
  s.emplace(cloud, dir.path(), time);
  // Held before any manifest arrives: the constructor's open_keys read them from the file.
  EXPECT_TRUE(s->keys_held());
  cloud.script("GET", "/api/player/sensors", CloudReply::json(keys_doc()));
  // The version equals the stored one, yet the first manifest after a start still fetches, which
  // makes two requests. The same manifest once more leaves the count at 2.
  s->manifest("k2");
  s->pump();
  EXPECT_EQ(cloud.count("/api/player/sensors"), 2u);
  s->manifest("k2");
  s->pump();
  EXPECT_EQ(cloud.count("/api/player/sensors"), 2u);
  // A new version fetches at once.
  cloud.script("GET", "/api/player/sensors", CloudReply::json(keys_doc("dev-1", "k3")));
  s->manifest("k3");
  s->pump();
  EXPECT_EQ(cloud.count("/api/player/sensors"), 3u);
  // The admission state is read under its lock here, as in keys_held().
  std::lock_guard lock(s->sensors->admission()->lock);
  EXPECT_EQ(s->sensors->admission()->state.keys->version, "k3");
}

TEST_F(SensorSteps, KeysForAnotherScreenAreRefusedAndAskedForAgainAfterAMinute) {
  // A route answers every request this way, so the retry would be refused as well.
  cloud.route("GET", "/api/player/sensors", [](const testing::Recorded&) { return CloudReply::json(keys_doc("dev-9")); });
  s->manifest("k2");
  s->pump();
  EXPECT_FALSE(s->keys_held());
  ASSERT_TRUE(s->rt->last_error);
  EXPECT_EQ((*s->rt->last_error)["code"], "sensor_keys");
  EXPECT_EQ((*s->rt->last_error)["message"], "The local sensor keys were not for this screen.");
  // One minute after the refusal. At 59,999 ms supervise sends nothing; one millisecond later the
  // time is reached exactly and the second request goes.
  EXPECT_EQ(s->sensors->keys_retry_at(), testing::wall_start + 60000);
  time->advance(59999);
  s->sensors->supervise(*s->rt);
  EXPECT_EQ(cloud.count("/api/player/sensors"), 1u);
  time->advance(1);
  s->sensors->supervise(*s->rt);
  EXPECT_EQ(cloud.count("/api/player/sensors"), 2u);
}

TEST_F(SensorSteps, ErrorAnswersOfTheKeysRequest) {
  // Set up before the first fetch, so the search for secrets at the end covers the lines of the
  // successful fetch too.
  bx_player::log::RecordGuard guard;
  cloud.script("GET", "/api/player/sensors", CloudReply::json(keys_doc()));
  s->manifest("k2");
  s->pump();
  ASSERT_TRUE(std::filesystem::exists(dir / "sensor_keys.json"));

  // 500: the next try 30 s later, the error recorded.
  cloud.script("GET", "/api/player/sensors", CloudReply::error(500, "boom", "It broke."));
  // A version other than the held "k2" forces a request, which then meets the error.
  s->manifest("k9");
  s->pump();
  EXPECT_EQ(s->sensors->keys_retry_at(), testing::wall_start + 30000);
  EXPECT_EQ((*s->rt->last_error)["message"], "sensors: It broke.");
  // A failing service does not cost the screen its keys: those of "k2" stay in use until an answer
  // replaces or deletes them.
  EXPECT_TRUE(s->keys_held());

  // 404: the keys are deleted, and not asked for again by themselves.
  time->advance(30000);
  cloud.script("GET", "/api/player/sensors", CloudReply::error(404, "not_found", "None."));
  // The 30 s are just over, so supervise makes the retry by itself, without a new manifest.
  s->sensors->supervise(*s->rt);
  s->pump();
  EXPECT_FALSE(s->keys_held());
  EXPECT_FALSE(std::filesystem::exists(dir / "sensor_keys.json"));
  EXPECT_TRUE(guard.recorder().contains(log::Level::info, "local sensor keys deleted: this server has no local sensors"));
  // Ten minutes is far beyond both retry waits. The count stays at 3: the first fetch, the 500 and
  // the 404.
  time->advance(600000);
  s->sensors->supervise(*s->rt);
  EXPECT_EQ(cloud.count("/api/player/sensors"), 3u);

  // No secret in any line.
  for (const auto& r : guard.recorder().records()) {
    EXPECT_EQ(r.message.find("c2VjcmV0"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(proof()), std::string::npos) << r.message;
  }
}

TEST_F(SensorSteps, AStageWithoutSensorsDropsTheKeysOnce) {
  bx_player::log::RecordGuard guard;
  cloud.script("GET", "/api/player/sensors", CloudReply::json(keys_doc()));
  s->manifest("k2");
  s->pump();
  s->manifest(std::nullopt);
  // The second manifest finds no keys left to drop and must not log the line again.
  s->manifest(std::nullopt);
  EXPECT_FALSE(s->keys_held());
  std::size_t lines = 0;
  for (const auto& r : guard.recorder().records())
    if (r.message == "local sensor keys deleted: no sensor of this stage takes local readings") ++lines;
  EXPECT_EQ(lines, 1u);
  // An answer that comes after the stage dropped its sensors is ignored.
  cloud.script("GET", "/api/player/sensors", CloudReply::json(keys_doc()));
  s->manifest("k2");
  // The answer to "k2" already waits in the channel when this manifest drops the sensors. With a
  // pump() between the two calls the keys would be taken first and the late answer never tested.
  s->manifest(std::nullopt);
  s->pump();
  EXPECT_FALSE(s->keys_held());
}

TEST_F(SensorSteps, ARevokedLinkDropsKeysAndEmptiesTheOutbox) {
  cloud.script("GET", "/api/player/sensors", CloudReply::json(keys_doc()));
  s->manifest("k2");
  s->pump();
  // While logged out, accept() keeps the reading in the outbox, so the 401 below finds something
  // to clear.
  s->rt->logged_in = false;  // readings queue
  s->sensors->accept(*s->rt, reading("revoke-01"), nullptr);
  ASSERT_EQ(s->sensors->outbox().items().size(), 1u);
  s->rt->logged_in = true;
  cloud.script("GET", "/api/player/sensors", CloudReply::error(401, "revoked", "Revoked."));
  // Another version is needed to make a request at all, as "k2" has been fetched already.
  s->manifest("k4");
  s->pump();
  EXPECT_EQ(s->rt->link_state, "revoked");
  EXPECT_FALSE(s->keys_held());
  // Flushed first so that the file shows the present state. An emptied outbox is stored as an
  // empty array.
  s->sensors->outbox().flush();
  EXPECT_EQ(bx_test::read_file(dir / "sensor_outbox.json"), "[]");
  EXPECT_FALSE(s->sensors->local_sensors_version());
}

TEST_F(SensorSteps, ReadingsAreAnsweredRecordedQueuedAndRelayed) {
  Reply<Json> reply;
  auto answer = reply.receiver();
  s->rt->logged_in = false;
  s->sensors->accept(*s->rt, reading("answer-01"), &reply);
  // This does not block: accept() answers before it returns, on this same thread.
  Json a = answer.get();
  // The 3 is the peer count that RelayingWall reports, and "queued" follows from being logged out.
  EXPECT_EQ(a, (Json{{"at", testing::wall_start}, {"ok", true}, {"relayed", 3}, {"reported", "queued"}}));
  ASSERT_EQ(s->wall->sent.size(), 1u);
  EXPECT_EQ(s->wall->sent[0]["group"], "wall-1");
  EXPECT_EQ(s->wall->sent[0]["seq"], 1);
  EXPECT_EQ(s->show->selections, 1);
  EXPECT_EQ(s->rt->stage.sources->at("c1").size(), 1u);
  ASSERT_EQ(s->sensors->outbox().items().size(), 1u);
  EXPECT_EQ(s->sensors->outbox().items()[0].via, "direct");
  EXPECT_EQ(s->sensors->outbox().items()[0].received_by, "dev-1");
  EXPECT_EQ(s->sensors->outbox().items()[0].queued_at, testing::wall_start);

  // No LAN transport: nothing relayed; the sequence still counts.
  s->wall->peers.reset();
  Reply<Json> second;
  auto second_answer = second.receiver();
  s->sensors->accept(*s->rt, reading("answer-02"), &second);
  // The wall now returns no count, which the answer gives as 0 instead of leaving the field out.
  EXPECT_EQ(second_answer.get()["relayed"], 0);
  EXPECT_EQ(s->sensors->relay_seq(), 2);

  // A relayed reading: recorded and queued as "relay", never relayed again.
  auto relayed = reading("answer-03");
  relayed.relayed = true;
  // The peers are back, so what stops the relay is the reading's own flag and not a missing
  // transport. The one message in sent is still that of "answer-01".
  s->wall->peers = 3;
  s->sensors->accept(*s->rt, relayed, nullptr);
  EXPECT_EQ(s->wall->sent.size(), 1u);
  EXPECT_EQ(s->sensors->outbox().items().back().via, "relay");
}

TEST_F(SensorSteps, LocalRowsReachThePagesAndTheirEndIsPublishedOnce) {
  // The view of the local rows is refreshed through the playback part, so this test needs one in
  // place.
  s->rt->parts.playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  s->rt->logged_in = false;
  s->sensors->supervise(*s->rt);
  EXPECT_TRUE(s->show->notified.empty());  // nothing before the first rows
  s->sensors->accept(*s->rt, reading("pages-001"), nullptr);
  ASSERT_EQ(s->show->notified.size(), 1u);
  EXPECT_EQ(s->show->notified[0]["type"], "local_records");
  EXPECT_EQ(s->show->notified[0]["collections"]["c1"][0]["values"]["reading_id"], "pages-001");
  // 24 hours later the row goes: one document without collections, then nothing more.
  time->advance(86'400'001);
  // The clock now stands one millisecond past 24 hours (86,400,000 ms). The first call publishes
  // the end of the row; the second must add nothing.
  s->sensors->supervise(*s->rt);
  s->sensors->supervise(*s->rt);
  ASSERT_EQ(s->show->notified.size(), 2u);
  EXPECT_TRUE(s->show->notified[1]["collections"].is_null());
  // A refresh asked for directly is held to the same rule: unchanged rows send no message.
  s->rt->parts.playback->refresh_sensor_view(*s->rt);
  EXPECT_EQ(s->show->notified.size(), 2u);
}

TEST_F(SensorSteps, TheOutboxDrainsAgainstTheService) {
  s->rt->logged_in = false;
  // Logged out, so all 120 readings gather before the first request.
  for (int i = 0; i < 120; ++i) s->sensors->accept(*s->rt, reading("drain-" + std::to_string(1000 + i)), nullptr);
  s->rt->logged_in = true;
  // One supervise turn and one pump() are enough, because pump() loops until the channel is empty
  // and so also takes the answers to batches posted while it runs.
  s->sensors->supervise(*s->rt);
  s->pump();
  auto posts = cloud.requests("/api/player/sensors/readings");
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& p : posts) {
    sizes.push_back(p.json()["readings"].size());
    EXPECT_EQ(p.json()["device_id"], "dev-1");
    EXPECT_EQ(p.header("x-bx-device-proof"), proof());
    // The queueing time is for the outbox alone and is not sent.
    EXPECT_FALSE(p.json()["readings"][0].contains("queued_at"));
  }
  // At most 50 readings go in a request: 50 + 50 + 20 = 120.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_TRUE(s->sensors->outbox().items().empty());
}

TEST_F(SensorSteps, ServiceAnswersToABatch) {
  bx_player::log::RecordGuard guard;
  s->rt->logged_in = false;
  s->sensors->accept(*s->rt, reading("batch-001"), nullptr);
  s->sensors->accept(*s->rt, reading("batch-002"), nullptr);
  s->sensors->accept(*s->rt, reading("batch-003"), nullptr);
  s->rt->logged_in = true;
  // Accepted, duplicate and refused ones all leave.
  cloud.script("POST", "/api/player/sensors/readings",
               CloudReply::json(Json::parse(R"({"accepted":["batch-001"],"duplicate":["batch-002"],)"
                                       R"("refused":[{"id":"batch-003","reason":"unknown_sensor"}]})")));
  s->sensors->maybe_post_sensor_readings(*s->rt);
  s->pump();
  // A refused reading leaves as well, since sending it again would not change the answer; the log
  // line keeps its id and the reason.
  EXPECT_TRUE(s->sensors->outbox().items().empty());
  EXPECT_TRUE(guard.recorder().contains("sensor reading batch-003 refused: unknown_sensor"));

  // 429, 500 and no answer keep the batch and back off; 403 and 413 drop it.
  struct Case {
    CloudReply reply;
    // Whether the reading is still in the outbox after the answer.
    bool kept;
  };
  // Gives each case an id of its own, "case-1000" to "case-1003", so that no reading is taken for
  // a repeat of an earlier one.
  std::int64_t step = 0;
  for (auto& c : {Case{CloudReply::error(429, "slow_down"), true}, Case{CloudReply::error(500, "boom"), true},
                  Case{CloudReply::error(403, "forbidden"), false}, Case{CloudReply::error(413, "too_big"), false}}) {
    s->rt->logged_in = false;
    s->sensors->accept(*s->rt, reading("case-" + std::to_string(1000 + step++)), nullptr);
    s->rt->logged_in = true;
    cloud.script("POST", "/api/player/sensors/readings", c.reply);
    s->sensors->maybe_post_sensor_readings(*s->rt);
    s->pump();
    // The outbox is empty at the start of each case, so this looks at the one reading just added.
    EXPECT_EQ(!s->sensors->outbox().items().empty(), c.kept) << c.reply.status;
    if (c.kept) {
      // Both kept cases expect the same 2 s: the failure in the 429 case must not lengthen the
      // wait in the 500 case, as a delivery lies between them.
      EXPECT_EQ(s->sensors->outbox().next_attempt_at(), time->wall_ms() + 2000) << c.reply.status;
      const auto posts = cloud.count("/api/player/sensors/readings");
      s->sensors->supervise(*s->rt);  // backing off: nothing goes
      EXPECT_EQ(cloud.count("/api/player/sensors/readings"), posts);
      // Drained by the service's own answer before the next case.
      time->advance(2000);
      // The wait has just run out, so this turn posts the batch again and the reading is
      // delivered.
      s->sensors->supervise(*s->rt);
      s->pump();
      EXPECT_TRUE(s->sensors->outbox().items().empty());
    }
  }
  // The name in brackets is the error code of the answer, and the number is the size of the
  // dropped batch.
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "sensor report refused (forbidden): 1 reading(s) dropped"));
  EXPECT_TRUE(guard.recorder().contains("sensor report refused (too_big): 1 reading(s) dropped"));
  for (const auto& p : cloud.requests("/api/player/sensors/readings"))
    EXPECT_EQ(p.header("x-bx-device-proof"), proof());

  // An empty answer backs off instead of sending again at once.
  s->rt->logged_in = false;
  s->sensors->accept(*s->rt, reading("empty-001"), nullptr);
  s->rt->logged_in = true;
  // This answer names the reading in none of its lists, so it stays queued. The count rising by
  // just one shows that handling the answer did not post it again; without the wait, pump() could
  // go round with the same reading.
  cloud.script("POST", "/api/player/sensors/readings", CloudReply::json(Json::object()));
  const auto before = cloud.count("/api/player/sensors/readings");
  s->sensors->maybe_post_sensor_readings(*s->rt);
  s->pump();
  EXPECT_EQ(cloud.count("/api/player/sensors/readings"), before + 1);
  EXPECT_EQ(s->sensors->outbox().items().size(), 1u);
  EXPECT_EQ(s->sensors->outbox().next_attempt_at(), time->wall_ms() + 2000);
}

TEST_F(SensorSteps, ARestartReadsTheOutboxAndProofBack) {
  const std::string first_proof = proof();
  s->rt->logged_in = false;
  s->sensors->accept(*s->rt, reading("restart-1"), nullptr);
  // The old record is destroyed before the new one is built. The test calls no flush, so the
  // reading must have reached the file by then on its own.
  s.emplace(cloud, dir.path(), time);
  // The proof found in the directory is used again, not replaced, so the requests after a restart
  // carry the same one.
  EXPECT_EQ(s->rt->api.device_proof, first_proof);
  ASSERT_EQ(s->sensors->outbox().items().size(), 1u);
  EXPECT_EQ(s->sensors->outbox().items()[0].id, "restart-1");
}

}  // namespace
}  // namespace bx_player::runtime
