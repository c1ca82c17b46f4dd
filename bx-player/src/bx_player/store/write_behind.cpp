#include "bx_player/store/write_behind.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "bx_player/base/log.hpp"
#include "bx_player/store/read_file.hpp"

namespace bx_player::store {
namespace fs = std::filesystem;

namespace {

std::atomic<WriteBehind*> started_writer{nullptr};

}  // namespace

WriteBehind::WriteBehind() : thread_([this] { run(); }) {}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

WriteBehind& WriteBehind::shared() {
  // Never destroyed: a job handed over while the process ends must not meet a
  // writer that is gone; the program flushes it before it ends.
  static WriteBehind* const writer = [] {
    auto* made = new WriteBehind();
    started_writer.store(made);
    return made;
  }();
  return *writer;
}

WriteBehind* WriteBehind::shared_if_started() { return started_writer.load(); }

std::uint64_t WriteBehind::write(fs::path target, std::string bytes, std::string what, Access access) {
  return change({Change{std::move(target), std::move(bytes), std::move(what), access}});
}

std::uint64_t WriteBehind::remove(fs::path target, std::string what) {
  return change({Change{std::move(target), std::nullopt, std::move(what)}});
}

std::uint64_t WriteBehind::change(std::vector<Change> changes) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    if (changes.empty()) return last_number_;
    number = ++last_number_;
    outstanding_.insert(number);
    // A job of the same files, in the same order, that has not begun: the
    // newer bytes take its place in the queue.
    std::shared_ptr<Job> waiting;
    if (auto it = newest_.find(changes.front().target); it != newest_.end() && !it->second->started)
      waiting = it->second;
    if (waiting && waiting->changes.size() == changes.size()) {
      for (std::size_t i = 0; i < changes.size() && waiting; ++i) {
        auto it = newest_.find(changes[i].target);
        if (it == newest_.end() || it->second != waiting || waiting->changes[i].target != changes[i].target)
          waiting.reset();
      }
    } else {
      waiting.reset();
    }
    if (waiting) {
      waiting->changes = std::move(changes);
      waiting->numbers.push_back(number);
    } else {
      auto job = std::make_shared<Job>();
      job->changes = std::move(changes);
      job->numbers.push_back(number);
      for (const auto& c : job->changes) newest_[c.target] = job;
      queue_.push_back(std::move(job));
    }
  }
  changed_.notify_all();
  return number;
}

std::optional<std::optional<std::string>> WriteBehind::pending(const fs::path& target) const {
  std::lock_guard lock(mutex_);
  auto it = newest_.find(target);
  if (it == newest_.end()) return std::nullopt;
  for (const auto& c : it->second->changes)
    if (c.target == target) return c.bytes;
  return std::nullopt;
}

bool WriteBehind::wait_done(std::uint64_t number, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return outstanding_.empty() || *outstanding_.begin() > number; });
}

bool WriteBehind::wait_idle(const fs::path& target, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !newest_.contains(target); });
}

bool WriteBehind::flush(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return outstanding_.empty(); });
}

void WriteBehind::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    job->started = true;
    // The job is not changed once started: its members are read without the lock.
    lock.unlock();
    for (std::size_t i = 0; i < job->changes.size(); ++i) {
      const Change& c = job->changes[i];
      std::string failure;
      if (c.bytes) {
        if (auto written = write_atomic(c.target, *c.bytes, c.access); !written) failure = written.error();
      } else if (::unlink(c.target.c_str()) != 0 && errno != ENOENT) {
        failure = "remove " + c.target.string() + ": " + std::strerror(errno);
      }
      if (failure.empty()) continue;
      if (i + 1 < job->changes.size()) failure += "; the files changed with it keep what they held";
      log::warn(log_target, c.what + ": " + failure);
      break;
    }
    lock.lock();
    for (std::uint64_t n : job->numbers) outstanding_.erase(n);
    for (const auto& c : job->changes)
      if (auto it = newest_.find(c.target); it != newest_.end() && it->second == job) newest_.erase(it);
    changed_.notify_all();
  }
}

bool flush_shared_writer(std::chrono::milliseconds limit) {
  WriteBehind* writer = WriteBehind::shared_if_started();
  return writer == nullptr || writer->flush(limit);
}

std::optional<std::string> read_through(const fs::path& path, const WriteBehind* writer) {
  if (writer == nullptr) writer = WriteBehind::shared_if_started();
  if (writer != nullptr)
    if (auto waiting = writer->pending(path)) return *waiting;
  return read_file(path);
}

}  // namespace bx_player::store
