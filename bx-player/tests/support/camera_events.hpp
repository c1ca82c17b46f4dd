#pragma once
// Collects the camera events that the camera threads hand to `on_event`.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bx_player/camera/shared.hpp"

namespace bx_player::camera {

struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<CameraEvent> all;
  Shared::EventFn fn() {
    return [this](CameraEvent e) {
      {
        std::lock_guard l(m);
        all.push_back(std::move(e));
      }
      cv.notify_all();
    };
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard l(m);
    std::vector<T> out;
    for (const auto& e : all)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  std::vector<nlohmann::json> statuses() {
    std::vector<nlohmann::json> out;
    for (auto& s : of<event::Status>()) out.push_back(s.value);
    return out;
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::unique_lock l(m);
      cv.wait_for(l, std::chrono::milliseconds(20));
    }
    return pred();
  }
};

}  // namespace bx_player::camera
