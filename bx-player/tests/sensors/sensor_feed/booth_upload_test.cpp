// The remote booth still's upload against the fake service (upload address,
// done reports) and a second fake instance as the loopback upload host.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "bx_player/sensors/sensor_mode/booth_upload.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_booth.hpp"

namespace bx_player::runtime::sensor_mode {
namespace {

using testing::BoothHosts;
using testing::FakeCloud;
using testing::Recorded;
using testing::Reply;

// One id serves as the last part of the upload path and as the "shot" field expected in both the
// upload request and the done reports.
const std::string shot_id = "0123456789abcdef0123456789abcdef";

// The fake service, the loopback upload host and the shot's stop signal.
struct UploadWorld {
  // Member order matters here: hosts is built from hosts_fake and api from cloud.base_url(), and
  // members are initialized in the order they are declared.
  FakeCloud cloud;
  FakeCloud hosts_fake;
  BoothHosts hosts{hosts_fake};
  api::ApiClient api{api::http_client("t"), cloud.base_url(), "dev-1", "bxd.k.s", std::nullopt};
  std::shared_ptr<ShotStop> stop = std::make_shared<ShotStop>();
  // The route handler reads this when a request arrives, not when the route is set, so a test can
  // change or erase fields after construction and the next answer shows it.
  Json upload_answer;

  UploadWorld() {
    upload_answer = Json{{"upload_url", hosts_fake.base_url() + "/upload/" + shot_id}, {"upload_id", "up-1"}};
    // The handler keeps a pointer to this object, so an UploadWorld has to stay at its address for
    // as long as cloud can serve requests.
    cloud.route("POST", "/api/player/booth-camera/upload", [this](const Recorded&) { return Reply::json(upload_answer); });
  }

  // Builds a job that shares the stop signal with the test, so stop->stop() reaches an upload
  // already running. The permissive policy is needed because the upload host is on loopback, which
  // the standard policy refuses.
  UploadJob job() {
    UploadJob j{api, "cam-1", shot_id, "tok", std::make_shared<const std::string>("\xff\xd8jpeg\xff\xd9"), stop};
    j.policy = render::any_upload_target();
    return j;
  }
  // Filters the recorded requests down to the done reports and keeps their order, so comparing the
  // whole vector checks the number and sequence of reports as well as their content.
  std::vector<Json> dones() const {
    std::vector<Json> out;
    for (const auto& r : cloud.requests())
      if (r.path == "/api/player/booth-camera/done") out.push_back(r.json());
    return out;
  }
  // The last field depends on the outcome: "upload_id" goes with "uploaded" and "reason" with
  // "failed", so key and status have to be chosen together.
  Json done_status(const std::string& status, const char* key, const std::string& value) const {
    return Json{{"device_id", "dev-1"}, {"sensor_id", "cam-1"}, {"shot", shot_id}, {"status", status},
                {"token", "tok"}, {key, value}};
  }
};

// Inheriting the world gives each test new fakes and a new stop signal, with the members in direct
// reach.
struct BoothUploadTest : ::testing::Test, UploadWorld {};

TEST_F(BoothUploadTest, PhotoGoesUpWithPutAndIsReported) {
  // An empty optional means success; a failure gives the reason text.
  EXPECT_EQ(upload_booth_photo(job()), std::nullopt);
  auto uploads = hosts.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].body, "\xff\xd8jpeg\xff\xd9");
  EXPECT_EQ(uploads[0].header("content-type"), "image/jpeg");
  std::vector<Json> asked;
  for (const auto& r : cloud.requests())
    if (r.path == "/api/player/booth-camera/upload") asked.push_back(r.json());
  ASSERT_EQ(asked.size(), 1u);
  // The 8 bytes are the two-byte start marker, the four letters "jpeg" and the two-byte end
  // marker.
  EXPECT_EQ(asked[0], (Json{{"bytes", 8}, {"device_id", "dev-1"}, {"mime", "image/jpeg"},
                                      {"sensor_id", "cam-1"}, {"shot", shot_id}, {"token", "tok"}}));
  EXPECT_EQ(dones(), std::vector<Json>{done_status("uploaded", "upload_id", "up-1")});
}

TEST_F(BoothUploadTest, MethodAndHeadersFromTheAnswer) {
  // The method replaces the PUT seen when the answer names none, and the extra headers have to
  // reach the upload host as given.
  upload_answer["method"] = "PATCH";
  upload_answer["headers"] = Json{{"x-amz-meta", "v"}};
  EXPECT_EQ(upload_booth_photo(job()), std::nullopt);
  auto uploads = hosts.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PATCH");
  EXPECT_EQ(uploads[0].header("x-amz-meta"), "v");
}

// The two known refusal codes pass through as the reason, while other refusals, malformed answers
// and a failed PUT all become "error". The returned reason and the reported one have to agree.
TEST_F(BoothUploadTest, UnusableAnswersAndRefusals) {
  struct Case {
    const char* name;
    std::function<void(UploadWorld&)> script;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"upload_id a number", [](UploadWorld& t) { t.upload_answer["upload_id"] = 7; }, "error"},
      {"no upload_url", [](UploadWorld& t) { t.upload_answer.erase("upload_url"); }, "error"},
      {"refused photos_off",
       [](UploadWorld& t) { t.cloud.script("POST", "/api/player/booth-camera/upload", Reply::error(403, "photos_off")); },
       "photos_off"},
      {"refused not_target",
       [](UploadWorld& t) { t.cloud.script("POST", "/api/player/booth-camera/upload", Reply::error(403, "not_target")); },
       "not_target"},
      {"refused otherwise",
       [](UploadWorld& t) { t.cloud.script("POST", "/api/player/booth-camera/upload", Reply::error(500, "server_error")); },
       "error"},
      {"picture refused by its host",
       [](UploadWorld& t) { t.hosts_fake.script("PUT", "/upload/" + shot_id, Reply::error(403, "denied")); }, "error"},
  };
  for (const auto& c : cases) {
    // A new world per case keeps the reports of earlier cases out of dones(), which is compared as
    // a whole.
    UploadWorld t;
    c.script(t);
    EXPECT_EQ(upload_booth_photo(t.job()), c.reason) << c.name;
    EXPECT_EQ(t.dones(), std::vector<Json>{t.done_status("failed", "reason", c.reason)}) << c.name;
  }
}

TEST_F(BoothUploadTest, DefaultPolicyRefusesALoopbackUploadHost) {
  UploadJob j = job();
  j.policy = render::standard_upload_policy();
  EXPECT_EQ(upload_booth_photo(j), "error");
  // The refusal falls before any request to the host, yet the failure is still reported to the
  // service.
  EXPECT_TRUE(hosts.uploads().empty());
  EXPECT_EQ(dones(), std::vector<Json>{done_status("failed", "reason", "error")});
}

TEST_F(BoothUploadTest, StopBeforeThePictureEndsWithItsReason) {
  // The stop comes before the job starts, so the picture must not be sent and the stop's own
  // reason replaces the general "error".
  stop->stop("photos_off");
  EXPECT_EQ(upload_booth_photo(job()), "photos_off");
  EXPECT_TRUE(hosts.uploads().empty());
  EXPECT_EQ(dones(), std::vector<Json>{done_status("failed", "reason", "photos_off")});
}

TEST_F(BoothUploadTest, StopDuringThePictureEndsTheWaitAtOnce) {
  std::promise<void> release;
  // A shared future can be copied into the handler, which a plain std::future does not allow.
  auto released = release.get_future().share();
  // Atomic because the handler sets it while the test thread polls it.
  std::atomic<bool> put_arrived{false};
  hosts_fake.route("PUT", "/upload/" + shot_id, [&, released](const Recorded&) {
    put_arrived = true;
    released.wait();
    return Reply::text(204, "");
  });
  auto result = std::async(std::launch::async, [this] { return upload_booth_photo(job()); });
  // Waiting for the PUT to arrive makes sure the stop hits an upload in progress and not one that
  // has yet to begin.
  ASSERT_TRUE(testing::eventually([&] { return put_arrived.load(); }));
  stop->stop("not_target");
  stop->stop("photos_off");  // the first reason wins
  // The host is still blocked at this point, so the result can only come from the stop; releasing
  // the handler first would let a normal answer end the wait and prove nothing.
  EXPECT_EQ(result.get(), "not_target");
  release.set_value();
  EXPECT_EQ(dones(), std::vector<Json>{done_status("failed", "reason", "not_target")});
}

TEST_F(BoothUploadTest, RefusedDoneReportIsFollowedByAFailedOne) {
  cloud.script("POST", "/api/player/booth-camera/done", Reply::error(500, "server_error"));
  // The picture itself went up, but a refused "uploaded" report turns the whole job into a
  // failure, which then gets a second report.
  EXPECT_EQ(upload_booth_photo(job()), "error");
  EXPECT_EQ(dones(), (std::vector<Json>{done_status("uploaded", "upload_id", "up-1"),
                                        done_status("failed", "reason", "error")}));
}

}  // namespace
}  // namespace bx_player::runtime::sensor_mode
