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
  // Filters, formats and writes one record.
  void log(const bx_player::log::Record& record);
  void write(const bx_player::log::Record& record) override { log(record); }
  // Every line is written at once: nothing to do.
  void flush() {}

  bool has_file() const;

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex file_mutex_;
  int fd_ = -1;
};

// Installs the writer as the process's logger and sets the level, once per
// process; answers false (and changes nothing) when one is installed already.
bool install(std::shared_ptr<DesktopLogger> logger, bx_player::log::Level level);

}  // namespace brastelline_desktop::logger
