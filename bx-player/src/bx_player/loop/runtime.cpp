#include "bx_player/loop/runtime.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/loop/log_target.hpp"

#include <algorithm>

#include "bx_player/base/helpers.hpp"
#include "core_wasm/base/arith.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/program_end.hpp"
#include "bx_player/loop/realtime.hpp"
#include "bx_player/store/write_behind.hpp"

namespace bx_player::runtime {

namespace {

constexpr std::int64_t supervision_ms = 1000;
constexpr std::int64_t lan_tick_ms = 250;
constexpr std::int64_t early_heartbeat_ms = 2000;

// How long the loop's turns take, in real time: the longest of each minute
// goes to the debug log, and a turn of a second or more is a warning (once a
// minute at most): the wall's beats, the switch and the pages wait for it.
class TurnMeter {
 public:
  using Clock = std::chrono::steady_clock;
  void add(Clock::time_point began, std::string_view what) {
    const auto now = Clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
    if (took > longest_) {
      longest_ = took;
      longest_what_ = std::string(what);
    }
    if (took >= std::chrono::seconds(1) && (!warned_ || now - *warned_ >= std::chrono::minutes(1))) {
      warned_ = now;
      log::warn(log_target, "loop: a turn took " + std::to_string(took.count()) + " ms (" + std::string(what) +
                                "); what waits for the loop waited as long");
    }
    if (now - minute_began_ >= std::chrono::minutes(1)) report();
  }
  // The longest turn since the last report (the loop's end reports the rest of its minute).
  void report() {
    if (!longest_what_.empty())
      log::debug(log_target, "loop: the longest turn of the last minute took " + std::to_string(longest_.count()) +
                                 " ms (" + longest_what_ + ")");
    minute_began_ = Clock::now();
    longest_ = std::chrono::milliseconds(0);
    longest_what_.clear();
  }

 private:
  Clock::time_point minute_began_ = Clock::now();
  std::chrono::milliseconds longest_{0};
  std::string longest_what_;
  std::optional<Clock::time_point> warned_;
};

}  // namespace

std::optional<std::string> RuntimeParts::missing() const {
  if (!link) return "link";
  if (!playback) return "playback";
  if (!show) return "show";
  if (!wall) return "wall";
  if (!cache) return "cache";
  if (!print) return "print";
  if (!sensors) return "sensors";
  if (!remote_input) return "remote_input";
  if (!sensor_mode) return "sensor_mode";
  if (!commands) return "commands";
  return std::nullopt;
}

void Ticker::fire(std::int64_t now) {
  if (now < start) {
    next = start;
    return;
  }
  next = start + period * ((now - start) / period + 1);
}

void Runtime::main_loop(EventReceiver events_in) {
  owner_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (!stopping) parts.link->start_link(*this);
  time->on_jump({events_in.waker(), events_in.settler()});
  const std::int64_t start = time->monotonic_ms();
  Ticker supervision(start, supervision_ms);
  Ticker lan(start, lan_tick_ms);
  enum class Source { supervision, lan, event };
  TurnMeter turns;
  for (;;) {
    const std::int64_t now = time->monotonic_ms();
    Source ready[3];
    int count = 0;
    if (supervision.due(now)) ready[count++] = Source::supervision;
    if (lan.due(now)) ready[count++] = Source::lan;
    if (events_in.length() > 0) ready[count++] = Source::event;
    if (count == 0) {
      auto r = events_in.wait_until(*time, std::min(supervision.next, lan.next));
      if (r == EventReceiver::Ready::closed) break;
      continue;
    }
    // Several ready at once: one chosen at random, so that none starves the others.
    Source chosen = ready[0];
    if (count > 1) {
      double u = random ? random() : 0.0;
      int i = static_cast<int>(u * count);
      chosen = ready[std::clamp(i, 0, count - 1)];
    }
    const auto began = TurnMeter::Clock::now();
    std::string_view what = "supervision";
    switch (chosen) {
      case Source::supervision:
        supervision.fire(now);
        supervise();
        break;
      case Source::lan:
        what = "lan tick";
        lan.fire(now);
        lan_tick();
        break;
      case Source::event: {
        auto event = events_in.try_take();
        if (!event) break;
        if (std::holds_alternative<Stop>(*event)) {
          stopping = true;
          break;
        }
        what = event_name(*event);
        handle_event(std::move(*event));
        break;
      }
    }
    if (stopping) break;
    parts.link->start_due_requests(*this);
    turns.add(began, what);
  }
  turns.report();
  shut_down();
  // What the stop carried out ends (within its bound) before the runtime does.
  parts.commands->finish_stop(*this);
  // Held commands whose acknowledgement failed leave the record of those taken.
  while (auto event = events_in.try_take())
    if (std::holds_alternative<CommandsDone>(*event)) handle_event(std::move(*event));
  // What the loop handed to the writer reaches the disk before the loop ends,
  // within what is left of the end: a file the writer has not reached keeps
  // what it held, whole.
  if (writer) {
    const auto bound = within_stop(std::chrono::seconds(30));
    if (!writer->flush(bound))
      log::warn(log_target, "store: the last changes were not written within " +
                                std::to_string(bound.count()) + " ms");
  }
  // Events still queued are discarded unhandled; later sends fail.
  events_in.close();
}

std::chrono::milliseconds Runtime::within_stop(std::chrono::milliseconds limit) const {
  if (stop_taken != std::chrono::steady_clock::time_point{}) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop_taken + runtime_stop_limit -
                                                                   std::chrono::steady_clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  return within_program_end(limit);
}

void Runtime::lan_tick() {
  BX_ASSERT_ON_LOOP(*this);
  if (stopping) return;
  parts.wall->lan_tick(*this);
}

void Runtime::record_error(const std::string& code, const std::string& message) {
  const std::int64_t at = server_now();
  realtime::ErrorRecord::push_recent(errors, at, code, message);
  last_error = Json{{"at", at}, {"code", clip_chars(code, realtime::ErrorRecord::code_chars)},
                    {"message", clip_chars(message, realtime::ErrorRecord::message_chars)}};
  // Codes and messages may come from pages and the service, and the log is
  // uploaded: one line each, clipped.
  std::string line = log_safe(code) + ": " + log_safe(message);
  if (code == "offline")
    log::warn(log_target, std::move(line));
  else
    log::error(log_target, std::move(line));
  arm_early_heartbeat();
}

void Runtime::hold_clock() {
  // Nothing to hold before the first estimate, unless a held clock was found at start.
  if (!std::isfinite(clock.error_ms()) && !clock.held()) return;
  const std::int64_t local = clock.now();
  const std::int64_t offset = clock.offset_ms();
  const std::int64_t server = core_wasm::arith::sat_add(local, offset);
  // Tried again at the next interval, not at every tick, when the disk refuses it.
  held_clock_saved_at = server;
  if (!store->kv_set(held_clock_key, realtime::ClockSample{offset, server, local}.to_text()))
    log::warn(log_target, "clock: the held clock is not saved; the store keeps the one before");
}

void Runtime::arm_early_heartbeat() {
  if (!report_due_at) report_due_at = system_now() + early_heartbeat_ms;
}

void record_command_result(Json& results, const std::string& id, const std::string& kind, bool ok,
                           const std::string& message, std::int64_t at) {
  if (!results.is_array()) results = Json::array();
  // A command run again under its id reports once, where its latest result stands.
  auto& list = results.get_ref<Json::array_t&>();
  std::erase_if(list, [&](const Json& r) {
    auto found = r.is_object() ? r.find("id") : r.end();
    return found != r.end() && *found == id;
  });
  results.push_back(
      Json{{"at", at}, {"id", id}, {"kind", kind}, {"message", clip_chars(message, 300)}, {"ok", ok}});
  constexpr std::size_t keep = 10;
  if (results.size() > keep) results.erase(results.begin(), results.begin() + (results.size() - keep));
}

bool is_programmes_manifest(const Json& v) {
  if (!v.is_object()) return false;
  auto version = json_string_field(v, "manifest_version");
  auto member_is = [&v](const char* name, auto test) {
    auto it = v.find(name);
    return it != v.end() && test(*it);
  };
  return version && member_is("stage", [](const Json& m) { return m.is_object(); }) &&
         member_is("programs", [](const Json& m) { return m.is_array(); }) &&
         member_is("assets", [](const Json& m) { return m.is_array(); }) &&
         member_is("schedule", [](const Json& m) { return m.is_object(); });
}

std::optional<std::string> json_string_field(const Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace bx_player::runtime
