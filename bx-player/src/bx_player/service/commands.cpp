#include "bx_player/service/commands.hpp"
#include "bx_player/loop/log_target.hpp"

#include <algorithm>
#include <array>

#include "bx_player/api/urls.hpp"
#include "bx_player/media/channel_test.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/media/monitor.hpp"
#include "bx_player/service/command_kinds.hpp"
#include "bx_player/service/device_commands.hpp"
#include "bx_player/service/health.hpp"
#include "bx_player/service/reports.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/loop/runtime.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::runtime {

namespace {

static_assert(std::chrono::milliseconds(record_wait_ms + stop_work_wait_ms) < runtime_stop_limit,
              "a runtime's end waits for the records and the commands within its limit");

// How long "identify" shows the identification.
constexpr std::int64_t identify_ms = 10000;

std::string text_of(const Json& command, const char* name) {
  if (!command.is_object()) return "";
  auto it = command.find(name);
  return it != command.end() && it->is_string() ? it->get<std::string>() : "";
}

void drop_local(std::vector<std::string>& ids) {
  std::erase_if(ids, [](const std::string& id) { return id.starts_with("local:"); });
}

bool store_done(Runtime& rt) {
  Json list = Json::array();
  for (const auto& id : rt.commands_done) list.push_back(id);
  std::string text;
  try {
    text = list.dump();
  } catch (...) {
    text.clear();  // not writable as JSON: an empty text, as an unreadable list reads back empty
  }
  return !rt.store || rt.store->kv_set(commands_done_store_key, text).ok();
}

bool is_done(const Runtime& rt, const std::string& id) {
  return std::find(rt.commands_done.begin(), rt.commands_done.end(), id) != rt.commands_done.end();
}

CommandRunner runner_for(Runtime& rt, std::shared_ptr<CommandDispatcher::Work> work) {
  return [spawner = rt.spawner, api = rt.api, host = rt.host, events = rt.events, device_id = rt.config.device_id,
          work = std::move(work)](Json command) {
    if (work) work->begin();
    spawner->spawn(Pool::commands, [api, host, events, device_id, work, command = std::move(command)]() mutable {
      // The runner has ended, however it ends: a stop waits for it.
      struct Ended {
        CommandDispatcher::Work* work;
        std::string id;
        ~Ended() {
          if (work) work->end(&id);
        }
      } ended{work.get(), text_of(command, "id")};
      run_device_command(api, host, events, device_id, std::move(command));
    });
  };
}

}  // namespace

bool is_held_command(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> held = {"move",        "reboot",       "unpair",
                                                            "restart_app", "update_shell", "firmware_reset"};
  return std::find(held.begin(), held.end(), kind) != held.end();
}

namespace {

// Acknowledges, then hands the held device commands to their runner.
void ack_then_run(Runtime& rt, std::vector<std::string> acks, std::vector<Json> held,
                  std::shared_ptr<CommandDispatcher::Work> work) {
  drop_local(acks);
  work->begin();
  rt.spawn(Pool::requests, [api = rt.api, events = rt.events, acks = std::move(acks), held = std::move(held),
                            runner = runner_for(rt, work), work]() mutable {
    run_commands_task(std::move(api), std::move(events), std::move(acks), std::move(held), std::move(runner));
    work->end(nullptr);
  });
}

}  // namespace

void CommandDispatcher::Work::begin() {
  std::lock_guard lock(mutex);
  ++running;
}

void CommandDispatcher::Work::end(const std::string* ran_id) {
  {
    std::lock_guard lock(mutex);
    --running;
    if (ran_id && noting) ran.insert(*ran_id);
  }
  changed.notify_all();
}

bool CommandDispatcher::Work::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex);
  return changed.wait_until(lock, deadline, [&] { return running == 0; });
}

void ack_commands(Runtime& rt, std::vector<std::string> ids, std::shared_ptr<CommandDispatcher::Work> work) {
  drop_local(ids);
  if (ids.empty()) return;
  if (work) work->begin();
  rt.spawn(Pool::requests, [api = rt.api, events = rt.events, ids = std::move(ids), work]() mutable {
    ack_commands_task(std::move(api), std::move(events), std::move(ids));
    if (work) work->end(nullptr);
  });
}

void spawn_command_runner(Runtime& rt, Json command, std::shared_ptr<CommandDispatcher::Work> work) {
  runner_for(rt, std::move(work))(std::move(command));
}

void CommandDispatcher::handle_command(Runtime& rt, Json& command) {
  std::vector<Json> batch;
  batch.push_back(std::move(command));
  handle_batch(rt, std::move(batch));
}

void CommandDispatcher::handle_batch(Runtime& rt, std::vector<Json> batch) {
  Batch taken{++last_batch_};
  bool recorded = false;  // a command of the service was recorded: the batch waits for the disk
  bool stored = true;
  for (auto& command : batch) {
    std::string id = text_of(command, "id");
    if (is_done(rt, id)) {
      taken.commands.push_back(Taken{std::move(command), std::move(id), true});
      continue;
    }
    rt.commands_done.push_back(id);
    if (rt.commands_done.size() > commands_done_kept)
      rt.commands_done.erase(rt.commands_done.begin(),
                             rt.commands_done.end() - static_cast<std::ptrdiff_t>(commands_done_kept));
    if (!recorded && !id.starts_with("local:")) {
      recorded = true;
      // The bound runs from the batch's taking: armed before its record is handed over.
      if (rt.writer && rt.store)
        rt.after(record_wait_ms, CommandsRecorded{taken.number, CommandsRecorded::Record::late});
    }
    stored = store_done(rt) && stored;
    const std::string kind = text_of(command, "kind");
    taken.commands.push_back(Taken{std::move(command), std::move(id), false});
    // The batch ends here: the commands after it are neither recorded nor carried out.
    if (kind == "reload" || kind == "update_bundle") break;
  }
  if (recorded && rt.writer && rt.store) {
    // Carried out once the writer has put the record on the disk; the main
    // loop goes on meanwhile, and the bound's timer (armed above) settles a
    // write that hangs.
    taken.mark = rt.store->written_mark();
    const std::uint64_t number = taken.number;
    log::debug(log_target, "command: " + std::to_string(taken.commands.size()) +
                               " taken, carried out once their record is on the disk");
    batches_.push_back(std::move(taken));
    rt.store->when_written(batches_.back().mark, [events = rt.events, number](bool written) {
      events.send(CommandsRecorded{number, written ? CommandsRecorded::Record::written
                                                   : CommandsRecorded::Record::failed});
    });
    return;
  }
  // Nothing of the service's to record, or the record written at once.
  taken.record = recorded && !stored ? CommandsRecorded::Record::failed : CommandsRecorded::Record::written;
  batches_.push_back(std::move(taken));
  run_ready(rt);
}

void CommandDispatcher::commands_recorded(Runtime& rt, CommandsRecorded& recorded) {
  // A batch carried out already (the writer's word after the bound, or the
  // bound after the word) is not there any more.
  for (auto& batch : batches_)
    if (batch.number == recorded.batch) {
      if (!batch.record) batch.record = recorded.record;
      break;
    }
  run_ready(rt);
}

void CommandDispatcher::stop(Runtime& rt) {
  std::uint64_t last = 0;
  for (const auto& batch : batches_)
    if (!batch.record) last = std::max(last, batch.mark);
  if (last != 0) {
    (void)rt.store->wait_written(last, rt.within_stop(std::chrono::milliseconds(record_wait_ms)));
    for (auto& batch : batches_) {
      if (batch.record) continue;
      switch (rt.store->wait_written(batch.mark, std::chrono::milliseconds(0))) {
        case store::KvStore::Written::yes: batch.record = CommandsRecorded::Record::written; break;
        case store::KvStore::Written::failed: batch.record = CommandsRecorded::Record::failed; break;
        case store::KvStore::Written::waiting: batch.record = CommandsRecorded::Record::late; break;
      }
    }
  }
  // Carried out now; their acknowledgements wait for the device commands they start.
  stop_deadline_ = std::chrono::steady_clock::now() + rt.within_stop(std::chrono::milliseconds(stop_work_wait_ms));
  {
    std::lock_guard lock(work_->mutex);
    work_->noting = true;
  }
  stopping_ = true;
  run_ready(rt);
}

void CommandDispatcher::finish_stop(Runtime& rt) {
  using Clock = std::chrono::steady_clock;
  const auto bound = [&rt] { return Clock::now() + rt.within_stop(std::chrono::milliseconds(stop_work_wait_ms)); };
  if (stop_deadline_ == Clock::time_point{}) stop_deadline_ = bound();
  // The program's end may have begun since the stop: its deadline holds too.
  const auto deadline = [&] { return std::min(stop_deadline_, bound()); };
  bool started = false;
  for (const auto& d : deferred_) started = started || !d.started.empty();
  bool ended = !started || work_->wait(deadline());
  const auto ran = [this] {
    std::lock_guard lock(work_->mutex);
    return work_->ran;
  };
  // A command that has not run is not acknowledged, nor counted as taken.
  std::vector<std::string> forgotten;
  const auto ran_by_now = ran();
  for (auto& d : deferred_)
    for (const auto& id : d.started)
      if (!ran_by_now.contains(id)) {
        std::erase(d.acks, id);
        std::erase(rt.commands_done, id);
        forgotten.push_back(id);
      }
  std::vector<Deferred> deferred = std::move(deferred_);
  deferred_.clear();
  stopping_ = false;
  // Sent now, and waited for: the runtime ends once the service has heard.
  for (auto& d : deferred) ack_commands(rt, std::move(d.acks), work_);
  ended = work_->wait(deadline()) && ended;
  // A held command the stop handed over that has not run by now is no longer
  // counted as taken either: sent again, it runs (its acknowledgement may not
  // have reached the service).
  std::vector<std::string> held_not_run;
  const auto ran_at_end = ran();
  for (const auto& id : held_at_stop_)
    if (!ran_at_end.contains(id)) {
      std::erase(rt.commands_done, id);
      held_not_run.push_back(id);
    }
  held_at_stop_.clear();
  if (!forgotten.empty() || !held_not_run.empty()) store_done(rt);
  if (!ended || !forgotten.empty())
    log::warn(log_target, "command: what the stop carried out did not end within " +
                              std::to_string(stop_work_wait_ms / 1000) + " s; the runtime ends without it" +
                              (forgotten.empty() ? std::string()
                                                 : " (" + std::to_string(forgotten.size()) +
                                                       " not acknowledged: they run when the service sends them again)"));
  if (!held_not_run.empty())
    log::warn(log_target, "command: " + std::to_string(held_not_run.size()) +
                              " held command(s) taken before the stop did not run before the runtime's end; "
                              "they run when the service sends them again");
}

void CommandDispatcher::run_ready(Runtime& rt) {
  while (!batches_.empty() && batches_.front().record) {
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    carry_out(rt, std::move(batch));
  }
}

void CommandDispatcher::carry_out(Runtime& rt, Batch batch) {
  if (*batch.record != CommandsRecorded::Record::written)
    log::warn(log_target, std::string("command: the record of the commands taken is not on the disk (") +
                              (*batch.record == CommandsRecorded::Record::failed
                                   ? "its write failed"
                                   : "its write did not end within " + std::to_string(record_wait_ms / 1000) + " s") +
                              "); carried out and acknowledged all the same");
  std::vector<std::string> acks;
  std::vector<Json> held;
  std::vector<std::string>& started = started_;
  for (auto& taken : batch.commands) {
    acks.push_back(taken.id);
    if (taken.again) continue;
    Json& command = taken.command;
    const std::string kind = text_of(command, "kind");
    log::info(log_target, "command " + log_safe(kind));
    if (kind == "reload" || kind == "update_bundle") {
      // Acknowledged at once, with the held commands taken before it, which then run as usual.
      acknowledge(rt, std::move(acks), std::move(held));
      if (kind == "reload")
        rt.host->reload_renderer("command");
      else
        rt.host->update_bundle(nullptr);
      return;
    }
    if (is_held_command(kind)) {
      held.push_back(command);
    } else if (is_device_command(kind)) {
      spawn_command_runner(rt, command, work_);
      if (stopping_) started.push_back(taken.id);
    } else if (read_command_kind(command)) {
      own_kind(rt, kind, command);
    } else {
      offer(rt, kind, command);
    }
  }
  acknowledge(rt, std::move(acks), std::move(held));
}

void CommandDispatcher::acknowledge(Runtime& rt, std::vector<std::string> acks, std::vector<Json> held) {
  if (stopping_) {
    // At a stop the held device commands go at once, with the stop's whole
    // bound: their ids are acknowledged, then they run. The batch's other
    // acknowledgements wait for the device commands the stop started (finish_stop).
    if (!held.empty()) {
      std::vector<std::string> held_ids;
      for (const auto& command : held) {
        std::string id = text_of(command, "id");
        std::erase(acks, id);
        held_at_stop_.push_back(id);
        held_ids.push_back(std::move(id));
      }
      ack_then_run(rt, std::move(held_ids), std::move(held), work_);
    }
    deferred_.push_back(Deferred{std::move(acks), std::move(started_)});
    started_.clear();
    return;
  }
  if (held.empty())
    ack_commands(rt, std::move(acks));
  else
    ack_then_run(rt, std::move(acks), std::move(held), work_);
}

std::optional<Json> CommandDispatcher::status_snapshot(Runtime& rt) { return health_report(rt); }

void CommandDispatcher::commands_done(Runtime& rt, CommandsDone& done) {
  if (done.not_run.empty()) return;
  for (const auto& id : done.not_run) std::erase(rt.commands_done, id);
  store_done(rt);
}

namespace {

// A number under "args" (whole or with a fraction, unchanged); the default otherwise.
double number_arg(const Json& command, const char* name, double fallback) {
  if (!command.is_object()) return fallback;
  auto args = command.find("args");
  if (args == command.end() || !args->is_object()) return fallback;
  auto it = args->find(name);
  return it != args->end() && it->is_number() ? it->get<double>() : fallback;
}

// The command's "args" (null when it has none).
Json own_command_args(const Json& command) {
  if (!command.is_object()) return nullptr;
  auto args = command.find("args");
  return args == command.end() ? Json(nullptr) : *args;
}

}  // namespace

void CommandDispatcher::own_kind(Runtime& rt, const std::string& kind, Json& command) {
  if (kind == "resync") {
    if (!rt.docs_dir.empty()) {
      const store::DocStore docs = rt.docs();
      docs.remove_doc("manifest");
      docs.remove_doc("data");
    }
    rt.resync_asked = true;
    rt.parts.playback->resync(rt);
    rt.parts.link->maybe_fetch_manifest(rt);
    rt.parts.link->maybe_fetch_data(rt);
  } else if (kind == "identify") {
    rt.identify_until = core_wasm::arith::sat_add(rt.server_now(), identify_ms);
    rt.parts.playback->push_status(rt);
  } else if (kind == "test_flash") {
    if (!rt.host->booth_ok()) {
      offer(rt, kind, command);
      return;
    }
    rt.parts.playback->test_flash(rt, number_arg(command, "kelvin", 3200), number_arg(command, "strength", 0.85));
  } else if (kind == "clear_cache") {
    rt.parts.cache->clear(rt);
    rt.parts.playback->cache_cleared(rt);
  } else if (kind == "channel_test") {
    channel_test(rt, command);
  } else if (kind == "channel_test_stop") {
    rt.host->end_channel_test(channel_test::test_id_of(command));
  } else if (kind == "monitor_start") {
    monitor_start(rt, command);
  } else if (kind == "monitor_stop") {
    rt.host->end_monitor(monitor::monitor_id_of(command));
  } else if (kind == "calibrate_input") {
    calibrate_input(rt, own_command_args(command));
  } else if (kind == "calibration_preview_start") {
    start_preview(rt, own_command_args(command));
  } else if (kind == "calibration_preview_stop") {
    stop_preview(rt, own_command_args(command));
  } else if (kind == "booth_shoot" || kind == "booth_cancel") {
    rt.parts.sensor_mode->command(rt, kind, command);
  } else {
    offer(rt, kind, command);
  }
}

void CommandDispatcher::channel_test(Runtime& rt, const Json& command) {
  auto args = channel_test::ChannelTestArgs::from_command(command);
  if (!args) {
    log::warn(log_target, "channel_test without its details");
    return;
  }
  auto sink = std::make_shared<ChannelTestSink>(current_executor(), args->test_id, rt.api, rt.host);
  sink->spawner = rt.spawner;
  log::info(log_target, "channel test " + log_safe(args->test_id) + ": " + log_safe(args->transport) + " " +
                            log_safe(api::url_for_log(args->source_url)));
  if (!rt.host->start_channel_test(args->to_json(), sink))
    (*sink)("failed", "unsupported", "This player cannot run channel tests.", std::nullopt);
}

void CommandDispatcher::monitor_start(Runtime& rt, const Json& command) {
  auto args = monitor::MonitorArgs::from_command(command);
  if (!args) {
    log::warn(log_target, "monitor_start without its details");
    return;
  }
  auto sink =
      std::make_shared<MonitorSink>(current_executor(), args->monitor_id, rt.api, monitor_live_, rt.host, args->dot);
  sink->spawner = rt.spawner;
  if (!rt.monitoring_allowed) {
    (*sink)("failed", "not_allowed", "This stage does not allow live monitoring.", std::nullopt);
    return;
  }
  log::info(log_target, "live monitor " + log_safe(args->monitor_id) + ": " + std::to_string(args->fps) + " fps");
  if (!rt.host->start_monitor(args->to_json(), sink))
    (*sink)("failed", "unsupported", "This player cannot send its picture.", std::nullopt);
}

void CommandDispatcher::offer(Runtime& rt, const std::string& kind, const Json& command) {
  if (!rt.host->offer_command(command)) log::debug(log_target, "command " + log_safe(kind) + ": not supported here");
}

}  // namespace bx_player::runtime
