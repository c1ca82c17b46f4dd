/*
 * Wires the booth view to the application: it fills an environment of callbacks, builds the view
 * from it and stores both the view and its link record in the shared state. The link itself starts
 * when the view first asks for its page address, and that address carries the link's own. Messages
 * from the page come back through the link's handlers to the view. The callbacks hold the shared
 * state and the view weakly, so a late task or message finds nothing and does nothing.
 */
#include "brastelline_desktop/media/booth_link.hpp"

#include <boost/asio/steady_timer.hpp>

#include "brastelline_desktop/windows/host_pages.hpp"
#include "brastelline_desktop/host/shared.hpp"
#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop::booth {

namespace {

// The link starts with the first booth view and lives as long as the process's booth record.
struct BoothLinkSlot {
  std::mutex mutex;
  std::shared_ptr<BoothLink> link;
};

}  // namespace

void install_booth(const std::shared_ptr<platform::Platform>& app, const std::shared_ptr<Shared>& shared) {
  std::weak_ptr<Shared> weak = shared;
  auto slot = std::make_shared<BoothLinkSlot>();
  // The view owns the environment, whose callbacks need the view: a strong pointer here would be a
  // cycle that never frees. It is empty until the view is made below.
  auto view_slot = std::make_shared<std::weak_ptr<BoothView>>();
  platform::Platform* raw = app.get();

  Environment env;
  env.app = raw;
  env.spawn = [weak](std::function<void()> task) {
    if (auto state = weak.lock()) state->spawn(std::move(task));
  };
  // Flash timers wait on the task runtime without holding a thread, then place
  // the view on the main thread, where showing it takes effect at once.
  env.after = [weak, raw, view_slot](std::int64_t delay_ms, std::function<void()> task) {
    auto state = weak.lock();
    if (!state || !state->tasks) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(state->tasks->executor(),
                                                             std::chrono::milliseconds(delay_ms));
    // The handler holds the timer, which would otherwise be destroyed on return and its wait
    // cancelled.
    timer->async_wait([timer, raw, task = std::move(task)](const boost::system::error_code& ec) {
      if (ec) return;
      (void)raw->run_on_main(task);
    });
  };
  env.send_event = [weak](bx_player::runtime::RuntimeEvent event) {
    auto state = weak.lock();
    if (!state) return false;
    std::lock_guard lock(state->player_events_mutex);
    if (!state->player_events) return false;
    state->player_events->send(std::move(event));
    return true;
  };
  env.page_address = [slot, view_slot]() {
    std::lock_guard lock(slot->mutex);
    // Under the lock, so two callers cannot start two links. After a failed start the slot stays
    // empty: the address goes out without "?ws=", and the next call tries again.
    if (!slot->link) {
      BoothLink::Handlers handlers;
      handlers.on_attach = [view_slot](std::shared_ptr<Channel> channel) {
        if (auto view = view_slot->lock()) view->attach_command(std::string(booth_label), std::move(channel));
      };
      handlers.on_message = [view_slot](const Json& message) {
        if (auto view = view_slot->lock()) view->pointer_command(std::string(booth_label), message);
      };
      auto started = BoothLink::start(LinkOptions{}, std::move(handlers));
      if (started) {
        slot->link = *started;
      } else {
        bx_player::log::error(log_target, started.error());
      }
    }
    std::string address = "http://bx-asset.localhost" + std::string(booth_page_path);
    if (slot->link) address += "?ws=" + slot->link->address();
    return address;
  };
  env.pointer_script = host_pages::mouse_pointer_script();
  auto view = std::make_shared<BoothView>(std::move(env));
  *view_slot = view;
  shared->booth = view;
  // The link's thread ends with the record.
  shared->booth_link_keep = slot;
  set_zones_ready_hook([view_slot] {
    if (auto v = view_slot->lock()) v->on_zones_ready();
  });
}

}  // namespace brastelline_desktop::booth
