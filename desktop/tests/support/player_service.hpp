#pragma once
// What the fake cloud serves the whole player for the end-to-end runs:
// the renderer bundle (a small renderer page of the tests' own that speaks
// the render protocol), stage files with byte ranges (or without, or at a
// slow pace), a stage whose programme plays its shots (pictures and videos)
// all day, and a route where the test's renderer page reports what it shows
// ("/e2e/report?what=…").

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"

namespace bd_test {

using bx_player::testing::Json;

// The renderer page of the tests: it says hello through window.__bxHost,
// plays the shots of each load and play message (pictures and videos) until
// an unload message empties the stage (reported as "unload"), tells
// the runtime of each shot, sends one "error" message after the first frame,
// sends the played message ("ended" with the "placement_id" of each of the
// programme's "rolls") at the end of each pass over the shots of a programme
// that has rolls, and reports to `report_url` (hello, load with the load's
// "audio" and "cell", frame with the picture's width, video with its
// currentTime, image_error, video_error, ended with the programme's key;
// input with the kind, phase, source and stage pixels of a stage input event
// (each phase once, then at most four a second), vars with the "near" of the
// hand presence variable (empty without one) and the "channel" chosen (empty
// without one); each with the zone its frame
// plays, empty outside a zone). A programme with "fetches" (addresses) has them fetched
// once ("fetching", then "fetched" when each ends) and, with "own" (an asset
// id), that asset fetched every second ("own" with its status and size).
// A programme with "posts" ({"url", "bytes", "type"}) has each sent once as a
// POST of numbered lines ("posted" with the answer's status and text).
// A programme with "booth" has the page play one visitor of the stage's
// booth from the booth views it is sent ("booth" reports name each phase).
// A programme with "widgets" has the page mount them one after another as
// extensions of the stage and have each ask for the camera ("widget" reports:
// the widget's id and its answer, "granted" or the error's name and message).
// In a zone of the zones page it speaks to that page by window messages
// instead.
// With `offers_input` its ready message offers stage input (capability "input").
std::string e2e_renderer_page(const std::string& report_url, const std::string& version, bool offers_input = false);

// One report of the renderer page: its members as sent (what, instance, at, src, t, …).
using PageReport = std::map<std::string, std::string>;

// How "/files/<name>" sends a file.
struct Serving {
  bool ranges = true;                // one byte range when asked; false: always the whole file
  std::optional<std::uint64_t> rate;  // bytes a second; none: as fast as it goes
  // Bytes a second to a client of that address, in place of `rate` (a slow link of one screen).
  std::map<std::string, std::uint64_t> rate_to = {};
};

// One shot of a programme: an asset id of the manifest, "image" or "video".
struct Shot {
  std::string asset;
  std::string media = "image";
  int duration_ms = 2500;
};

class PlayerService {
 public:
  // Registers the bundle, the report route and the files route on the cloud;
  // the stage's manifest is the cloud's until `play` or `set_manifest`.
  // With `offers_input` the renderer page takes stage input.
  explicit PlayerService(bx_player::testing::FakeCloud& cloud, bool offers_input = false);
  // The same, playing a picture ("a-img") and then a video ("a-vid") as
  // manifest "m1"; `image` and `video` are the bytes of the two files.
  PlayerService(bx_player::testing::FakeCloud& cloud, std::string image, std::string video);

  // The renderer bundle's version ("e2e-1").
  static constexpr const char* renderer_version = "e2e-1";
  // The reports the renderer pages sent so far, in order; or those of one kind.
  std::vector<PageReport> reports() const;
  std::vector<PageReport> reports(const std::string& what) const;

  // Serves (from now on) a file at "/files/<name>".
  void serve(const std::string& name, std::string bytes, Serving serving = {});
  // The manifest's record of a file served here: key, asset id, URL, size,
  // digest and type.
  Json asset(const std::string& key, const std::string& asset_id, const std::string& name,
             const std::string& mime) const;
  // The stage's manifest from now on: these assets, and one programme that
  // plays the shots all day. `extra` members are added to the manifest.
  void play(const std::string& version, Json assets, const std::vector<Shot>& shots, Json extra = Json::object());
  // Any manifest document (zones, sessions, walls): see stage_manifest.
  void set_manifest(Json manifest);
  // Answers "/api/player/program?kind=<kind>&id=<id>" (a "session" or a
  // "story") with this document from now on; others get the service's default.
  void serve_programme(const std::string& kind, const std::string& id, Json document);

 private:
  struct Files {
    std::mutex mutex;
    std::map<std::string, std::pair<std::shared_ptr<const std::string>, Serving>> files;
  };
  struct Programmes {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Json> documents;  // (kind, id)
  };
  bx_player::testing::FakeCloud& cloud_;
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  std::shared_ptr<Programmes> programmes_ = std::make_shared<Programmes>();
};

// A manifest of stage "st" in which the programme "show" (story "s-show")
// plays the shots all day, every day, with those assets; `extra` members are
// added to it (or replace the ones made here).
Json stage_manifest(const std::string& version, Json assets, const std::vector<Shot>& shots, Json extra = Json::object());
// The programme document of those shots: "urls" naming each asset, "shots".
Json programme_of(const std::vector<Shot>& shots);

// A manifest of stage "st" whose live take is the service's session
// `session_id`, whatever the time; the session's programme comes from the
// service ("/api/player/program?kind=session"). `extra` members are added.
Json session_manifest(const std::string& version, Json assets, const std::string& session_id,
                      Json extra = Json::object());

// One zone of a zones layout: its id, its place on the 1920x1080 canvas, and
// the shots its own programme plays all day.
struct ZonePlan {
  std::string zone;
  int x = 0, y = 0, w = 960, h = 1080;
  std::vector<Shot> shots;
};
// A manifest of stage "st" laid out in those zones (one arrangement, "zones",
// all day; the first zone plays the sound), each zone playing its programme
// ("<zone>-show", story "s-<zone>"); `extra` members are added to it.
Json zones_manifest(const std::string& version, Json assets, const std::vector<ZonePlan>& zones,
                    Json extra = Json::object());

// Serves each file at "/files/<name>" (GET), with one byte range when asked
// ("bytes=a-b", "bytes=a-"; 206 with Content-Range, 416 past the end).
void serve_ranged_files(bx_player::testing::FakeCloud& cloud, std::map<std::string, std::string> files);

}  // namespace bd_test
