#pragma once
// The fake service's photo booth. `BoothService` answers the booth routes of
// an engagement on the fake cloud: the engagement record (GET
// "/api/player/engage/<id>/booth"), the upload address ("/upload"), the photo
// post ("/post"), a remote shot ("/remote"), a remote shot's upload status
// ("/remote/<shot>", with "?booth=<zone>" for a zone) and its discard
// ("/remote/<shot>/discard"). `BoothHosts` runs on a second fake instance:
// the upload host (PUT and PATCH under "/upload/", answered 204) and the
// picture host (GET "/pictures/<name>", announced or chunked). Tests script
// refusals on either with FakeCloud::script.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"

namespace bx_player::testing {

class BoothService {
 public:
  // Registers the routes; lives as long as the fake is used.
  explicit BoothService(FakeCloud& cloud);

  // The record GET answers for that engagement; {"open": true} by default.
  void set_engagement(const std::string& engagement_id, Json record);
  // Where the upload answers send the photo: `<base>/upload/<shot>`; with no
  // base (the default) the fake cloud itself.
  void set_upload_base(std::string base);
  // The upload answer's "method" (none: left out) and "headers".
  void set_upload_method(std::optional<std::string> method);
  void set_upload_headers(Json headers);
  // The post answer: {"post_id": "p-<shot>", "status": <status>, "take_home_url": "https://take.home/<shot>"}.
  void set_post_status(std::string status);
  // The remote shot's upload status answer.
  void set_remote_status(Json answer);

  // The booth requests received so far, in order.
  std::vector<Recorded> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeCloud& cloud_;
};

class BoothHosts {
 public:
  explicit BoothHosts(FakeCloud& host);

  // "/pictures/<name>" serves these bytes; with `chunked` the length is not announced.
  void put_picture(const std::string& name, std::string bytes, bool chunked = false);
  std::string picture_url(const std::string& name) const;
  // The uploads received (PUT or PATCH under "/upload/"), in order.
  std::vector<Recorded> uploads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeCloud& host_;
};

}  // namespace bx_player::testing
