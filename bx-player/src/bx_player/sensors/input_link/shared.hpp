#pragma once
// What the tasks of one link and its handle share (internal to the link).

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <atomic>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include "bx_player/sensors/input_link/link.hpp"

namespace bx_player::input_link {

namespace relay_input {
struct Frame {
  std::string text;
};
// True when the link task has no LAN path to the screen, false when its stream is up again.
struct NoLanPath {
  bool on = false;
};
}  // namespace relay_input
using RelayInput = std::variant<relay_input::Frame, relay_input::NoLanPath>;

using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SensedItem)>;
using RelayChannel = boost::asio::experimental::channel<void(boost::system::error_code, RelayInput)>;
// Large enough to be unbounded in practice: the link task hands over at most
// what its own 64-item channel lets through.
inline constexpr std::size_t relay_channel_size = 1u << 16;

// The tasks never wait on a channel: a wait on a channel that ends for another
// reason (a timer, the other channel) can take a message and drop it. They
// take what is there without waiting and sleep on a wake timer (the relay
// loop) or a doorbell (the link task) instead, which whoever hands them
// something cancels or rings.
using WakeTimer = boost::asio::steady_timer;

// The link task's sleep, on the link's thread only. A ring resumes the
// sleeper at once (or ends its next sleep at once); a spurious wake is
// harmless, since the task looks at everything after each one. The deadline
// timer stays armed across sleeps and is set again only when the deadline
// changes, so a stream that sends a frame per wake does no timer work (and no
// timer system call) per frame.
class Doorbell {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Doorbell(boost::asio::io_context& io) : timer_(io) {}

  // Ends the sleep; the sleeper runs later, from a handler of its own.
  void ring() {
    rung_ = true;
    if (!sleeper_) return;
    boost::asio::post(timer_.get_executor(), [s = std::move(sleeper_)] { s->resume(); });
  }
  // Ends the sleep and runs the sleeper inside this call: only from a handler
  // that nothing else runs around (a posted wake, the deadline).
  void ring_here() {
    rung_ = true;
    if (!sleeper_) return;
    auto s = std::move(sleeper_);
    s->resume();
  }
  // When the task ends: its deadline is dropped and never set again. The
  // timer's handler then only sees a cancelled wait, which touches nothing
  // here, so the link may go while that handler is still on its way.
  void stop() {
    stopped_ = true;
    armed_ = Clock::time_point::min();
    timer_.cancel();
  }
  // Sleeps until a ring or `until` (Clock::time_point::max(): until a ring).
  boost::asio::awaitable<void> sleep_until(Clock::time_point until) {
    if (!rung_) {
      arm(until);
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [this](auto handler) { sleeper_ = std::make_unique<Sleeper<decltype(handler)>>(std::move(handler)); },
          boost::asio::use_awaitable);
    }
    rung_ = false;
  }

 private:
  void arm(Clock::time_point until) {
    if (stopped_ || until == Clock::time_point::max() || until == armed_) return;
    armed_ = until;
    timer_.expires_at(until);  // a wait for an older deadline ends as cancelled
    timer_.async_wait([this, until](boost::system::error_code ec) {
      if (ec || armed_ != until) return;
      armed_ = Clock::time_point::min();
      ring_here();
    });
  }

  // The sleeping task's handler (move-only, so not a std::function).
  struct SleeperBase {
    virtual ~SleeperBase() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Sleeper final : SleeperBase {
    explicit Sleeper(Handler h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    Handler handler;
  };

  boost::asio::steady_timer timer_;
  std::unique_ptr<SleeperBase> sleeper_;
  Clock::time_point armed_ = Clock::time_point::min();
  bool rung_ = false;
  bool stopped_ = false;
};

// The one thread every link of this process (of one network namespace)
// runs on, with its event loop: the frames sensor mode hands to several
// links at once then cost one wake-up of one thread, not one per link. Kept
// while any link lives. Work on it never blocks (connects, reads and writes
// are asynchronous; facts posts have threads of their own).
class LinkRunner {
 public:
  // The running one, or a new one.
  static std::shared_ptr<LinkRunner> get();
  LinkRunner();
  // Lets the loop end once its last handlers ran; waits for it unless called on the runner's own thread.
  ~LinkRunner();
  LinkRunner(const LinkRunner&) = delete;
  LinkRunner& operator=(const LinkRunner&) = delete;

  boost::asio::io_context& io() { return *io_; }
  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Stops the loop and waits for the thread (the program is ending).
  void stop_and_join();

 private:
  std::shared_ptr<boost::asio::io_context> io_;  // shared with the thread, which may outlive this
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<std::atomic<bool>> done_;  // set once the thread has left its loop
  std::thread thread_;
};

// Everything here that touches the link's timers, channels or stream runs
// on the runner's thread; the handle only puts items on the concurrent frame
// channel, wakes the task, and waits for the tasks to end.
struct LinkShared : std::enable_shared_from_this<LinkShared> {
  LinkShared(bool with_cloud, std::shared_ptr<LinkRunner> r)
      : cloud(with_cloud ? std::make_shared<Locked<CloudPathState>>() : nullptr), runner(std::move(r)) {}
  std::shared_ptr<Locked<CloudPathState>> cloud;
  std::shared_ptr<LinkRunner> runner;
  boost::asio::io_context& io = runner->io();
  FrameChannel frames{io, frame_channel_size};
  // The link task's sleep; rung (on the link's thread) when an item or a close arrives.
  Doorbell link_bell{io};
  // The relay loop's sleep, when the link has one.
  std::shared_ptr<WakeTimer> relay_wake;
  // Wakes the link task from any thread, after an item was put on the frame
  // channel. A wake still on its way takes the item too (the task drains the
  // channel after every wake), so a burst costs one wake. The wake is a write
  // to an eventfd the link's thread watches: a post would take the context's
  // lock and wake the thread while still holding it, so the woken thread
  // would mostly sleep again on that lock (two more system calls and a second
  // wake-up for every frame).
  void wake_link() {
    if (wake_posted.exchange(true)) return;
    if (wake_fd >= 0 && !wake_broken.load()) {
      const std::uint64_t one = 1;
      if (::write(wake_fd, &one, sizeof one) == sizeof one) return;
    }
    boost::asio::post(io, [self = shared_from_this()] { self->on_wake(); });
  }
  // Before the link's thread starts: watch the eventfd.
  // Without it (or without a descriptor to spare) wakes are posts.
  void start_wake() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;
    boost::system::error_code ec;
    wake_in.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    wake_fd = fd;
    watch_wake();
  }
  // On the link's thread, when the task ends.
  void stop_wake() {
    wake_stopped = true;
    boost::system::error_code ignored;
    wake_in.cancel(ignored);
  }
  std::atomic<bool> wake_posted{false};
  int wake_fd = -1;
  boost::asio::posix::stream_descriptor wake_in{io};  // owns wake_fd once assigned
  bool wake_stopped = false;
  std::atomic<bool> wake_broken{false};
  std::uint64_t wake_count = 0;
  // Wakes the link task after the frame channel closed, from any thread: an
  // open stream then has `close_grace` for its last writes and its close
  // handshake before its socket is dropped, so a screen that stopped reading
  // cannot hold a write (and the link's end) for as long as TCP retries.
  void wake_closing() {
    boost::asio::post(io, [self = shared_from_this()] {
      self->arm_stream_deadline();
      self->link_bell.ring_here();
    });
  }
  // Reads the eventfd (its count, which the read resets); a wait that ends in
  // an error leaves the wakes to posts from then on.
  void watch_wake() {
    wake_in.async_read_some(boost::asio::buffer(&wake_count, sizeof wake_count),
                            [this](boost::system::error_code ec, std::size_t) {
                              // Cancelled: the link may be gone already.
                              if (ec == boost::asio::error::operation_aborted || wake_stopped) return;
                              if (ec)
                                wake_broken.store(true);
                              else
                                watch_wake();
                              on_wake();
                            });
  }
  void on_wake() {
    wake_posted.store(false);
    link_bell.ring_here();
  }
  // On the link's thread: drops the open stream after `close_grace` once the channel is closed.
  void arm_stream_deadline() {
    if (frames.is_open() || !drop_stream || deadline_armed) return;
    deadline_armed = true;
    stream_deadline.expires_after(close_grace);
    stream_deadline.async_wait([this](boost::system::error_code ec) {
      if (!ec && drop_stream) drop_stream();
    });
  }
  std::chrono::milliseconds close_grace{3000};
  // Set by the link task while a stream is open (closes its socket); on the link's thread only.
  std::function<void()> drop_stream;
  WakeTimer stream_deadline{io};
  bool deadline_armed = false;
  Locked<InputLinkState> state;
  std::atomic<bool> via_cloud{false};
  std::atomic<bool> booth_up{false};
  // Facts posts run beside the stream, on threads of their own.
  boost::asio::thread_pool facts_pool{2};
  // The link's tasks still running; the handle's join waits for none.
  void task_ended() {
    std::lock_guard g(tasks_lock);
    if (--tasks_running == 0) tasks_done.notify_all();
  }
  std::mutex tasks_lock;
  std::condition_variable tasks_done;
  int tasks_running = 0;
  std::once_flag facts_joined;
};

}  // namespace bx_player::input_link
