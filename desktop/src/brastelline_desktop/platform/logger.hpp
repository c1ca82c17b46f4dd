#pragma once
// The one log writer of the player process: every record of the shell and the
// runtime passes through it. A line goes to the standard error stream and is
// appended to "player.log" in the logs folder, which starts anew past 5 MiB
// keeping one older file "player.log.1".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "bx_player/base/log.hpp"

namespace brastelline_desktop::logger {

inline constexpr std::uint64_t rotate_bytes = 5'242'880;

class DesktopLogger : public bx_player::log::Sink {
 public:
  // The path of "player.log" and its open descriptor (appending); -1: no file.
  DesktopLogger(std::optional<std::filesystem::path> path, int fd);
  ~DesktopLogger() override;
  DesktopLogger(const DesktopLogger&) = delete;
  DesktopLogger& operator=(const DesktopLogger&) = delete;

  // Opens "player.log" for appending (creating it); without a file when it
  // cannot be opened.
  static std::shared_ptr<DesktopLogger> open(const std::filesystem::path& log_path);

  // Records pass at or below the current level when their target begins with
  // "bx" or "brastelline"; warnings and errors of every target pass.
  static bool enabled(bx_player::log::Level level, std::string_view target);
  // Filters, formats and writes one record (to the file only when it went to
  // the standard error stream already).
  void log(const bx_player::log::Record& record, bool to_stderr = true);
  void write(const bx_player::log::Record& record) override { log(record); }
  // Every line is written at once: nothing to do.
  void flush() {}

  bool has_file() const;

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex file_mutex_;
  int fd_ = -1;
};

// Holds the records made before the writer is installed (the audio thread
// starts ahead of the log folder's set-up): each goes to the standard error
// stream at once, as without a writer, and is kept (the first 256) until
// `hand_to` writes them to the writer's file in order and passes every later
// record to the writer.
class EarlyRecords : public bx_player::log::Sink {
 public:
  static constexpr std::size_t limit = 256;
  void write(const bx_player::log::Record& record) override;
  void hand_to(std::shared_ptr<DesktopLogger> logger);

 private:
  std::mutex mutex_;
  std::vector<bx_player::log::Record> held_;
  std::shared_ptr<DesktopLogger> logger_;
};

// Appends one record, in the writer's line format, to a log file that a
// writer of another process may be appending to as well (the supervisor's
// lines go into its player's "player.log"): the line goes in one write to a
// descriptor opened for appending, so the two never mix within a line, and
// the player's writer alone starts the file anew. The folder is made (0700)
// when missing. False when the line could not be written.
bool append_record(const std::filesystem::path& log_path, const bx_player::log::Record& record);

// Makes an EarlyRecords the process's sink until `install`; call it before
// any thread that logs starts.
void hold_early_records();

// Installs the writer as the process's logger and sets the level, once per
// process; answers false (and changes nothing) when one is installed already.
// Records held since `hold_early_records` are written first.
bool install(std::shared_ptr<DesktopLogger> logger, bx_player::log::Level level);

}  // namespace brastelline_desktop::logger
