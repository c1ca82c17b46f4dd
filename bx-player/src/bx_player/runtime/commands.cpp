#include "bx_player/runtime/commands.hpp"

#include <algorithm>
#include <array>

#include "bx_player/log.hpp"
#include "bx_player/runtime/command_kinds.hpp"
#include "bx_player/runtime/device_commands.hpp"
#include "bx_player/runtime/requests.hpp"
#include "bx_player/runtime/runtime.hpp"

namespace bx_player::runtime {

namespace {

constexpr std::string_view target = "bx_player::runtime";

std::string text_of(const Json& command, const char* name) {
  if (!command.is_object()) return "";
  auto it = command.find(name);
  return it != command.end() && it->is_string() ? it->get<std::string>() : "";
}

void drop_local(std::vector<std::string>& ids) {
  std::erase_if(ids, [](const std::string& id) { return id.starts_with("local:"); });
}

void store_done(Runtime& rt) {
  Json list = Json::array();
  for (const auto& id : rt.commands_done) list.push_back(id);
  std::string text;
  try {
    text = list.dump();
  } catch (...) {
    text.clear();  // not writable as JSON: an empty text, as an unreadable list reads back empty
  }
  if (rt.store) (void)rt.store->kv_set(commands_done_store_key, text);
}

bool is_done(const Runtime& rt, const std::string& id) {
  return std::find(rt.commands_done.begin(), rt.commands_done.end(), id) != rt.commands_done.end();
}

CommandRunner runner_for(Runtime& rt) {
  return [spawner = rt.spawner, api = rt.api, host = rt.host, events = rt.events,
          device_id = rt.config.device_id](Json command) {
    spawner->spawn(Pool::requests, [api, host, events, device_id, command = std::move(command)]() mutable {
      run_device_command(api, host, events, device_id, std::move(command));
    });
  };
}

}  // namespace

bool is_held_command(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> held = {"move",        "reboot",       "unpair",
                                                            "restart_app", "update_shell", "firmware_reset"};
  return std::find(held.begin(), held.end(), kind) != held.end();
}

void ack_commands(Runtime& rt, std::vector<std::string> ids) {
  drop_local(ids);
  if (ids.empty()) return;
  rt.spawn(Pool::requests, [api = rt.api, events = rt.events, ids = std::move(ids)]() mutable {
    ack_commands_task(std::move(api), std::move(events), std::move(ids));
  });
}

void spawn_command_runner(Runtime& rt, Json command) { runner_for(rt)(std::move(command)); }

void CommandDispatcher::handle_command(Runtime& rt, Json& command) {
  std::vector<Json> batch;
  batch.push_back(std::move(command));
  handle_batch(rt, std::move(batch));
}

void CommandDispatcher::handle_batch(Runtime& rt, std::vector<Json> batch) {
  std::vector<std::string> acks;
  std::vector<Json> held;
  bool ended = false;
  for (auto& command : batch) {
    const std::string id = text_of(command, "id");
    if (is_done(rt, id)) {
      acks.push_back(id);
      continue;
    }
    rt.commands_done.push_back(id);
    if (rt.commands_done.size() > commands_done_kept)
      rt.commands_done.erase(rt.commands_done.begin(),
                             rt.commands_done.end() - static_cast<std::ptrdiff_t>(commands_done_kept));
    store_done(rt);
    const std::string kind = text_of(command, "kind");
    log::info(target, "command " + kind);
    acks.push_back(id);
    if (kind == "reload" || kind == "update_bundle") {
      // Acknowledged at once, with the held commands taken before it, which then run as usual.
      if (held.empty()) {
        ack_commands(rt, acks);
      } else {
        drop_local(acks);
        rt.spawn(Pool::requests, [api = rt.api, events = rt.events, acks, held = std::move(held),
                                  runner = runner_for(rt)]() mutable {
          run_commands_task(std::move(api), std::move(events), std::move(acks), std::move(held), std::move(runner));
        });
        held.clear();
      }
      if (kind == "reload")
        rt.host->reload_renderer("command");
      else
        rt.host->update_bundle(nullptr);
      ended = true;
      break;
    }
    if (is_held_command(kind)) {
      held.push_back(command);
    } else if (is_device_command(kind)) {
      spawn_command_runner(rt, command);
    } else if (read_command_kind(command)) {
      own_kind(rt, kind, command);
    } else {
      offer(rt, kind, command);
    }
  }
  if (ended) return;
  if (held.empty()) {
    ack_commands(rt, std::move(acks));
    return;
  }
  drop_local(acks);
  rt.spawn(Pool::requests, [api = rt.api, events = rt.events, acks = std::move(acks), held = std::move(held),
                            runner = runner_for(rt)]() mutable {
    run_commands_task(std::move(api), std::move(events), std::move(acks), std::move(held), std::move(runner));
  });
}

void CommandDispatcher::commands_done(Runtime& rt, CommandsDone& done) {
  if (done.not_run.empty()) return;
  for (const auto& id : done.not_run) std::erase(rt.commands_done, id);
  store_done(rt);
}

void CommandDispatcher::own_kind(Runtime& rt, const std::string& kind, Json& command) { offer(rt, kind, command); }

void CommandDispatcher::offer(Runtime& rt, const std::string& kind, const Json& command) {
  if (!rt.host->offer_command(command)) log::debug(target, "command " + kind + ": not supported here");
}

}  // namespace bx_player::runtime
