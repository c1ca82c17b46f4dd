/*
 * Turns file changes into numbered jobs that one background thread writes, so callers return as
 * soon as a job is queued. A change joins the waiting jobs that touch the same files. The thread
 * takes the front job, writes its files without the lock, then records the result, calls the
 * waiters and retires the numbers. One mutex guards the queue, the per-file maps of jobs and
 * results and the number sets, and one condition variable serves both the thread and the callers
 * that wait.
 */
#include "bx_player/store/write_behind.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "bx_player/base/log.hpp"
#include "bx_player/store/read_file.hpp"

namespace bx_player::store {
namespace fs = std::filesystem;

namespace {

std::atomic<WriteBehind*> started_writer{nullptr};

// A file of a job that no failure left undone.
constexpr std::size_t not_undone = static_cast<std::size_t>(-1);

}  // namespace

// thread_ is the last member declared, so the mutex, the maps and now_ are already built when
// run() starts on it.
WriteBehind::WriteBehind(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); })),
      thread_([this] { run(); }) {}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that run() cannot test its condition, miss the flag and then sleep
    // through the notification.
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
    // An empty list makes no job and answers the latest number, so wait_done() on it covers what
    // was handed over earlier.
    if (changes.empty()) return last_number_;
    number = ++last_number_;
    outstanding_.insert(number);
    // The waiting jobs that change a file of this one (each file has one at
    // most): they and this one become one job, in the place of the earliest.
    std::vector<std::shared_ptr<Job>> joined;
    // A started job is passed over since run() reads it without the lock; the file then gets a new
    // job behind it. The inner find keeps a job that shares two files with this change from being
    // listed twice.
    for (const auto& c : changes)
      if (auto it = newest_.find(c.target); it != newest_.end() && !it->second->started &&
                                            std::find(joined.begin(), joined.end(), it->second) == joined.end())
        joined.push_back(it->second);
    std::shared_ptr<Job> job;
    if (joined.empty()) {
      job = std::make_shared<Job>();
      queue_.push_back(job);
    } else {
      // The walk follows the queue, so the first joined job it meets becomes the host and keeps
      // its place. With A, B, C waiting and a change that touches C and A, C's contents move into
      // A and the queue is left as A, B.
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (std::find(joined.begin(), joined.end(), *it) == joined.end()) {
          ++it;
        } else if (!job) {
          job = *it++;
        } else {
          // Each file has one job at most: the jobs joined share none.
          for (auto& c : (*it)->changes) job->changes.push_back(std::move(c));
          for (auto& set : (*it)->sets) job->sets.push_back(std::move(set));
          job->numbers.insert(job->numbers.end(), (*it)->numbers.begin(), (*it)->numbers.end());
          it = queue_.erase(it);
        }
      }
      // order() drops sets from the front as the oldest, and a merge can append set 3 behind set
      // 4, so they are sorted again. The new set has the highest number and goes last.
      std::sort(job->sets.begin(), job->sets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::vector<fs::path> set;
    for (auto& c : changes) {
      if (std::find(set.begin(), set.end(), c.target) == set.end()) set.push_back(c.target);
      auto same = std::find_if(job->changes.begin(), job->changes.end(),
                               [&](const Change& held) { return held.target == c.target; });
      if (same != job->changes.end())
        *same = std::move(c);
      else
        job->changes.push_back(std::move(c));
    }
    job->sets.emplace_back(number, std::move(set));
    job->numbers.push_back(number);
    job->order();
    // This also points the files of the jobs erased above at the host; otherwise pending() would
    // go on answering from a job that has left the queue.
    for (const auto& c : job->changes) newest_[c.target] = job;
  }
  changed_.notify_all();
  return number;
}

// Say a lone change of B waits as set 1 and {A, B} arrives as set 2: the changes stand as B, A,
// but A holds B back, so the result is A, B. With set 1 {A, B} and set 2 {B, A} neither file is
// free, set 1 is erased and the next round gives B, A. The loop ends at the latest when no set is
// left, as every file is free then.
void WriteBehind::Job::order() {
  // Each set's files in turn: a file goes once every file before it in any
  // set has gone, the earliest in the present order first. Where the sets
  // leave no such order (two of them ask for opposite orders), the oldest set
  // lets go of its order, and so on.
  for (;;) {
    std::vector<std::size_t> ordered;
    std::vector<bool> placed(changes.size(), false);
    auto index_of = [&](const fs::path& target) {
      for (std::size_t i = 0; i < changes.size(); ++i)
        if (changes[i].target == target) return i;
      return changes.size();
    };
    // Whether every file before `target` in a set has gone.
    auto free = [&](const fs::path& target) {
      for (const auto& [n, files] : sets) {
        auto at = std::find(files.begin(), files.end(), target);
        for (auto before = files.begin(); before != at && at != files.end(); ++before)
          if (std::size_t i = index_of(*before); i < changes.size() && !placed[i]) return false;
      }
      return true;
    };
    while (ordered.size() < changes.size()) {
      std::size_t next = changes.size();
      for (std::size_t i = 0; i < changes.size() && next == changes.size(); ++i)
        if (!placed[i] && free(changes[i].target)) next = i;
      if (next == changes.size()) break;
      placed[next] = true;
      ordered.push_back(next);
    }
    if (ordered.size() == changes.size()) {
      std::vector<Change> in_turn;
      in_turn.reserve(changes.size());
      for (std::size_t i : ordered) in_turn.push_back(std::move(changes[i]));
      changes = std::move(in_turn);
      return;
    }
    sets.erase(sets.begin());
  }
}

std::size_t WriteBehind::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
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
  // The set is sorted, so its first element is the lowest number still open: with 3 and 5 open, a
  // wait for 4 ends when 3 goes.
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

bool WriteBehind::has_written(const fs::path& target, std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  auto it = written_.find(target);
  // A joined job marks its files with its highest number, hence the >=: a file written by a job
  // that holds 3 and 5 is marked 5 and counts for 3 too.
  return it != written_.end() && it->second >= number;
}

void WriteBehind::when_written(const fs::path& target, std::uint64_t number, std::function<void(bool)> done) {
  bool written = false;
  {
    std::lock_guard lock(mutex_);
    // Once a number is in ending_, run() has already taken its waiters out, and one added now
    // would not be called. written_ holds the outcome by then, so the answer is given below,
    // outside the lock.
    if (outstanding_.contains(number) && !ending_.contains(number)) {
      waiters_.emplace(number, Waiter{target, std::move(done)});
      return;
    }
    auto it = written_.find(target);
    written = it != written_.end() && it->second >= number;
  }
  done(written);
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
    // Per file: the error of its failed write, or whether one that failed
    // left it undone (the index of that failed file), with the later files
    // of each set that holds it.
    std::vector<std::string> failures(job->changes.size());
    std::vector<std::size_t> undone(job->changes.size(), not_undone);
    auto leave_after = [&](const fs::path& target, std::size_t cause) {
      for (const auto& [n, files] : job->sets) {
        auto at = std::find(files.begin(), files.end(), target);
        if (at == files.end()) continue;
        for (auto later = std::next(at); later != files.end(); ++later)
          for (std::size_t j = 0; j < job->changes.size(); ++j)
            if (job->changes[j].target == *later && undone[j] == not_undone) undone[j] = cause;
      }
    };
    for (std::size_t i = 0; i < job->changes.size(); ++i) {
      const Change& c = job->changes[i];
      if (undone[i] != not_undone) {
        // An undone file hands on the original cause, not its own index: with sets {A, B} and {B,
        // C}, a failure of A leaves B and C undone with A's index, and tell() names both in A's
        // line.
        leave_after(c.target, undone[i]);
        continue;
      }
      if (c.bytes) {
        if (auto written = write_atomic(c.target, *c.bytes, c.access); !written) failures[i] = written.error();
      } else if (::unlink(c.target.c_str()) != 0 && errno != ENOENT) {
        failures[i] = "remove " + c.target.string() + ": " + std::strerror(errno);
      }
      if (!failures[i].empty()) leave_after(c.target, i);
    }
    tell(*job, failures, undone);
    lock.lock();
    const std::uint64_t newest = *std::max_element(job->numbers.begin(), job->numbers.end());
    for (std::size_t i = 0; i < job->changes.size(); ++i) {
      if (undone[i] != not_undone || !failures[i].empty()) continue;
      auto& mark = written_[job->changes[i].target];
      mark = std::max(mark, newest);
    }
    // A change that came while this job ran has put a newer job in newest_; that entry must stay,
    // or pending() would miss the newer text.
    for (const auto& c : job->changes)
      if (auto it = newest_.find(c.target); it != newest_.end() && it->second == job) newest_.erase(it);
    // The waiters are called before the job counts as done, in the order of the numbers.
    std::vector<std::pair<Waiter, bool>> called;
    std::vector<std::uint64_t> numbers = job->numbers;
    std::sort(numbers.begin(), numbers.end());
    for (std::uint64_t n : numbers) {
      ending_.insert(n);
      auto [from, to] = waiters_.equal_range(n);
      for (auto it = from; it != to; ++it) {
        auto mark = written_.find(it->second.target);
        called.emplace_back(std::move(it->second), mark != written_.end() && mark->second >= n);
      }
      waiters_.erase(from, to);
    }
    // The callbacks run unlocked because one may call back into this writer, for instance
    // change(), which takes the same mutex.
    lock.unlock();
    for (auto& [waiter, written] : called) waiter.done(written);
    // Destroys the callbacks and what they hold now, not at the end of the loop body, where the
    // lock is held.
    called.clear();
    lock.lock();
    for (std::uint64_t n : numbers) {
      outstanding_.erase(n);
      ending_.erase(n);
    }
    changed_.notify_all();
  }
}

void WriteBehind::tell(const Job& job, const std::vector<std::string>& failures,
                       const std::vector<std::size_t>& undone) {
  // Recoveries come first: a written file without an entry in told_ had no reported failure and
  // gets no line. Erasing the entry makes the next failure count as a first one, logged at once.
  for (std::size_t i = 0; i < job.changes.size(); ++i) {
    const Change& c = job.changes[i];
    if (undone[i] != not_undone || !failures[i].empty()) continue;
    auto it = told_.find(c.target);
    if (it == told_.end()) continue;
    std::string line = c.what + ": " + c.target.string() + " is written again";
    if (it->second.since > 0) line += " (" + std::to_string(it->second.since) + " failed writes since the last line)";
    told_.erase(it);
    log::info(log_target, std::move(line));
  }
  // Each file left undone is named in the line of the failure that left it.
  for (std::size_t i = 0; i < job.changes.size(); ++i) {
    if (failures[i].empty()) continue;
    const Change& c = job.changes[i];
    std::vector<std::string> kept;
    for (std::size_t j = i + 1; j < job.changes.size(); ++j)
      if (undone[j] == i) kept.push_back(job.changes[j].what);
    const Clock::time_point now = now_();
    auto [it, first] = told_.try_emplace(c.target, Told{now, 0});
    std::string line = c.what + ": " + failures[i];
    if (!kept.empty()) {
      line += "; ";
      for (std::size_t k = 0; k < kept.size(); ++k) line += (k == 0 ? "" : k + 1 == kept.size() ? " and " : ", ") + kept[k];
      line += kept.size() == 1 ? " keeps what it held" : " keep what they held";
    }
    // Say one file fails at 0, 20, 40 and 70 seconds: the first is logged at once, the next two
    // raise the count to 2, and the last makes it 3, is past the minute, is logged with 3 and
    // starts a new minute from zero.
    if (!first) {
      ++it->second.since;
      if (now - it->second.at < std::chrono::minutes(1)) continue;
      line += " (" + std::to_string(it->second.since) + " failed writes since the last line)";
      it->second = Told{now, 0};
    }
    log::warn(log_target, std::move(line));
  }
}

bool flush_shared_writer(std::chrono::milliseconds limit) {
  WriteBehind* writer = WriteBehind::shared_if_started();
  return writer == nullptr || writer->flush(limit);
}

std::optional<std::string> read_through(const fs::path& path, const WriteBehind* writer) {
  if (writer == nullptr) writer = WriteBehind::shared_if_started();
  // Pending text is asked for before the file is read: if the job ends in between, the file
  // already shows its outcome. *waiting may itself be empty, which reports a removal still to come
  // as a missing file.
  if (writer != nullptr)
    if (auto waiting = writer->pending(path)) return *waiting;
  return read_file(path);
}

std::optional<Json> read_json_through(const fs::path& path, core_wasm::DuplicateKeys keys, const WriteBehind* writer) {
  auto text = read_through(path, writer);
  if (!text) return std::nullopt;
  auto parsed = core_wasm::parse_json(*text, keys);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value());
}

}  // namespace bx_player::store
