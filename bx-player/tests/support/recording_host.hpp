#pragma once
// A host for tests that records what the runtime asks of it.

#include <mutex>
#include <string>
#include <vector>

#include "bx_player/runtime/requests.hpp"

namespace bx_player::testing {

class RecordingHost : public runtime::TaskHost {
 public:
  void emit_render(const core_wasm::Json& message) override {
    std::lock_guard lock(mutex_);
    rendered_.push_back(message);
  }
  void end_channel_test(const std::string& test_id) override {
    std::lock_guard lock(mutex_);
    ended_tests_.push_back(test_id);
  }
  void end_monitor(const std::string& monitor_id) override {
    std::lock_guard lock(mutex_);
    ended_monitors_.push_back(monitor_id);
  }
  std::vector<core_wasm::Json> rendered() const {
    std::lock_guard lock(mutex_);
    return rendered_;
  }
  std::vector<std::string> ended_tests() const {
    std::lock_guard lock(mutex_);
    return ended_tests_;
  }
  std::vector<std::string> ended_monitors() const {
    std::lock_guard lock(mutex_);
    return ended_monitors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core_wasm::Json> rendered_;
  std::vector<std::string> ended_tests_;
  std::vector<std::string> ended_monitors_;
};

// Collects the events request tasks send.
class EventLog {
 public:
  runtime::EventSink sink() {
    return [this](runtime::RequestEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    };
  }
  std::vector<runtime::RequestEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<runtime::RequestEvent> events_;
};

}  // namespace bx_player::testing
