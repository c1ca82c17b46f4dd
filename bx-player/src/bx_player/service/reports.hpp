#pragma once
// Reports of the live monitor and the channel test. The host calls a report
// sink with every change of state; each call becomes one report posted on a
// task of its own, and the service's answer can stop the test or monitor. A
// monitor sink also switches the renderer page's monitoring indicator.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "bx_player/loop/host.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/loop/spawner.hpp"
#include "bx_player/base/tasks.hpp"

namespace bx_player::runtime {

struct MonitorSink : ReportSink {
  std::optional<Executor> runtime_handle;  // the runtime current when the sink was made
  std::string monitor_id;
  ApiClient api;
  std::shared_ptr<std::atomic<bool>> monitor_live;  // shared by every monitor sink of the runtime
  std::shared_ptr<PlayerHost> host;
  bool dot = true;
  // Where reports go when neither a task's runtime nor the runtime handle is at hand
  // (the main loop's own thread): the runtime's requests pool.
  std::shared_ptr<TaskSpawner> spawner;

  MonitorSink(std::optional<Executor> runtime_handle, std::string monitor_id, ApiClient api,
              std::shared_ptr<std::atomic<bool>> monitor_live, std::shared_ptr<PlayerHost> host, bool dot);
  void operator()(const std::string& status, const std::optional<std::string>& reason,
                  const std::optional<std::string>& detail, const std::optional<Json>& stats) const override;
};

struct ChannelTestSink : ReportSink {
  std::optional<Executor> runtime_handle;
  std::string test_id;
  ApiClient api;
  std::shared_ptr<PlayerHost> host;
  std::shared_ptr<TaskSpawner> spawner;  // as for MonitorSink

  ChannelTestSink(std::optional<Executor> runtime_handle, std::string test_id, ApiClient api,
                  std::shared_ptr<PlayerHost> host);
  void operator()(const std::string& status, const std::optional<std::string>& reason,
                  const std::optional<std::string>& detail, const std::optional<Json>& stats) const override;
};

void report_monitor(const MonitorSink& sink, const std::string& status, const std::optional<std::string>& reason,
                    const std::optional<std::string>& detail, const std::optional<Json>& stats);
void report_channel_test(const ChannelTestSink& sink, const std::string& status,
                         const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                         const std::optional<Json>& stats);

// One report each; a "stop" answer ends a test or monitor that has not ended.
void post_monitor(ApiClient api, std::shared_ptr<PlayerHost> host, std::string monitor_id, std::string status,
                  Json report);
void post_channel_test(ApiClient api, std::shared_ptr<PlayerHost> host, std::string test_id, std::string status,
                       Json report);

}  // namespace bx_player::runtime
