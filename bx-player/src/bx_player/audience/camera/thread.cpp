#include "bx_player/audience/camera/thread.hpp"

#include <cmath>
#include <type_traits>

#include "bx_player/base/log.hpp"
#include "bx_player/audience/sensing/slots.hpp"

namespace bx_player::camera {

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

double round1(double r) { return std::round(r * 10) / 10; }
nlohmann::json rate(std::optional<double> r) {
  if (!r || !std::isfinite(*r)) return nullptr;
  return round1(*r);
}

std::optional<SourceKind> choose_source(Shared& shared, const CameraSource& src) {
  if (src.network) return kind::Network{*src.network};
  if (auto k = kind_from_environment()) return k;
  const auto cameras = list_native_cameras();
  std::optional<std::uint32_t> index;
  if (!cameras.empty()) {
    if (src.chosen) {
      std::vector<interaction::DeviceRecord> records;
      for (const auto& c : cameras) records.push_back({c.id, c.name});
      if (const auto at = interaction::camera_device_index({src.chosen->id, src.chosen->name}, records))
        index = cameras[*at].index;
      else if (!src.strict)
        index = cameras.front().index;
    } else {
      index = cameras.front().index;
    }
  }
  if (index) return kind::Native{*index};
  shared.report_status("no_camera", std::nullopt,
                       src.chosen && src.strict ? std::optional<std::string>("the chosen camera is not connected")
                                                : std::nullopt);
  return std::nullopt;
}

bool reopen_needed(const CameraSource& a, const CameraSource& b, const CaptureRequest& opened, bool raspberry_pi) {
  if (!b.needed()) return true;
  return capture_request(b, raspberry_pi) != opened || a.chosen != b.chosen || a.network != b.network ||
         a.stills != b.stills;
}

enum class Outcome { stop, change, failure };

struct Report {
  std::optional<Clock::time_point> at;
  std::uint64_t face_steps = 0, hand_steps = 0, seq = 0;
};

void periodic_report(Shared& shared, const CameraSource& src, const std::string& name, const CaptureRequest& req,
                     Report& last, std::uint64_t seq, Clock::time_point now) {
  if (last.at && now - *last.at < 2s) return;
  const auto faces = shared.face_steps.load(), hands = shared.hand_steps.load();
  std::optional<double> face_rate, hand_rate, frame_rate;
  if (last.at) {
    const double e = std::chrono::duration<double>(now - *last.at).count();
    if (e > 0) {
      face_rate = static_cast<double>(faces - last.face_steps) / e;
      hand_rate = static_cast<double>(hands - last.hand_steps) / e;
      frame_rate = static_cast<double>(seq - last.seq) / e;
    }
  }
  nlohmann::json o = nlohmann::json::object();
  o["status"] = "on";
  o["source"] = name;
  o["fps"] = rate(src.faces ? face_rate : hand_rate);
  o["detect_ms"] = std::round(static_cast<double>(src.faces ? shared.face_step_us.load() : shared.hand_step_us.load()) / 1000);
  o["detail"] = nullptr;
  o["camera_fps"] = rate(frame_rate);
  o["face_fps"] = src.faces ? rate(face_rate) : nlohmann::json(nullptr);
  o["stalls"] = shared.stalls.load();
  if (src.hands != HandsMode::off) {
    auto h = shared.hands_status();
    if (h.is_object()) {
      const auto gate = shared.gate().value_or(Gate::open);
      if (h.value("status", nlohmann::json()) == "on" && (gate == Gate::waiting || gate == Gate::probing))
        h["status"] = "gated";
      h["fps"] = gate == Gate::waiting ? nlohmann::json(nullptr) : rate(hand_rate);
      h["detect_ms"] = std::round(static_cast<double>(shared.hand_step_us.load()) / 1000);
      h["frame"] = std::to_string(req.width) + "x" + std::to_string(req.height);
      h["camera_fps"] = rate(frame_rate);
      h["gate"] = gate_name(gate);
    }
    o["hands"] = std::move(h);
  }
  shared.emit(event::Status{std::move(o)});
  last = Report{now, faces, hands, seq};
}


// Stills, live pictures, small frames and previews from a full-size picture.
void full_size_work(Shared& shared, const Bytes& full, std::size_t w, std::size_t h, Clock::time_point at) {
  if (auto r = shared.take_due_remote_still(at)) {
    static constexpr int q[] = {90, 80, 70};
    if (auto jpeg = encode_jpeg(full, w, h, 2048, q, 8'388'608))
      shared.emit(event::RemoteStill{r->shot, std::move(*jpeg)});
    else
      log::warn(log_target, "camera: the booth still could not be encoded");
  }
  if (auto r = shared.take_due_booth_still(at)) {
    static constexpr int q[] = {92, 85, 75};
    if (auto jpeg = encode_jpeg(full, w, h, 2048, q, 8'388'608))
      shared.emit(event::BoothStill{r->shot, std::move(*jpeg)});
    else
      log::warn(log_target, "camera: the booth's still could not be encoded");
  }
  if (shared.claimed.load()) {
    // 41 ms between live pictures (66 on a small board), 5 ms of slack.
    bool live;
    {
      std::lock_guard lock(shared.instants_lock);
      const auto gap = shared.raspberry_pi ? 66ms : 41ms;
      live = !shared.last_booth_live || at - *shared.last_booth_live + 5ms >= gap;
      if (live) shared.last_booth_live = at;
    }
    if (live) {
      static constexpr int q[] = {70, 55};
      if (auto jpeg = encode_jpeg(full, w, h, shared.raspberry_pi ? 960 : 1280, q, std::nullopt))
        shared.emit(event::BoothLive{std::make_shared<const Bytes>(std::move(*jpeg))});
    }
    bool small;
    {
      std::lock_guard lock(shared.instants_lock);
      small = !shared.last_small || at - *shared.last_small >= 125ms;
      if (small) shared.last_small = at;
    }
    if (small) {
      const auto [sw, sh] = small_frame_size(w, h);
      SmallFrame f{Bytes(sw * sh * 3, 0), sw, sh};
      resize_rgb(full, w, h, CaptureRequest{sw, sh, 0, false}, f.rgb);
      shared.put_small_frame(std::move(f));
    }
  }
  if (shared.preview_wanted.load()) {
    bool want;
    {
      std::lock_guard lock(shared.instants_lock);
      want = !shared.last_preview || at - *shared.last_preview >= 95ms;
      if (want) shared.last_preview = at;
    }
    if (want) {
      static constexpr int q[] = {70, 55, 40};
      if (auto jpeg = encode_jpeg(full, w, h, 640, q, 98'304))
        shared.emit(event::Preview{std::make_shared<const Bytes>(std::move(*jpeg))});
    }
  }
}

// One picture of a turn: the frame of the requested size, and the full-size
// picture when the reader gives one.
struct Picture {
  Bytes frame;
  double crop = 1.0;
  Bytes full;
  std::optional<std::pair<std::size_t, std::size_t>> full_size;
};

double cover_crop(const CaptureRequest& req, std::size_t w, std::size_t h) {
  if (!req.cover || w == 0 || h == 0) return 1.0;
  const double rx = static_cast<double>(req.width) / static_cast<double>(w);
  const double ry = static_cast<double>(req.height) / static_cast<double>(h);
  return std::min(rx, ry) / std::max(rx, ry);
}

// The next picture of a camera program; none when the pipe fails.
std::optional<Outcome> read_pipe(PipeReader& reader, const CaptureRequest& req, Picture& pic) {
  if (!reader.sized) {
    if (!read_exact(reader.fd, reader.buffer.data(), reader.frame_len)) return Outcome::failure;
    if (reader.concat) reader.concat->remove();
    if (reader.yuv420)
      yuv420p_to_rgb(reader.buffer, pic.frame, req.width, req.height);
    else
      std::copy(reader.buffer.begin(), reader.buffer.end(), pic.frame.begin());
    return std::nullopt;
  }
  if (!reader.size) {
    if (!reader.size_slot) return Outcome::failure;
    std::unique_lock lock(reader.size_slot->lock);
    reader.size_slot->cv.wait_for(lock, 15s, [&] { return reader.size_slot->size || reader.size_slot->closed; });
    if (!reader.size_slot->size) return Outcome::failure;
    reader.size = reader.size_slot->size;
  }
  const auto [w, h] = *reader.size;
  reader.buffer.resize(w * h * 3 / 2);
  if (!read_exact(reader.fd, reader.buffer.data(), reader.buffer.size())) return Outcome::failure;
  if (reader.concat) reader.concat->remove();
  pic.full.assign(w * h * 3, 0);
  yuv420p_to_rgb(reader.buffer, pic.full, w, h);
  resize_rgb(pic.full, w, h, req, pic.frame);
  pic.full_size = std::make_pair(w, h);
  pic.crop = cover_crop(req, w, h);
  return std::nullopt;
}

// The next accepted picture of a native camera; pictures above the rate are
// dropped before any work.
std::optional<Outcome> read_native(Shared& shared, NativeReader& reader, const CaptureRequest& req,
                                   std::optional<Clock::time_point>& last_accepted, Picture& pic) {
  const double rate = std::max<double>(req.fps, reader.stills() ? 10 : 1);
  const auto gap = std::chrono::duration<double>(1.0 / rate);
  for (;;) {
    auto message = reader.receive(200ms);
    if (!message) {
      if (shared.stalled.load()) return Outcome::failure;
      if (shared.stop.load()) return Outcome::stop;
      continue;
    }
    auto* f = std::get_if<RgbFrame>(&*message);
    if (f == nullptr) {
      log::warn(log_target, "camera: " + std::get<std::string>(*message));
      return Outcome::failure;
    }
    const auto now = shared.now();
    if (last_accepted && now - *last_accepted + 5ms < gap) continue;
    last_accepted = now;
    if (f->rgb.size() < std::size_t{f->width} * f->height * 3) return Outcome::failure;
    resize_rgb(f->rgb, f->width, f->height, req, pic.frame);
    pic.crop = cover_crop(req, f->width, f->height);
    if (reader.stills()) {
      pic.full = std::move(f->rgb);
      pic.full_size = std::make_pair(std::size_t{f->width}, std::size_t{f->height});
    }
    return std::nullopt;
  }
}

Outcome frame_loop(Shared& shared, Reader& reader, const CameraSource& opened_src, const CaptureRequest& req,
                   const std::string& name, Clock::time_point opened_at, std::uint64_t& seq) {
  Report report;
  report.face_steps = shared.face_steps.load();
  report.hand_steps = shared.hand_steps.load();
  std::optional<Clock::time_point> last_accepted;
  for (;;) {
    if (shared.stop.load()) return Outcome::stop;
    Picture pic;
    pic.frame.assign(req.width * req.height * 3, 0);
    const auto ended = std::visit(
        [&](auto& r) -> std::optional<Outcome> {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, PipeReader>)
            return read_pipe(r, req, pic);
          else
            return read_native(shared, r, req, last_accepted, pic);
        },
        reader);
    if (ended) return *ended;
    const auto at = shared.now();
    shared.last_frame_ms.store(shared.ms_since_start(at));
    if (shared.frames.fetch_add(1) == 0 && log::enabled(log::Level::info)) {
      const auto d = std::chrono::duration_cast<ms>(at - opened_at).count();
      log::info(log_target, "camera: first picture after " + std::to_string(d < 0 ? 0 : d) + " ms");
    }
    if (pic.full_size) full_size_work(shared, pic.full, pic.full_size->first, pic.full_size->second, at);
    pic.full = Bytes();  // the full-size picture lives only for the turn
    sensing::preview_frame(pic.frame.data(), pic.frame.size(), req.width, req.height);
    ++seq;
    shared.publish(LatestFrame{req.width, req.height, seq, pic.crop,
                               std::make_shared<const Bytes>(std::move(pic.frame)), at});
    const auto now_src = shared.source();
    if (reopen_needed(opened_src, now_src, req, shared.raspberry_pi)) return Outcome::change;
    periodic_report(shared, now_src, name, req, report, seq, at);
  }
}

}  // namespace

CaptureRequest capture_request(const CameraSource& s, bool pi) {
  if (s.hands == HandsMode::off) return {320, 240, 4, false};
  if (s.camera_load == "low") return {640, 480, pi ? 10u : 15u, true};
  return {640, 480, pi ? 15u : 30u, true};
}

FailurePlan failure_plan(bool network, bool stalled, bool published, ms running, std::uint32_t& net_retries,
                         std::uint32_t& stall_retries) {
  auto step = [](std::uint32_t& n) {
    const auto d = std::min<std::int64_t>(1000LL << std::min<std::uint32_t>(n, 5), 30000);
    if (n < UINT32_MAX) ++n;
    return ms(d);
  };
  if (network) {
    if (running > 10s) net_retries = 0;
    return {"no_camera",
            published ? "the network camera stopped" : "the network camera does not answer", step(net_retries),
            stalled};
  }
  if (stalled) {
    if (running > 10s) stall_retries = 0;
    return {"error", "the camera stopped sending pictures; opening it again", step(stall_retries), true};
  }
  return {"error", running < 3s ? "the camera could not be opened" : "the camera stopped", 5s, false};
}

bool watch_stalled(bool network, std::uint64_t now, std::uint64_t last, std::uint64_t opened, std::uint64_t frames) {
  auto since = [now](std::uint64_t t) { return now > t ? now - t : 0; };
  if (network) return since(last) > 10000;
  if (frames > 0) return since(last) > 3000;
  return since(opened) > 20000;
}

void camera_thread(std::shared_ptr<Shared> sp) {
  Shared& shared = *sp;
  std::uint32_t stall_retries = 0, net_retries = 0;
  shared.report_status("starting", std::nullopt, std::nullopt);
  while (!shared.stop.load()) {
    const auto src = shared.source();
    if (!src.needed()) {
      shared.sleep(500ms);
      continue;
    }
    const auto req = capture_request(src, shared.raspberry_pi);
    const auto k = choose_source(shared, src);
    if (!k) {
      shared.sleep(5s);
      continue;
    }
    const auto name = kind_name(*k);
    if (log::enabled(log::Level::info))
      log::info(log_target, "camera: opening " + name + " at " + std::to_string(req.width) + "x" + std::to_string(req.height));
    auto opened = spawn_source(shared, *k, req, src.stills);
    if (auto* f = std::get_if<OpenFailure>(&opened)) {
      shared.report_status(f->status, name, f->detail);
      shared.sleep(f->delay);
      continue;
    }
    Reader reader = std::holds_alternative<PipeReader>(opened) ? Reader(std::move(std::get<PipeReader>(opened)))
                                                               : Reader(std::move(std::get<NativeReader>(opened)));
    const auto opened_at = shared.now();
    shared.last_frame_ms.store(shared.ms_since_start(opened_at));
    shared.opened_ms.store(shared.ms_since_start(opened_at));
    shared.frames.store(0);
    shared.stalled.exchange(false);
    shared.open.exchange(true);
    std::uint64_t seq = 0;
    const auto outcome = frame_loop(shared, reader, src, req, name, opened_at, seq);
    // Close: the pipe first, so that the program's next write fails (or the
    // capture thread stops).
    { Reader gone = std::move(reader); }
    shared.open.exchange(false);
    if (auto child = shared.take_camera_program()) {
      kill_child(*child);
      wait_child(*child);
    }
    shared.clear_latest();
    if (outcome == Outcome::stop) break;
    if (outcome == Outcome::change) continue;
    const bool stalled = shared.stalled.exchange(false);
    const auto running = std::chrono::duration_cast<ms>(shared.now() - opened_at);
    const bool network = std::holds_alternative<kind::Network>(*k);
    const auto plan = failure_plan(network, stalled, seq > 0, running, net_retries, stall_retries);
    if (plan.counts_stall) shared.stalls.fetch_add(1);
    if (!network && stalled)
      log::warn(log_target, "camera: " + name + " stalled (stall " + std::to_string(shared.stalls.load()) +
                             "); opening it again in " + std::to_string(plan.wait.count() / 1000) + " s");
    shared.report_status(plan.status, name, plan.detail);
    shared.sleep(plan.wait);
  }
}

void camera_watch_thread(std::shared_ptr<Shared> sp) {
  Shared& shared = *sp;
  while (!shared.stop.load()) {
    shared.sleep(1s);
    if (shared.stop.load()) break;
    if (!shared.open.load() || shared.stalled.load()) continue;
    const bool network = shared.source().network.has_value();
    const auto now = shared.ms_now();
    const auto last = shared.last_frame_ms.load();
    if (!watch_stalled(network, now, last, shared.opened_ms.load(), shared.frames.load())) continue;
    log::warn(log_target, "camera: no picture for " + std::to_string((now > last ? now - last : 0) / 1000) +
                           " s; opening the camera again");
    shared.stalled.exchange(true);
    shared.kill_camera_program();
    shared.last_frame_ms.store(now);
  }
}

}  // namespace bx_player::camera
