/*
 * Builds what a fake cloud serves to a player under test, and reads back what the renderer page
 * did. PlayerService registers routes for the bundle, files, programmes and reports; the page's
 * script plays the shots it is loaded with and sends its events as queries to the report route,
 * where the recorded requests become PageReports. The handlers share the file and programme tables
 * with the service through shared pointers, each table under its own mutex. A file has to be
 * served before asset() describes it, since the record is made from the stored bytes. The manifest
 * builders are free functions that only assemble JSON.
 */
#include "support/player_service.hpp"

#include <charconv>

#include "bx_player/api/urls.hpp"
#include "support/fake_cloud_stage.hpp"

namespace bd_test {

using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

namespace {

// Its own delimiter: the page holds ")" followed by quotes.
constexpr std::string_view kRenderer = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e renderer</title>
<style>
html,body{margin:0;height:100%;background:#10203a;overflow:hidden}
#stage>*{position:absolute;left:0;top:0;width:100%;height:100%;object-fit:contain;background:#000}
</style></head>
<body><div id="stage"></div>
<script>
"use strict";
var REPORT = "@REPORT@";
var VERSION = "@VERSION@";
var CAPABILITIES = @CAPABILITIES@;
var instance = String(Date.now()) + "-" + String(Math.floor(Math.random() * 1e9));
// In a zone of the zones page: its frame, named by "zone", speaks to the page by messages.
var ZONE = new URLSearchParams(location.search).get("zone");
var inZone = ZONE !== null && window.parent !== window;
var program = null, programKey = "", urls = {}, run = 0, errorSent = false, ticker = null;

function report(what, fields) {
  var q = new URLSearchParams({ what: what, instance: instance, at: String(Date.now()), zone: ZONE || "" });
  Object.keys(fields || {}).forEach(function (k) { q.set(k, String(fields[k])); });
  fetch(REPORT + "?" + q.toString(), { mode: "no-cors", cache: "no-store" }).catch(function () {});
}
function post(msg) {
  if (inZone) window.parent.postMessage(msg, "*");
  else if (window.__bxHost) window.__bxHost.post(msg);
}
function urlOf(asset) {
  return (program && program.urls && program.urls[asset]) || urls[asset] || "";
}
function afterPaint(fn) { requestAnimationFrame(function () { requestAnimationFrame(fn); }); }

// The end of a pass over a programme with placement rolls: the played
// message of the render protocol, with the placements it played.
function passEnded() {
  if (!program || !Array.isArray(program.rolls)) return;
  var ids = program.rolls.map(function (r) { return r && r.placement_id; })
                         .filter(function (id) { return typeof id === "string"; });
  post({ type: "ended", placement_ids: ids });
  report("ended", { key: programKey });
}

function show(shots, index, mine) {
  if (mine !== run || shots.length === 0) return;
  if (index > 0 && index % shots.length === 0) passEnded();
  if (ticker) { clearInterval(ticker); ticker = null; }
  var shot = shots[index % shots.length];
  var src = urlOf(shot.asset);
  var stage = document.getElementById("stage");
  stage.textContent = "";
  var duration = Math.max(500, Number(shot.durationMs) || 2000);
  var next = function () { show(shots, index + 1, mine); };
  post({ type: "shot", asset: shot.asset });
  if (shot.media === "video") {
    var video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.loop = true;
    video.onerror = function () {
      report("video_error", { src: src, code: video.error ? video.error.code : 0 });
    };
    video.src = src;
    stage.appendChild(video);
    var played = video.play();
    if (played && played.catch) played.catch(function (e) { report("video_error", { src: src, code: String(e) }); });
    ticker = setInterval(function () {
      if (mine !== run) return;
      report("video", { src: src, t: video.currentTime.toFixed(3), paused: video.paused, ready: video.readyState });
    }, 400);
  } else {
    var img = document.createElement("img");
    img.onload = function () {
      afterPaint(function () {
        if (mine !== run) return;
        report("frame", { src: src, w: img.naturalWidth });
        if (!errorSent) {
          errorSent = true;
          post({ type: "error", code: "e2e_probe", message: "A test error from the renderer page." });
        }
      });
    };
    img.onerror = function () { report("image_error", { src: src }); };
    img.src = src;
    stage.appendChild(img);
  }
  setTimeout(next, duration);
}

// A programme's "fetches" (addresses of the venue) are asked for once and
// kept waiting for as long as they take; meanwhile the asset named "own" is
// fetched from the cache again every second ("own": its status and size).
var holding = false;
function hold(fetches, own) {
  if (holding) return;
  holding = true;
  fetches.forEach(function (url) {
    report("fetching", { src: url });
    fetch(url, { mode: "no-cors", cache: "no-store" })
      .then(function (r) { return r.arrayBuffer(); })
      .then(function () { report("fetched", { src: url }); },
            function (e) { report("fetched", { src: url, code: String(e) }); });
  });
  if (!own) return;
  setInterval(function () {
    var src = urlOf(own);
    fetch(src, { cache: "no-store" })
      .then(function (r) {
        return r.arrayBuffer().then(function (b) { report("own", { src: src, code: r.status, w: b.byteLength }); });
      })
      .catch(function (e) { report("own", { src: src, code: String(e) }); });
  }, 1000);
}

// A programme's "posts" ({"url", "bytes", "type"}) are sent once each: a POST
// of that many bytes (numbered lines of eight) with that content type; the
// answer is reported ("posted": its status and text, or the error).
var posting = false;
function post_bodies(posts) {
  if (posting) return;
  posting = true;
  posts.forEach(function (p) {
    var body = "";
    for (var i = 0; body.length < p.bytes; i++) body += ("0000000" + i).slice(-7) + "\n";
    body = body.slice(0, p.bytes);
    fetch(p.url, { method: "POST", headers: { "Content-Type": p.type }, body: body, cache: "no-store" })
      .then(function (r) { return r.text().then(function (t) { report("posted", { src: p.url, code: r.status, w: t }); }); })
      .catch(function (e) { report("posted", { src: p.url, code: String(e) }); });
  });
}

// A programme with "booth" ({"block", "rect", "shoot_after_ms"}) has the page
// play one visitor of the stage's booth, from the booth views the runtime
// sends it: start once the booth can be used, shoot once the preview has
// seen a face (after "shoot_after_ms"), keep the picture in review. Each
// phase the views show is reported ("booth": the phase, the faces, the reason).
var booth = null, boothView = null, boothPhase = "", boothDone = {};
function boothPost(type, extra) {
  var msg = { type: type, block: (booth && booth.block) || "e2e-booth" };
  Object.keys(extra || {}).forEach(function (k) { msg[k] = extra[k]; });
  post(msg);
}
function boothStep() {
  var view = boothView;
  if (!booth || !view) return;
  var phase = String(view.phase);
  if (phase === "idle" && view.available === true && !boothDone.start) {
    boothDone.start = true;
    boothPost("booth_start", { rect: booth.rect, lang: "en" });
  } else if (phase === "preview" && Number(view.faces) >= 1 && !boothDone.shoot) {
    boothDone.shoot = true;
    setTimeout(function () {
      if (boothPhase === "preview") boothPost("booth_shoot");
    }, Math.max(0, Number(booth.shoot_after_ms) || 0));
  } else if (phase === "review" && !boothDone.keep) {
    boothDone.keep = true;
    boothPost("booth_keep");
  }
}
function onBoothState(view) {
  if (!view || typeof view !== "object") return;
  boothView = view;
  var phase = String(view.phase);
  if (phase !== boothPhase) {
    boothPhase = phase;
    report("booth", { key: phase, w: String(view.faces), code: String(view.reason) });
  }
  boothStep();
}

// A programme with "widgets" ([{"id", "sha256", "caps"}]) has the page mount
// them one after another as extensions of the stage: each told to the
// runtime ("ext_mount" with its caps), shown in a frame of the extension
// origin and, 1.5 s after its frame loaded, asked to open the camera
// ("asking": the id; the
// frame is loaded again while no answer comes: the extension may not be in
// the cache yet). Its answer ("granted", or the error's name and message) is
// reported ("widget": the id and the answer) before the next one is mounted.
var widgets = [], widgetAt = 0, extHost = null;
function mountWidget() {
  if (widgetAt >= widgets.length) return;
  var mine = widgetAt, w = widgets[mine];
  if (!extHost || !extHost.origin) { report("widget", { key: w.id, code: "no extension origin" }); return; }
  post({ type: "ext_mount", id: w.id, sha256: w.sha256, caps: w.caps || [] });
  var frame = document.createElement("iframe");
  frame.allow = "camera; microphone";
  frame.style.cssText = "position:absolute;left:0;top:0;width:2px;height:2px;border:0;opacity:0";
  var src = extHost.origin + (extHost.path || "/x/") + w.sha256 + "/index.html";
  frame.onload = function () {
    setTimeout(function () {
      if (widgetAt !== mine) return;
      report("asking", { key: w.id });
      frame.contentWindow.postMessage({ ask: w.id }, "*");
    }, 1500);
    setTimeout(function () { if (widgetAt === mine) frame.src = src; }, 6000);
  };
  frame.src = src;
  document.body.appendChild(frame);
}
window.addEventListener("message", function (e) {
  var d = e.data;
  if (!d || typeof d !== "object" || typeof d.widget !== "string") return;
  report("widget", { key: d.widget, code: String(d.result) });
  widgetAt += 1;
  mountWidget();
});

function start() {
  run += 1;
  if (program && Array.isArray(program.shots)) show(program.shots, 0, run);
}

function onMessage(msg) {
  if (!msg || typeof msg !== "object") return;
  if (msg.type === "load") {
    program = msg.program || null;
    programKey = msg.program_key || "";
    urls = msg.urls || {};
    booth = (program && program.booth && typeof program.booth === "object") ? program.booth : null;
    report("load", { key: msg.program_key || "", img: urlOf("a-img"), vid: urlOf("a-vid"),
                     audio: String(msg.audio), cell: msg.cell || "" });
    if (program && Array.isArray(program.fetches)) hold(program.fetches, program.own);
    if (program && Array.isArray(program.posts)) post_bodies(program.posts);
    boothStep();
    extHost = (msg.host && msg.host.ext) || null;
    if (program && Array.isArray(program.widgets) && widgets.length === 0) {
      widgets = program.widgets;
      mountWidget();
    }
    // A load plays at once from its first shot (also a new load while
    // playing: the files are now in the cache); a play message starts it again.
    start();
  } else if (msg.type === "unload") {
    // Nothing plays any more: the shots stop and the stage is emptied.
    program = null;
    programKey = "";
    run += 1;
    if (ticker) { clearInterval(ticker); ticker = null; }
    document.getElementById("stage").textContent = "";
    report("unload", {});
  } else if (msg.type === "booth_state") {
    onBoothState(msg.view);
  } else if (msg.type === "play") {
    report("play", { key: msg.program_key || "" });
    start();
  } else if (msg.type === "input") {
    stageInput(msg.event);
  } else if (msg.type === "vars") {
    var hand = msg.hand && typeof msg.hand === "object" ? msg.hand : null;
    report("vars", { near: hand ? String(hand.near) : "",
                     channel: typeof msg.channel === "string" ? msg.channel : "" });
  }
}

// The stage input the runtime hands the page ("input" with its event): each
// pointer phase the first time, then at most four reports a second.
var inputReportedAt = 0, inputPhases = {};
function stageInput(ev) {
  if (!ev || typeof ev !== "object") return;
  var phase = String(ev.phase || ""), now = Date.now();
  if (inputPhases[phase] && now - inputReportedAt < 250) return;
  inputPhases[phase] = true;
  inputReportedAt = now;
  report("input", { kind: ev.kind || "", phase: phase, source: ev.source || "",
                    x: typeof ev.x === "number" ? ev.x.toFixed(1) : "", y: typeof ev.y === "number" ? ev.y.toFixed(1) : "" });
}

function hello() {
  if (inZone) {
    window.addEventListener("message", function (e) { onMessage(e.data); });
  } else {
    if (!window.__bxHost) { setTimeout(hello, 50); return; }
    window.__bxHost.onMessage(onMessage);
  }
  post({ type: "ready", v: 1, renderer_version: VERSION, tier: "full", capabilities: CAPABILITIES });
  report("hello", { href: location.href });
}
hello();
</script></body></html>
)page";

// Changes `text` in place. The search goes on after the inserted text, so a replacement that
// itself contains `what` is not expanded again. `what` must not be empty, since an empty string is
// found at every position.
void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// "bytes=a-b" or "bytes=a-" over a body of `size` bytes: [first, last]; none
// for anything else (then the whole body is sent).
std::optional<std::pair<std::size_t, std::size_t>> read_range(std::string_view header, std::size_t size) {
  // Header text that does not fit the two forms gives none rather than an error, and file_reply
  // then sends the whole file with 200.
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  auto dash = header.find('-');
  // A dash in first place is the suffix form ("bytes=-5", the last five bytes), which is not
  // served as a range.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  // `last` starts at the final byte, which is what "bytes=5-" keeps: over 10 bytes it gives [5,
  // 9]. The test for 0 keeps the subtraction from wrapping on an empty body.
  std::size_t first = 0, last = size == 0 ? 0 : size - 1;
  auto a = header.substr(0, dash), b = header.substr(dash + 1);
  // The number has to fill its whole part. A list such as "bytes=0-1,4-5" leaves "1,4-5" after the
  // first dash; parsing stops at the comma, so the list counts as no range.
  if (std::from_chars(a.data(), a.data() + a.size(), first).ptr != a.data() + a.size()) return std::nullopt;
  if (!b.empty()) {
    if (std::from_chars(b.data(), b.data() + b.size(), last).ptr != b.data() + b.size()) return std::nullopt;
    // An end past the body is cut to the last byte: "bytes=5-99" over 10 bytes gives [5, 9]. Over
    // an empty body the subtraction wraps, but file_reply answers 416 there before it uses the
    // value.
    if (last >= size) last = size - 1;
  }
  // The order of the two is not checked here: "bytes=7-3" comes back as [7, 3], and file_reply
  // refuses it.
  return std::pair{first, last};
}

// A file's answer to a GET: the whole file, or the range asked for when
// ranges are served; at the serving's pace.
Reply file_reply(const std::string& body, const Recorded& req, const Serving& serving) {
  // With ranges off the header is not even looked at, so the client gets a 200 with the whole file
  // and no accept-ranges header.
  auto header = serving.ranges ? req.header("range") : std::nullopt;
  auto range = header ? read_range(*header, body.size()) : std::nullopt;
  Reply reply;
  if (!range) {
    reply = Reply::text(200, body, "application/octet-stream");
    if (serving.ranges) reply.headers.push_back({"accept-ranges", "bytes"});
  } else if (range->first >= body.size() || range->first > range->second) {
    reply = Reply::text(416, "", "text/plain");
    reply.headers.push_back({"content-range", "bytes */" + std::to_string(body.size())});
    return reply;
  } else {
    // Both ends are inclusive, hence the + 1: [5, 9] of 10 bytes sends 5 bytes with "bytes
    // 5-9/10".
    reply = Reply::text(206, body.substr(range->first, range->second - range->first + 1), "application/octet-stream");
    reply.headers.push_back({"content-range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->second) + "/" + std::to_string(body.size())});
    reply.headers.push_back({"accept-ranges", "bytes"});
  }
  reply.rate = serving.rate;
  // A rate for this client's address wins over the general one, so a test can slow one screen
  // while the others keep their pace. The key has to be spelled exactly as the request's `remote`.
  if (auto slow = serving.rate_to.find(req.remote); slow != serving.rate_to.end()) reply.rate = slow->second;
  return reply;
}

}  // namespace

// Fills the three markers of the page template. The address and the version land inside quoted
// script strings without escaping, so neither may hold a double quote, a backslash or a line
// break.
std::string e2e_renderer_page(const std::string& report_url, const std::string& version, bool offers_input) {
  std::string page(kRenderer);
  replace_all(page, "@REPORT@", report_url);
  replace_all(page, "@VERSION@", version);
  // This marker stands outside quotes: the script needs an object literal here, which it passes on
  // as the capabilities of its ready message.
  replace_all(page, "@CAPABILITIES@", offers_input ? "{ booth: true, input: true }" : "{ booth: true }");
  return page;
}

// The handler owns its map and never changes it, so it needs no lock, unlike the files route of
// PlayerService. The set of files is fixed once this returns.
void serve_ranged_files(bx_player::testing::FakeCloud& cloud, std::map<std::string, std::string> files) {
  cloud.route("GET", "/files/*", [files = std::move(files)](const Recorded& req) {
    // The table is keyed by the name alone: "/files/img.png" looks up "img.png". A name with
    // further slashes is kept whole.
    auto it = files.find(req.path.substr(std::string("/files/").size()));
    if (it == files.end()) return Reply::error(404, "not_found", "No such file.");
    // A default Serving means ranges on and no limit on the pace.
    return file_reply(it->second, req, Serving{});
  });
}

// The page reads "shots" in order and starts over after the last one. An asset shown twice gives
// two entries in "shots" but a single member in "urls".
Json programme_of(const std::vector<Shot>& shots) {
  Json urls = Json::object();
  Json list = Json::array();
  for (const auto& shot : shots) {
    // Names the asset as a member. The page's urlOf looks here first and then in the addresses
    // that came with the load message.
    urls[shot.asset] = "";
    list.push_back(Json{{"asset", shot.asset}, {"durationMs", shot.duration_ms}, {"media", shot.media}});
  }
  return Json{{"urls", std::move(urls)}, {"shots", std::move(list)}};
}

// The call sheet entry and the programme are joined by the story id, "s-show" in both, and the
// entry points at the stage by "st". A change to one of these ids has to be made on both sides.
// Minutes 0 to 1440 cover the whole day (24 * 60), repeated daily in UTC, so the hour at which a
// test runs does not matter.
Json stage_manifest(const std::string& version, Json assets, const std::vector<Shot>& shots, Json extra) {
  Json manifest = {
      {"manifest_version", version},
      {"time_zone", "UTC"},
      {"stage", {{"_id", "st"}, {"name", "Lobby"}}},
      {"assets", std::move(assets)},
      {"schedule",
       {{"callSheet",
         {Json{{"_id", "b1"},
               {"story_id", "s-show"},
               {"stage_id", "st"},
               {"start_min", 0},
               {"end_min", 1440},
               {"enabled", true},
               {"rule", {{"repeat", "daily"}}}}}}}},
      {"programs",
       {Json{{"key", "show"},
             {"story_id", "s-show"},
             {"valid_from", 0},
             {"valid_to", 4'000'000'000'000},
             {"program", programme_of(shots)}}}}};
  // Done last, so a member of `extra` replaces one of the same name. It replaces the member as a
  // whole: an `extra` with "schedule" drops the call sheet made above instead of joining it.
  for (auto& [name, value] : extra.items()) manifest[name] = value;
  return manifest;
}

// Starts from the ordinary stage manifest and swaps out its schedule and programmes, keeping the
// version, time zone, stage and assets.
Json session_manifest(const std::string& version, Json assets, const std::string& session_id, Json extra) {
  // `extra` is deliberately not passed on here: the assignments below would overwrite a "schedule"
  // or "programs" it holds. It is applied at the end instead.
  Json manifest = stage_manifest(version, std::move(assets), {});
  // The stage's live take: the session, whatever the time.
  manifest["schedule"] = Json{{"callSheet", Json::array()},
                              {"takes", {{"st", {{"source", {{"kind", "session"}, {"session_id", session_id}}}}}}}};
  // No programme travels in the manifest; a test supplies the session's document through
  // serve_programme with kind "session" and the same id.
  manifest["programs"] = Json::array();
  for (auto& [name, value] : extra.items()) manifest[name] = value;
  return manifest;
}

// Treats each zone as a small stage with its own call sheet and programmes, while the outer stage
// holds only the arrangement that places them. The zone's id is the thread through it all: "left"
// gives the sheet entry "left-all-day", the story "s-left" and the programme "left-show". Zone ids
// must therefore differ from each other.
Json zones_manifest(const std::string& version, Json assets, const std::vector<ZonePlan>& zones, Json extra) {
  // Makes one schedule entry for minutes 0 to 1440 of every day, used for the zones and for the
  // arrangement alike.
  auto all_day = [](const std::string& id, const std::string& story, const std::string& stage) {
    return Json{{"_id", id},          {"story_id", story}, {"stage_id", stage},
                {"start_min", 0},     {"end_min", 1440},   {"enabled", true},
                {"rule", {{"repeat", "daily"}}}};
  };
  Json ids = Json::array();
  Json entries = Json::array();
  for (const auto& z : zones) {
    // `ids` and `entries` grow together, so the arrangement lists the zones in the same order as
    // the "zones" member.
    ids.push_back(z.zone);
    // The zone's id serves as the stage id of its entry and has to equal the "_id" of the zone's
    // "stage" below.
    Json sheet = all_day(z.zone + "-all-day", "s-" + z.zone, z.zone);
    entries.push_back(Json{{"stage", {{"_id", z.zone}}},
                           {"rect", {{"x", z.x}, {"y", z.y}, {"w", z.w}, {"h", z.h}}},
                           {"schedule", {{"callSheet", Json::array({sheet})}}},
                           {"programs",
                            {Json{{"key", z.zone + "-show"},
                                  {"story_id", "s-" + z.zone},
                                  {"valid_from", 0},
                                  {"valid_to", 4'000'000'000'000},
                                  {"program", programme_of(z.shots)}}}}});
  }
  // This entry schedules a layout, not a story: the story stays empty, and "arrangement" names the
  // arrangement by its id, "zones", which has to match the one in the stage below.
  Json arrangement_day = all_day("zones-all-day", "", "st");
  arrangement_day["arrangement"] = "zones";
  // The outer call sheet and programme list stay empty because the zones carry their own. The
  // sound goes to the first zone, or to null when there are no zones, so an empty list does not
  // read `front()`.
  Json manifest = {
      {"manifest_version", version},
      {"time_zone", "UTC"},
      {"stage",
       {{"_id", "st"},
        {"name", "Lobby"},
        {"width", 1920},
        {"height", 1080},
        {"arrangements",
         {Json{{"id", "zones"},
               {"name", "Zones"},
               {"zone_ids", ids},
               {"audio_zone_id", zones.empty() ? Json(nullptr) : Json(zones.front().zone)},
               {"background", "#000000"}}}}}},
      {"assets", std::move(assets)},
      {"schedule", {{"callSheet", Json::array()}, {"arrangementSheet", Json::array({arrangement_day})}}},
      {"programs", Json::array()},
      {"zones", std::move(entries)}};
  for (auto& [name, value] : extra.items()) manifest[name] = value;
  return manifest;
}

// Keeps a reference to the cloud, and the programme route captures it too, so the cloud has to
// outlive both this object and the use of its routes. The files and programmes are held by shared
// pointers in the handlers, which therefore stay valid after the service is gone.
PlayerService::PlayerService(bx_player::testing::FakeCloud& cloud, bool offers_input) : cloud_(cloud) {
  // The page is finished before anything describes it. It carries the same renderer_version as the
  // bundle, so the version in its ready message agrees with the bundle record.
  const std::string page = e2e_renderer_page(cloud.base_url() + "/e2e/report", renderer_version, offers_input);
  // Digest and size are taken from the text after the markers were filled. The file name in "url"
  // has to match the one given to `serve` below, or the bundle points at a 404.
  const Json bundle = {{"renderer",
                        {{"version", renderer_version},
                         {"url", "/files/renderer-e2e-1.html"},
                         {"sha256", bx_player::api::sha256_hex(page)},
                         {"bytes", page.size()}}}};
  cloud.route("GET", "/api/player/bundle", [bundle](const Recorded&) { return Reply::json(bundle); });
  // The query of the request is the report itself; the handler keeps nothing, and `reports` later
  // reads the requests the cloud recorded. The page sends these without waiting to read the
  // answer.
  cloud.route("GET", "/e2e/report", [](const Recorded&) { return Reply::text(204, ""); });
  cloud.route("GET", "/files/*", [files = files_](const Recorded& req) {
    std::shared_ptr<const std::string> body;
    Serving serving;
    {
      // Only the lookup runs under the lock. The shared pointer and a copy of the Serving are
      // taken out, so the reply is built without holding up `serve`, and a file replaced meanwhile
      // keeps its old bytes for this answer.
      std::lock_guard lock(files->mutex);
      auto it = files->files.find(req.path.substr(std::string("/files/").size()));
      if (it == files->files.end()) return Reply::error(404, "not_found", "No such file.");
      body = it->second.first;
      serving = it->second.second;
    }
    return file_reply(*body, req, serving);
  });
  // Goes into the same table as the stage's files, so a test that serves another file under this
  // name replaces the renderer page.
  serve("renderer-e2e-1.html", page);
  // A parameter that is absent counts as an empty string in the lookup.
  cloud.route("GET", "/api/player/program", [&cloud, programmes = programmes_](const Recorded& req) {
    {
      // The inner block ends the lock before the cloud's default reply is asked for, so that call
      // never runs with the programmes locked.
      std::lock_guard lock(programmes->mutex);
      auto it = programmes->documents.find({req.param("kind").value_or(""), req.param("id").value_or("")});
      if (it != programmes->documents.end()) return Reply::json(it->second);
    }
    return cloud.default_reply(req);
  });
}

// Hands over to the first constructor with input left off, so the routes exist before the files
// and the manifest are set.
PlayerService::PlayerService(bx_player::testing::FakeCloud& cloud, std::string image, std::string video)
    : PlayerService(cloud) {
  // Both files have to be in the table before `play`, because asset() reads their bytes for the
  // manifest.
  serve("img.png", std::move(image));
  serve("clip.mp4", std::move(video));
  // The asset ids are the ones the page looks up by name for the "img" and "vid" fields of its
  // load report. One pass over the shots lasts 2500 + 6000 = 8500 ms.
  play("m1", Json::array({asset("k-img", "a-img", "img.png", "image/png"), asset("k-vid", "a-vid", "clip.mp4", "video/mp4")}),
       {Shot{"a-img", "image", 2500}, Shot{"a-vid", "video", 6000}});
}

// Can be called while the routes are answering. A second call with the same name replaces bytes
// and Serving together; a manifest record made earlier still describes the old bytes, so call
// asset() again and set a new manifest.
void PlayerService::serve(const std::string& name, std::string bytes, Serving serving) {
  std::lock_guard lock(files_->mutex);
  // The bytes are stored as a shared constant string, which lets the files route take them out of
  // the lock without copying them.
  files_->files[name] = {std::make_shared<const std::string>(std::move(bytes)), serving};
}

Json PlayerService::asset(const std::string& key, const std::string& asset_id, const std::string& name,
                          const std::string& mime) const {
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(files_->mutex);
    auto it = files_->files.find(name);
    // A name that was never served gives the record of an empty file, not an error, so a misspelt
    // name shows up later, when the player asks for the file and gets a 404.
    body = it == files_->files.end() ? std::make_shared<const std::string>() : it->second.first;
  }
  return bx_player::testing::stage_asset(key, asset_id, name, *body, mime);
}

// Replaces the whole manifest: assets and shots of an earlier call are not kept. Each shot's asset
// should be the asset id of one of `assets`.
void PlayerService::play(const std::string& version, Json assets, const std::vector<Shot>& shots, Json extra) {
  set_manifest(stage_manifest(version, std::move(assets), shots, std::move(extra)));
}

void PlayerService::set_manifest(Json manifest) { cloud_.set_manifest(std::move(manifest)); }

// Kind and id together form the key, so a session and a story may share an id. A second call for
// the same pair replaces the document.
void PlayerService::serve_programme(const std::string& kind, const std::string& id, Json document) {
  std::lock_guard lock(programmes_->mutex);
  programmes_->documents[{kind, id}] = std::move(document);
}

// Builds the list anew from all requests recorded so far, so a test can call it repeatedly while
// it waits for an event. Reports of several page instances and zones come mixed; "instance" and
// "zone" tell them apart.
std::vector<PageReport> PlayerService::reports() const {
  std::vector<PageReport> out;
  for (const auto& request : cloud_.requests("/e2e/report")) {
    PageReport report;
    // Only the names listed here are copied: a new field in the page's script has to be added or
    // it is dropped. A parameter the page did not send leaves no member, which differs from one
    // sent empty, such as "zone" outside a zone.
    for (const char* name : {"what", "instance", "at", "src", "t", "paused", "ready", "href", "key", "img", "vid", "code", "w", "audio", "cell", "zone",
                             "kind", "phase", "source", "x", "y", "near", "channel"})
      if (auto value = request.param(name)) report[name] = *value;
    out.push_back(std::move(report));
  }
  return out;
}

// Filters a fresh copy of the full list by the "what" field and keeps the order.
std::vector<PageReport> PlayerService::reports(const std::string& what) const {
  std::vector<PageReport> out;
  for (auto& report : reports())
    if (report["what"] == what) out.push_back(report);
  return out;
}

}  // namespace bd_test
