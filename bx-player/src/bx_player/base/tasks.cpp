#include "bx_player/base/tasks.hpp"

#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"

namespace bx_player::runtime {

namespace {

thread_local std::optional<Executor> running_on;

}  // namespace

TaskPool::TaskPool(std::size_t threads) : pool_(threads) {}

TaskPool::~TaskPool() { pool_.join(); }

Executor TaskPool::executor() { return pool_.get_executor(); }

void TaskPool::join() { pool_.join(); }

void spawn(const Executor& executor, std::function<void()> task) {
  boost::asio::post(executor, [executor, task = std::move(task)] {
    auto outer = std::exchange(running_on, executor);
    try {
      task();
    } catch (const std::exception& e) {
      // A task that throws ends alone; the runtime's other tasks go on.
      log::error("bx_player::runtime", "task: ended by an exception: " + runtime::log_safe(e.what()));
    }
    running_on = std::move(outer);
  });
}

std::optional<Executor> current_executor() { return running_on; }

bool ends_within(std::function<void()> work, std::chrono::milliseconds limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([work = std::move(work), ended] {
    work();
    ended->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace bx_player::runtime
