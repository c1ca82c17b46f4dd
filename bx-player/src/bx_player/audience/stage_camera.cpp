#include "bx_player/audience/stage_camera.hpp"

#include <chrono>

#include "bx_player/audience/camera/thread.hpp"
#include "bx_player/audience/camera/vision_threads.hpp"
#include "bx_player/loop/events.hpp"

namespace bx_player::runtime {

void idle_camera_body(std::shared_ptr<camera::Shared> shared) {
  while (!shared->stop.load()) shared->sleep(std::chrono::milliseconds(1000));
}

CameraBodies CameraBodies::standard() {
  return CameraBodies{camera::camera_thread, camera::faces_thread, camera::hands_thread,
                      camera::camera_watch_thread, camera::booth_faces_thread};
}

CameraSpawn standard_camera_spawn() {
  return [](const std::shared_ptr<camera::Shared>& shared, const std::string& name, CameraBody body) {
    camera::spawn_camera_thread(shared, name, std::move(body));
  };
}

namespace {

// One hand of the hands thread: {"handedness", "landmarks": [[x, y, z], ...], "score"}.
HandResult hand_of_camera_sc(const camera::HandResult& h) {
  HandResult r;
  r.handedness = h.handedness ? h.handedness : "";
  r.score = h.score;
  r.landmarks.reserve(h.landmarks.size());
  for (const auto& p : h.landmarks) r.landmarks.push_back({p[0], p[1], p[2]});
  return r;
}

std::shared_ptr<const std::vector<std::uint8_t>> shared_bytes_sc(camera::Bytes bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

camera::Shared::EventFn camera_event_forwarder(EventSender events) {
  return [events = std::move(events)](camera::CameraEvent e) {
    try {
      std::visit(
          [&](auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, camera::event::Faces>) {
              events.send(Presence{ev.value.face, ev.value.detect_ms});
            } else if constexpr (std::is_same_v<T, camera::event::Hands>) {
              HandFrame f;
              f.hands.reserve(ev.value.hands.size());
              for (const auto& h : ev.value.hands) f.hands.push_back(hand_of_camera_sc(h));
              f.now_ms = ev.value.at_ms;
              f.aspect = ev.value.aspect;
              f.gated = ev.value.gated;
              events.send(std::move(f));
            } else if constexpr (std::is_same_v<T, camera::event::Status>) {
              events.send(BoothStatus{std::move(ev.value)});
            } else if constexpr (std::is_same_v<T, camera::event::RemoteStill>) {
              events.send(SensingStill{ev.shot, std::make_shared<const std::string>(ev.jpeg.begin(), ev.jpeg.end())});
            } else if constexpr (std::is_same_v<T, camera::event::BoothLive>) {
              if (ev.jpeg) events.send(BoothEvent{Json{{"kind", "camera_frame"}}, ev.jpeg});
            } else if constexpr (std::is_same_v<T, camera::event::BoothFaces>) {
              events.send(BoothEvent{Json{{"kind", "faces"},
                                          {"faces", ev.value.faces},
                                          {"width", ev.value.width},
                                          {"height", ev.value.height}},
                                     nullptr});
            } else if constexpr (std::is_same_v<T, camera::event::BoothStill>) {
              events.send(BoothEvent{Json{{"kind", "still_taken"}, {"id", ev.shot}}, shared_bytes_sc(std::move(ev.jpeg))});
            } else if constexpr (std::is_same_v<T, camera::event::Preview>) {
              // Sensor mode relays the preview to the screens that follow it; the item is shared by them all.
              if (ev.jpeg) events.send(SensingPreview{std::make_shared<const Json>(Json::binary(*ev.jpeg))});
            } else {
              static_assert(sizeof(T) == 0, "a camera event that is not handed on");
            }
          },
          e);
    } catch (...) {
      // A picture that cannot be copied is dropped; the thread carries on.
    }
  };
}

bool same_camera_source(const camera::NetworkCamera& a, const camera::NetworkCamera& b) {
  return a.url == b.url && a.user == b.user && a.password == b.password;
}

}  // namespace bx_player::runtime
