#include "brastelline_desktop/platform/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "bx_player/store/store.hpp"

namespace brastelline_desktop::logger {
namespace {

int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Writes the whole text; false on an error.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::atomic<bool> installed{false};
// The sink of hold_early_records, while it is the process's sink.
std::weak_ptr<EarlyRecords> early_sink;

}  // namespace

DesktopLogger::DesktopLogger(std::optional<std::filesystem::path> path, int fd)
    : path_(std::move(path)), fd_(fd) {}

DesktopLogger::~DesktopLogger() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<DesktopLogger> DesktopLogger::open(const std::filesystem::path& log_path) {
  return std::make_shared<DesktopLogger>(log_path, open_append(log_path));
}

bool DesktopLogger::enabled(bx_player::log::Level level, std::string_view target) {
  using bx_player::log::Level;
  if (!bx_player::log::enabled(level)) return false;
  return target.starts_with("bx") || target.starts_with("brastelline") || level == Level::error ||
         level == Level::warn;
}

void DesktopLogger::log(const bx_player::log::Record& record, bool to_stderr) {
  if (!enabled(record.level, record.target)) return;
  const std::string line = bx_player::log::format_line(record) + "\n";
  // A missing or failing standard error stream does not stop the file.
  if (to_stderr) (void)write_all(STDERR_FILENO, line);

  std::lock_guard lock(file_mutex_);
  if (fd_ < 0 || !path_) return;
  (void)write_all(fd_, line);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= rotate_bytes) return;
  std::filesystem::path older = *path_;
  older += ".1";
  // A failed rename leaves the file growing; the next line tries again.
  if (std::rename(path_->c_str(), older.c_str()) != 0) return;
  const int fresh = open_append(*path_);
  ::close(fd_);
  fd_ = fresh;
}

bool DesktopLogger::has_file() const {
  std::lock_guard lock(file_mutex_);
  return fd_ >= 0;
}

void EarlyRecords::write(const bx_player::log::Record& record) {
  std::shared_ptr<DesktopLogger> logger;
  {
    std::lock_guard lock(mutex_);
    logger = logger_;
    if (!logger) {
      const std::string line = bx_player::log::format_line(record) + "\n";
      (void)write_all(STDERR_FILENO, line);
      if (held_.size() < limit) held_.push_back(record);
      return;
    }
  }
  logger->log(record);
}

void EarlyRecords::hand_to(std::shared_ptr<DesktopLogger> logger) {
  // Under the lock: a record made meanwhile waits, and follows the held ones.
  std::lock_guard lock(mutex_);
  for (const auto& record : held_) logger->log(record, false);
  held_.clear();
  logger_ = std::move(logger);
}

bool append_record(const std::filesystem::path& log_path, const bx_player::log::Record& record) {
  if (log_path.has_parent_path() && !bx_player::store::secure_data_dir(log_path.parent_path())) return false;
  const int fd = open_append(log_path);
  if (fd < 0) return false;
  const bool written = write_all(fd, bx_player::log::format_line(record) + "\n");
  ::close(fd);
  return written;
}

void hold_early_records() {
  if (installed.load()) return;
  auto early = std::make_shared<EarlyRecords>();
  early_sink = early;
  bx_player::log::set_sink(std::move(early));
}

bool install(std::shared_ptr<DesktopLogger> logger, bx_player::log::Level level) {
  if (installed.exchange(true)) return false;
  // The early sink hands over before the writer takes its place, so that no
  // record overtakes the held ones.
  if (auto early = early_sink.lock()) early->hand_to(logger);
  bx_player::log::set_sink(std::move(logger));
  bx_player::log::set_level(level);
  return true;
}

}  // namespace brastelline_desktop::logger
