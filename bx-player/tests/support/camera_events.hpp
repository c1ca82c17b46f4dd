#pragma once
// Collects the camera events that the camera threads hand to `on_event`.
// The camera threads end on their own after a release, so what they hand on
// lives as long as the last of them: a thread that runs on past the test
// writes into a list nobody reads, never into freed memory.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "bx_player/audience/camera/shared.hpp"

namespace bx_player::camera {

struct Events {
  struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<CameraEvent> all;
  };
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

  Shared::EventFn fn() {
    return [inbox = inbox](CameraEvent e) {
      {
        std::lock_guard l(inbox->m);
        inbox->all.push_back(std::move(e));
      }
      inbox->cv.notify_all();
    };
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard l(inbox->m);
    std::vector<T> out;
    for (const auto& e : inbox->all)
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
      std::unique_lock l(inbox->m);
      inbox->cv.wait_for(l, std::chrono::milliseconds(20));
    }
    return pred();
  }
};

}  // namespace bx_player::camera
