/*
 * Passes the newest picture, small frames, still requests and settings between threads, and starts
 * and counts those threads. The slots hold one value each, so a slow reader misses pictures
 * instead of queueing them. Waiters sleep on a condition tied to one mutex; when what changed is
 * not guarded by that mutex, it is locked and unlocked once before the notify so that the wake is
 * not lost. `release_camera` sets the stop flag, which ends the waits, and nothing here clears it
 * again.
 */
#include "bx_player/audience/camera/shared.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace bx_player::camera {

const char* gate_name(Gate gate) {
  switch (gate) {
    case Gate::open: return "open";
    case Gate::waiting: return "waiting";
    case Gate::probing: return "probing";
    case Gate::following: return "following";
  }
  // Reached only by a value outside the enumerators.
  return "open";
}

// `started` is declared before `now_`, so it is initialized while the parameter `now` is still
// intact; swapping the members would call a moved-from function.
Shared::Shared(CameraSource source, EventFn on_event, bool raspberry_pi, NowFn now)
    : started(now ? now() : Clock::now()),
      raspberry_pi(raspberry_pi),
      now_(std::move(now)),
      on_event_(std::move(on_event)),
      source_(std::move(source)) {}

std::uint64_t Shared::ms_since_start(Clock::time_point at) const {
  // An earlier instant would give a negative count, which turns into a huge number when made
  // unsigned.
  if (at <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count());
}

void Shared::set_claimed(bool claimed_now) {
  claimed.exchange(claimed_now);
  // Giving up the claim also drops a booth still that nobody has taken yet.
  if (!claimed_now) {
    std::lock_guard lock(booth_lock_);
    booth_still_.reset();
  }
  { std::lock_guard lock(small_lock_); }
  small_cv_.notify_all();
}

// A new request replaces the pending one, and none cancels it.
void Shared::request_booth_still(std::optional<StillRequest> request) {
  std::lock_guard lock(booth_lock_);
  booth_still_ = std::move(request);
}

void Shared::request_remote_still(std::optional<StillRequest> request) {
  std::lock_guard lock(remote_lock_);
  remote_still_ = std::move(request);
}

void Shared::set_source(CameraSource source) {
  {
    std::lock_guard lock(source_lock_);
    source_ = std::move(source);
  }
  { std::lock_guard lock(frame_lock_); }
  // A thread in `offer_frame` holds `frame_lock_` from asking about the old source until it waits.
  // Passing through that lock first puts this notify after the wait has begun.
  frame_cv_.notify_all();
}

CameraSource Shared::source() const {
  std::lock_guard lock(source_lock_);
  return source_;
}

std::optional<ChildProcess> Shared::take_camera_program() {
  std::lock_guard lock(program_lock_);
  auto out = std::move(camera_program_);
  camera_program_.reset();
  return out;
}

void Shared::put_camera_program(ChildProcess child) {
  std::lock_guard lock(program_lock_);
  camera_program_ = child;
}

// The lock is held during the kill so that no other thread can take and reap the program
// meanwhile, which would free its pid for reuse.
void Shared::kill_camera_program() {
  std::lock_guard lock(program_lock_);
  if (camera_program_) kill_child(*camera_program_);
}

void Shared::release_camera() {
  // Set before the locks are passed, so a waiter either sees the flag in its check or is already
  // waiting when the notify comes.
  stop.exchange(true);
  { std::lock_guard lock(frame_lock_); }
  frame_cv_.notify_all();
  { std::lock_guard lock(small_lock_); }
  small_cv_.notify_all();
  if (auto child = take_camera_program()) {
    kill_child(*child);
    try {
      // Reaping blocks until the program exits, so it gets its own thread. The thread holds only a
      // copy of the pid and pipe ends, not this state, which may be gone first.
      std::thread([c = *child]() mutable {
        pthread_setname_np(pthread_self(), "bx-camera-reap");
        child_reaper_thread(c);
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the pipes are closed here and the process is left to be
      // reaped with the player.
      close_child_pipes(*child);
    }
  }
}

void child_reaper_thread(ChildProcess child) { wait_child(child); }

void Shared::sleep(std::chrono::milliseconds d) {
  if (stop.load()) return;
  // Each published frame wakes this wait too, so the end is fixed once: a 100 ms sleep woken after
  // 33 ms waits 67 more.
  const auto until = Clock::now() + d;
  std::unique_lock lock(frame_lock_);
  while (!stop.load()) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    // Whole milliseconds, rounded up.
    frame_cv_.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

void Shared::report_status(const std::string& status, std::optional<std::string> source,
                           std::optional<std::string> detail) {
  nlohmann::json o = nlohmann::json::object();
  o["status"] = status;
  o["source"] = source ? nlohmann::json(*source) : nlohmann::json(nullptr);
  o["fps"] = nullptr;
  o["detail"] = detail ? nlohmann::json(*detail) : nlohmann::json(nullptr);
  emit(event::Status{std::move(o)});
}

void Shared::publish(LatestFrame frame) {
  {
    std::lock_guard lock(frame_lock_);
    latest_ = std::move(frame);
  }
  frame_cv_.notify_all();
}

void Shared::clear_latest() {
  std::lock_guard lock(frame_lock_);
  latest_.reset();
}

// Copies the record but not the pixels, which sit behind a shared pointer.
std::optional<LatestFrame> Shared::latest() const {
  std::lock_guard lock(frame_lock_);
  return latest_;
}

std::optional<LatestFrame> Shared::wait_frame(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(frame_lock_);
  // Any different seq counts as new, not just a higher one. A reader that saw 7 may get 9 and
  // never see 8. An unseen frame is still returned after the stop, so callers check the flag
  // themselves.
  frame_cv_.wait_for(lock, timeout, [&] { return stop.load() || (latest_ && latest_->seq != seen); });
  if (latest_ && latest_->seq != seen) return latest_;
  return std::nullopt;
}

std::optional<LatestFrame> Shared::offer_frame(std::uint64_t seen,
                                               const std::function<bool(const LatestFrame&)>& take,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(frame_lock_);
  // `take` runs under `frame_lock_`, so calling a method that locks it, such as `latest`, would
  // deadlock. Unlike `wait_frame`, this yields nothing once stopped.
  auto offered = [&]() -> bool { return !stop.load() && latest_ && latest_->seq != seen && take(*latest_); };
  if (offered()) return latest_;
  if (stop.load()) return std::nullopt;
  // No predicate here: any wake, even a spurious one, leads to the single second question.
  frame_cv_.wait_for(lock, timeout);
  if (offered()) return latest_;
  return std::nullopt;
}

namespace {
std::optional<StillRequest> take_due(std::mutex& m, std::optional<StillRequest>& slot, Clock::time_point at) {
  std::lock_guard lock(m);
  // A request due at exactly `at` is handed out; a later one stays in its slot.
  if (!slot || slot->due > at) return std::nullopt;
  auto out = std::move(slot);
  slot.reset();
  return out;
}
}  // namespace

std::optional<StillRequest> Shared::take_due_remote_still(Clock::time_point at) {
  return take_due(remote_lock_, remote_still_, at);
}
std::optional<StillRequest> Shared::take_due_booth_still(Clock::time_point at) {
  return take_due(booth_lock_, booth_still_, at);
}
bool Shared::has_booth_still() const {
  std::lock_guard lock(booth_lock_);
  return booth_still_.has_value();
}

void Shared::put_small_frame(SmallFrame frame) {
  {
    std::lock_guard lock(small_lock_);
    small_frame_ = std::move(frame);
  }
  small_cv_.notify_all();
}

std::optional<SmallFrame> Shared::take_small_frame(std::chrono::milliseconds wait) {
  std::unique_lock lock(small_lock_);
  small_cv_.wait_for(lock, wait, [&] { return stop.load() || small_frame_.has_value(); });
  auto out = std::move(small_frame_);
  // A moved-from optional still counts as filled; without the reset the next wait would return at
  // once with a hollow frame.
  small_frame_.reset();
  return out;
}

void Shared::set_gate(std::optional<Gate> g) {
  std::lock_guard lock(gate_lock_);
  gate_ = g;
}
std::optional<Gate> Shared::gate() const {
  std::lock_guard lock(gate_lock_);
  return gate_;
}
void Shared::set_hands_status(nlohmann::json status) {
  std::lock_guard lock(status_lock_);
  hands_status_ = std::move(status);
}
nlohmann::json Shared::hands_status() const {
  std::lock_guard lock(status_lock_);
  return hands_status_;
}

void ThreadCount::started() {
  std::lock_guard lock(lock_);
  ++running_;
}

void ThreadCount::ended() {
  {
    std::lock_guard lock(lock_);
    // The guard keeps an unmatched call from wrapping the unsigned count, after which `wait_ended`
    // would not see zero.
    if (running_ > 0) --running_;
  }
  cv_.notify_all();
}

bool ThreadCount::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void spawn_camera_thread(const std::shared_ptr<Shared>& shared, const std::string& name,
                         std::function<void(std::shared_ptr<Shared>)> body) {
  std::shared_ptr<ThreadCount> count = shared->threads();
  // Counted before the thread exists, so a `wait_ended` right after this call already waits for
  // it.
  count->started();
  try {
    // A copy of its own (a plain capture of `shared` would be const and could not be handed on).
    std::thread([sp = shared, name, body = std::move(body), count]() mutable {
      // Linux allows thread names of 15 characters and refuses longer ones.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      // The body holds the thread's only reference; it is gone with the call.
      body(std::move(sp));
      // Destroys whatever the body captured before the thread counts itself out. `count` is a
      // separate pointer because the state may already be gone.
      body = nullptr;
      count->ended();
    }).detach();
  } catch (const std::system_error& e) {
    // Undoes the count for a thread that never ran; otherwise `wait_ended` would run into its
    // limit.
    count->ended();
    throw std::system_error(e.code(), "spawn a camera thread");
  }
}

}  // namespace bx_player::camera
