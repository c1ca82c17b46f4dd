#include "bx_player/service/reports.hpp"
#include "bx_player/loop/log_target.hpp"

#include "bx_player/base/helpers.hpp"
#include "bx_player/media/channel_test.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/media/monitor.hpp"

namespace bx_player::runtime {

namespace {


bool finished(const std::string& status) { return status == "ended" || status == "failed"; }

bool stop_asked(const Json& answer) {
  return answer.is_object() && answer.contains("stop") && answer["stop"] == true;
}

// On the calling thread's runtime when it runs in one, else on the sink's.
bool spawn_report(const std::optional<Executor>& handle, const std::shared_ptr<TaskSpawner>& spawner,
                  std::function<void()> task) {
  if (auto here = current_executor()) {
    spawn(*here, std::move(task));
    return true;
  }
  if (handle) {
    spawn(*handle, std::move(task));
    return true;
  }
  if (spawner) {
    spawner->spawn(Pool::requests, std::move(task));
    return true;
  }
  return false;
}

}  // namespace

MonitorSink::MonitorSink(std::optional<Executor> handle, std::string id, ApiClient client,
                         std::shared_ptr<std::atomic<bool>> live, std::shared_ptr<PlayerHost> h, bool d)
    : runtime_handle(std::move(handle)),
      monitor_id(std::move(id)),
      api(std::move(client)),
      monitor_live(std::move(live)),
      host(std::move(h)),
      dot(d) {}

void MonitorSink::operator()(const std::string& status, const std::optional<std::string>& reason,
                             const std::optional<std::string>& detail, const std::optional<Json>& stats) const {
  report_monitor(*this, status, reason, detail, stats);
}

ChannelTestSink::ChannelTestSink(std::optional<Executor> handle, std::string id, ApiClient client,
                                 std::shared_ptr<PlayerHost> h)
    : runtime_handle(std::move(handle)), test_id(std::move(id)), api(std::move(client)), host(std::move(h)) {}

void ChannelTestSink::operator()(const std::string& status, const std::optional<std::string>& reason,
                                 const std::optional<std::string>& detail, const std::optional<Json>& stats) const {
  report_channel_test(*this, status, reason, detail, stats);
}

void report_monitor(const MonitorSink& sink, const std::string& status, const std::optional<std::string>& reason,
                    const std::optional<std::string>& detail, const std::optional<Json>& stats) {
  if (sink.monitor_live) {
    if (sink.dot && status == "live") {
      if (!sink.monitor_live->exchange(true) && sink.host)
        sink.host->emit_render(Json{{"type", "monitor"}, {"on", true}});
    } else if (finished(status)) {
      if (sink.monitor_live->exchange(false) && sink.host)
        sink.host->emit_render(Json{{"type", "monitor"}, {"on", false}});
    }
  }
  Json report = monitor::report_body(sink.monitor_id, sink.api.device_id, status, reason, detail, stats);
  bool spawned = spawn_report(sink.runtime_handle, sink.spawner, [api = sink.api, host = sink.host, id = sink.monitor_id, status,
                                                    report = std::move(report)]() mutable {
    post_monitor(std::move(api), std::move(host), std::move(id), status, std::move(report));
  });
  if (!spawned) log::warn(log_target, "monitor report outside the runtime");
}

void report_channel_test(const ChannelTestSink& sink, const std::string& status,
                         const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                         const std::optional<Json>& stats) {
  Json report = channel_test::report_body(sink.test_id, sink.api.device_id, status, reason, detail, stats);
  bool spawned = spawn_report(sink.runtime_handle, sink.spawner, [api = sink.api, host = sink.host, id = sink.test_id, status,
                                                    report = std::move(report)]() mutable {
    post_channel_test(std::move(api), std::move(host), std::move(id), status, std::move(report));
  });
  if (!spawned) log::warn(log_target, "channel test report outside the runtime");
}

void post_monitor(ApiClient api, std::shared_ptr<PlayerHost> host, std::string monitor_id, std::string status,
                  Json report) {
  auto answer = api.post("/api/player/monitor", report);
  if (!answer) {
    log::warn(log_target, "monitor report: " + log_safe(answer.error().text()));
    return;
  }
  if (stop_asked(*answer) && !finished(status) && host) host->end_monitor(monitor_id);
}

void post_channel_test(ApiClient api, std::shared_ptr<PlayerHost> host, std::string test_id, std::string status,
                       Json report) {
  auto answer = api.post("/api/player/channel-test", report);
  if (!answer) {
    log::warn(log_target, "channel test report: " + log_safe(answer.error().text()));
    return;
  }
  if (stop_asked(*answer) && !finished(status) && host) host->end_channel_test(test_id);
}

}  // namespace bx_player::runtime
