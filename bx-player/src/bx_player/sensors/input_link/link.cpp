#include "bx_player/sensors/input_link/link.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <map>

#include "bx_player/base/helpers.hpp"
#include "bx_player/sensors/input_link/link_task.hpp"
#include "bx_player/sensors/input_link/relay_loop.hpp"
#include "bx_player/sensors/input_link/shared.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/net_namespace.hpp"

namespace bx_player::input_link {

namespace asio = boost::asio;

LinkHandle::LinkHandle(std::string target, std::shared_ptr<LinkShared> shared)
    : target_(std::move(target)), shared_(std::move(shared)) {}

LinkHandle::~LinkHandle() {
  if (!shared_) return;
  close();
  join();
  // The link's timers and stream go on the runner's thread, where every handler that touches them runs.
  auto& runner = *shared_->runner;
  if (!runner.on_this_thread()) asio::post(runner.io(), [s = std::move(shared_)]() mutable { s.reset(); });
}

bool LinkHandle::send(SensedItem item) {
  if (!shared_) return false;
  if (!shared_->frames.try_send(boost::system::error_code{}, std::move(item))) return false;
  shared_->wake_link();
  return true;
}

void LinkHandle::close() {
  if (!shared_) return;
  shared_->frames.close();
  shared_->wake_closing();
}

void LinkHandle::join() {
  if (!shared_) return;
  auto& s = *shared_;
  if (s.runner->on_this_thread()) return;
  {
    std::unique_lock g(s.tasks_lock);
    s.tasks_done.wait(g, [&] { return s.tasks_running == 0; });
  }
  std::call_once(s.facts_joined, [&] { s.facts_pool.join(); });
}

InputLinkState LinkHandle::link_state() const { return shared_ ? shared_->state.get() : InputLinkState{}; }

std::optional<CloudPathState> LinkHandle::cloud_state() const {
  if (!shared_ || !shared_->cloud) return std::nullopt;
  return shared_->cloud->get();
}

LinkReport LinkHandle::status() const { return read_shared(link_state(), cloud_state()); }

bool LinkHandle::via_cloud() const { return shared_ && shared_->via_cloud.load(); }
bool LinkHandle::booth_up() const { return shared_ && shared_->booth_up.load(); }

LinkReport read_shared(const InputLinkState& lan, const std::optional<CloudPathState>& cloud) {
  LinkReport r{lan.lag_ms, lan.device_id, lan.detail, lan.transport};
  if (!cloud || lan.transport == "lan" || !cloud->engaged) return r;
  std::string detail = lan.detail.value_or("no LAN path");
  if (!cloud->delivering) {
    r.detail = cloud->last_error ? detail + "; cloud: " + *cloud->last_error : detail;
    return r;
  }
  r.lag_ms = cloud->lag_ms;
  r.transport = "cloud";
  r.detail = cloud->direct ? "through the server's realtime channel (" + detail + ")"
                           : "through the server, high latency (" + detail + ")";
  return r;
}

LinkRunner::LinkRunner()
    : io_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(*io_)),
      done_(std::make_shared<std::atomic<bool>>(false)),
      thread_([io = io_, done = done_] {
        io->run();
        // Its OpenSSL state (signing) goes now, while the thread is whole,
        // not in its exit, which may overlap the program's.
        OPENSSL_thread_stop();
        done->store(true);
      }) {}

namespace {
// Runner threads whose last link let go of them from their own thread: the
// loop ends by itself after that handler. They are joined here once they have
// ended (checked when another one comes), and at the latest when the program
// exits, with their loops stopped: a detached thread could still be tearing
// down its thread-local state (OpenSSL's, for one) while the program exits.
// Never destroyed: a runner may still end on its thread after the exit handler
// ran, and is then left to end by itself.
class LinkRunnerReaper {
 public:
  struct Ended {
    std::thread thread;
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<std::atomic<bool>> done;
  };
  static LinkRunnerReaper& get() {
    static LinkRunnerReaper* reaper = [] {
      auto* r = new LinkRunnerReaper;
      std::atexit([] { get().at_exit(); });
      return r;
    }();
    return *reaper;
  }
  // A runner that starts: stopped and joined when the program exits if it
  // is still running then (its links are abandoned with the program).
  void watch(const std::shared_ptr<LinkRunner>& runner) {
    std::lock_guard g(lock_);
    std::erase_if(live_, [](const std::weak_ptr<LinkRunner>& w) { return w.expired(); });
    live_.push_back(runner);
  }
  void adopt(Ended ended) {
    std::lock_guard g(lock_);
    if (exited_) {
      ended.thread.detach();
      return;
    }
    std::erase_if(ended_, [](Ended& e) {
      if (!e.done->load()) return false;
      e.thread.join();  // it has left its loop: this returns at once
      return true;
    });
    ended_.push_back(std::move(ended));
  }

 private:
  void at_exit() {
    std::vector<Ended> ended;
    std::vector<std::weak_ptr<LinkRunner>> live;
    {
      std::lock_guard g(lock_);
      exited_ = true;
      ended.swap(ended_);
      live.swap(live_);
    }
    for (auto& w : live)
      if (auto runner = w.lock()) runner->stop_and_join();
    for (auto& e : ended) {
      e.io->stop();
      if (e.thread.joinable()) e.thread.join();
    }
  }
  std::mutex lock_;
  bool exited_ = false;
  std::vector<Ended> ended_;
  std::vector<std::weak_ptr<LinkRunner>> live_;
};
}  // namespace

void LinkRunner::stop_and_join() {
  io_->stop();
  if (thread_.joinable() && !on_this_thread()) thread_.join();
}

LinkRunner::~LinkRunner() {
  work_.reset();
  if (on_this_thread())
    LinkRunnerReaper::get().adopt({std::move(thread_), io_, done_});  // the thread keeps the context till it ends
  else if (thread_.joinable())
    thread_.join();
}

std::shared_ptr<LinkRunner> LinkRunner::get() {
  static std::mutex lock;
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<LinkRunner>> runners;
  // Links opened in another namespace get a runner of their own.
  const auto ns = net_namespace();
  std::lock_guard g(lock);
  std::erase_if(runners, [](const auto& e) { return e.second.expired(); });
  auto& slot = runners[ns];
  auto runner = slot.lock();
  if (!runner) {
    runner = std::make_shared<LinkRunner>();
    slot = runner;
    LinkRunnerReaper::get().watch(runner);
  }
  return runner;
}

namespace {
// Counts the task out; a task that failed is logged, and the other links go on.
auto link_task_end(std::shared_ptr<LinkShared> shared, std::string what) {
  return [shared = std::move(shared), what = std::move(what)](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log::error(log_target, "sensing: " + what + " failed: " + runtime::log_safe(x.what()));
      } catch (...) {
        log::error(log_target, "sensing: " + what + " failed");
      }
    }
    shared->task_ended();
  };
}
}  // namespace

LinkHandle open_link(LinkConfig config) {
  std::string target = config.target;
  auto shared = std::make_shared<LinkShared>(config.frame_poster != nullptr, LinkRunner::get());
  shared->close_grace = link_pauses().close_limit;
  shared->start_wake();
  shared->tasks_running = config.frame_poster ? 2 : 1;
  std::shared_ptr<RelayChannel> relay;
  if (config.frame_poster) {
    relay = std::make_shared<RelayChannel>(shared->io, relay_channel_size);
    shared->relay_wake = std::make_shared<WakeTimer>(shared->io);
    asio::co_spawn(shared->io, relay_loop(config, relay, shared->relay_wake, shared->cloud),
                   link_task_end(shared, "the relay loop of " + target));
  }
  asio::co_spawn(shared->io, link_task(std::move(config), shared, relay),
                 link_task_end(shared, "the link task of " + target));
  return LinkHandle(std::move(target), shared);
}

}  // namespace bx_player::input_link
