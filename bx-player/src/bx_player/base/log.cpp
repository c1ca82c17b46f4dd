#include "bx_player/base/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace bx_player::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> current_sink;
std::atomic<int> current_level{static_cast<int>(Level::info)};

const char* level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

}  // namespace

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex);
  std::swap(current_sink, sink);
  return sink;
}

void set_level(Level l) { current_level.store(static_cast<int>(l)); }
Level level() { return static_cast<Level>(current_level.load()); }
bool enabled(Level l) { return static_cast<int>(l) <= current_level.load(); }

Level level_from_text(std::string_view t) {
  if (t == "error") return Level::error;
  if (t == "warn") return Level::warn;
  if (t == "debug") return Level::debug;
  if (t == "trace") return Level::trace;
  return Level::info;
}

std::string format_line(const Record& r) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(r.at.time_since_epoch()).count();
  auto day_ms = ((ms % 86400000) + 86400000) % 86400000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lldZ %-5s ",
                static_cast<long long>(day_ms / 3600000), static_cast<long long>(day_ms / 60000 % 60),
                static_cast<long long>(day_ms / 1000 % 60), static_cast<long long>(day_ms % 1000),
                level_name(r.level));
  return buf + r.target + ": " + r.message;
}

bool own_target(std::string_view target) {
  for (std::string_view lib : {"core_wasm", "bx_player", "brastelline_desktop"})
    if (target.starts_with(lib) && (target.size() == lib.size() || target.substr(lib.size()).starts_with("::")))
      return true;
  return false;
}

void write(Level l, std::string_view target, std::string message) {
  if (!enabled(l) || !own_target(target)) return;
  Record r{l, std::string(target), std::move(message), std::chrono::system_clock::now()};
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) {
    sink->write(r);
  } else {
    std::string line = format_line(r) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void Recorder::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> Recorder::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool Recorder::contains(std::string_view part) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.message.find(part) != std::string::npos) return true;
  return false;
}

bool Recorder::contains(Level l, std::string_view part) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.level == l && r.message.find(part) != std::string::npos) return true;
  return false;
}

bool Throttle::pass(std::string_view kind, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto [it, first] = passed_at_.try_emplace(std::string(kind), now_ms);
  if (first) return true;
  if (now_ms - it->second < interval_ms_) return false;
  it->second = now_ms;
  return true;
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

RecordGuard::RecordGuard()
    : recorder_(std::make_shared<Recorder>()), previous_(set_sink(recorder_)), previous_level_(level()) {
  set_level(Level::trace);
}

RecordGuard::~RecordGuard() {
  set_sink(previous_);
  set_level(previous_level_);
}

}  // namespace bx_player::log
