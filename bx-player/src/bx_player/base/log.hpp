#pragma once
// The player's log: records carry the module path of their source as target
// ("bx_player::settings") and a short lower-case message that begins with a
// subject and a colon ("settings: cannot write settings.json: ...").
//
// Records go to one sink. The default sink writes the standard line to the
// standard error stream; the desktop's log writer installs its own, and tests
// install a Recorder.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bx_player::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

struct Record {
  Level level = Level::info;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point at;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs a sink (null: back to standard error). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
void set_level(Level level);
Level level();
bool enabled(Level level);
// "error", "warn", "debug" or "trace"; any other text (or none) means info.
Level level_from_text(std::string_view text);
// "HH:MM:SS.mmmZ LEVEL target: message" with the level left-aligned in five columns.
std::string format_line(const Record& record);
// Whether a target belongs to the program's own libraries (others are not written).
bool own_target(std::string_view target);

void write(Level level, std::string_view target, std::string message);
inline void error(std::string_view target, std::string message) { write(Level::error, target, std::move(message)); }
inline void warn(std::string_view target, std::string message) { write(Level::warn, target, std::move(message)); }
inline void info(std::string_view target, std::string message) { write(Level::info, target, std::move(message)); }
inline void debug(std::string_view target, std::string message) { write(Level::debug, target, std::move(message)); }
inline void trace(std::string_view target, std::string message) { write(Level::trace, target, std::move(message)); }

// Lets a record of each kind through at most once per interval, for a
// warning that would repeat while its fault lasts: the first of a kind
// passes, and then the first once the interval has gone by since the last
// that passed. The times are of any clock that does not go back.
class Throttle {
 public:
  explicit Throttle(std::chrono::milliseconds interval) : interval_ms_(interval.count()) {}
  bool pass(std::string_view kind, std::int64_t now_ms);

 private:
  std::int64_t interval_ms_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> passed_at_;
};

// Keeps every record it is given; for tests.
class Recorder : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // Whether some record's message contains `part` (at `level` when given).
  bool contains(std::string_view part) const;
  bool contains(Level level, std::string_view part) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a Recorder for the lifetime of the guard, at trace level.
class RecordGuard {
 public:
  RecordGuard();
  ~RecordGuard();
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;
  Recorder& recorder() { return *recorder_; }

 private:
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace bx_player::log
