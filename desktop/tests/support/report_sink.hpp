/*
 * Appends each report to a list under a mutex and hands out copies of that list, so a test can
 * read it while other threads may still be reporting.
 */
#pragma once
// A report callback of a channel test or live monitor that keeps every call.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bx_player/loop/host.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_test {

struct Reported {
  std::string status;
  std::optional<std::string> reason, detail;
  std::optional<core_wasm::Json> stats;
};

class RecordingSink : public bx_player::runtime::ReportSink {
 public:
  // The operator is const, which is why the list and its mutex are mutable.
  void operator()(const std::string& status, const std::optional<std::string>& reason,
                  const std::optional<std::string>& detail, const std::optional<core_wasm::Json>& stats) const override {
    std::lock_guard lock(mutex_);
    got_.push_back({status, reason, detail, stats});
  }
  std::vector<Reported> all() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    // all() takes the lock and returns a copy; locking here too would deadlock, as the mutex is
    // not recursive.
    for (const auto& r : all()) out.push_back(r.status);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Reported> got_;
};

}  // namespace bx_test
