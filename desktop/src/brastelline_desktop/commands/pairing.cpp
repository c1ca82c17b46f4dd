#include "brastelline_desktop/commands/pairing.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>

#include "brastelline_desktop/process/lifecycle.hpp"
#include "brastelline_desktop/commands/setup_state.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/store/cell.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/lookup.hpp"

namespace brastelline_desktop {
namespace {

namespace api = bx_player::api;
namespace ev = bx_player::api::pairing_event;
namespace step = bx_player::api::pairing_step;
using bx_player::store::CellValue;
using bx_player::store::GridCell;


std::mutex clock_mutex;
PairingClock clock_override;

PairingClock pairing_clock(const Shared& shared) {
  std::lock_guard lock(clock_mutex);
  PairingClock clock = clock_override;
  if (!clock.now) clock.now = [] { return static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()); };
  if (!clock.sleep)
    clock.sleep = [&shared](std::chrono::milliseconds ms) { (void)shared.quitting.wait_for(ms); };
  return clock;
}

// A decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> decimal_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A coordinate: a JSON integer, or a text holding a decimal integer once trimmed.
std::optional<std::int64_t> coordinate(const Json& value) {
  if (value.is_string()) return decimal_integer(bx_player::trim_white_space(value.get_ref<const std::string&>()));
  return core_wasm::integer_number(value);
}

CellValue grid(const std::optional<std::int64_t>& col, const std::optional<std::int64_t>& row) {
  constexpr std::int64_t max = std::numeric_limits<std::uint32_t>::max();
  if (!col || !row || *col < 0 || *row < 0 || *col > max || *row > max) return std::monostate{};
  return GridCell{static_cast<std::uint32_t>(*col), static_cast<std::uint32_t>(*row)};
}

const Json* member(const Json& object, const char* first, const char* second) {
  if (auto it = object.find(first); it != object.end()) return &*it;
  if (auto it = object.find(second); it != object.end()) return &*it;
  return nullptr;
}

CellValue text_cell(std::string_view raw) {
  const std::string_view text = bx_player::trim_white_space(raw);
  // Two decimal parts split at one of , / x : make a position.
  for (char sep : {',', '/', 'x', ':'}) {
    auto at = text.find(sep);
    if (at == std::string_view::npos || text.find(sep, at + 1) != std::string_view::npos) continue;
    auto col = decimal_integer(text.substr(0, at));
    auto row = decimal_integer(text.substr(at + 1));
    if (col && row) return grid(col, row);
  }
  std::string name(text);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty() || name.size() > 24) return std::monostate{};
  bool letter = false;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') letter = true;
    else if (!(c >= '0' && c <= '9') && c != '-') return std::monostate{};
  }
  if (!letter || name.front() == '-') return std::monostate{};
  return name;
}

// The next state of the task's pairing for an event.
api::PairingState step_state(const api::PairingState& state, api::PairingEvent event) {
  return api::pairing_state_from_answer(state, event);
}

void publish(const App& app, Shared& shared, const api::PairingState& state) {
  {
    std::lock_guard lock(shared.pairing_mutex);
    shared.pairing = state;
  }
  publish_setup_state(*app, shared);
}

std::string error_text(const api::ApiError& error) { return error.message; }

// A failed request goes to the log as well as to the setup page, at most once
// a minute for each kind: the log of a screen that shows no code says why,
// without a line at every retry. The kind is the player's own (the request and
// the class of the answer's status), never the server's code, so that a server
// that names each refusal anew gets no more lines, and the kinds stay few;
// the server's text goes to the log clipped, on one line.
constexpr std::chrono::minutes failure_log_interval{1};

std::string failure_kind(std::string_view request, const api::ApiError& error) {
  std::string kind(request);
  if (error.status == 0) return kind + ":unanswered";
  if (error.status < 100 || error.status > 599) return kind + ":other";
  return kind + ":" + std::to_string(error.status / 100) + "xx";
}

void log_failure(bx_player::log::Throttle& throttle, std::int64_t now, std::string_view request,
                 const std::string& what, const api::ApiError& error) {
  if (!throttle.pass(failure_kind(request, error), now)) return;
  bx_player::log::warn(log_target, "pairing: " + what + ": " + bx_player::runtime::log_safe(error.text()));
}

// A poll under way as the program ends may be bringing the service's
// confirmation: once the service has paired the screen it holds that pairing,
// and a screen that dropped the answer shows a new code at its next start. So
// the poll's answer is waited for this much longer after the end is marked,
// well within the shell tasks' 1 s at the end (and the quit's 2 s); a start
// request, which confirms nothing, is given up at once.
constexpr std::chrono::milliseconds confirmation_grace{300};

// The shell's client with the confirmation's grace in its abandon check: the
// end counts once the check has said so for confirmation_grace.
api::HttpClient polling_client(const api::HttpClient& http) {
  api::HttpOptions options = http.options();
  if (!options.abandon) return http;
  using Clock = std::chrono::steady_clock;
  auto marked_at = std::make_shared<std::atomic<Clock::rep>>(0);  // 0: not seen yet
  options.abandon = [abandon = std::move(options.abandon), marked_at] {
    if (!abandon()) return false;
    const Clock::rep now = std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1);
    Clock::rep seen = 0;
    if (marked_at->compare_exchange_strong(seen, now)) seen = now;
    return Clock::duration(now - seen) >= confirmation_grace;
  };
  return api::HttpClient(std::move(options));
}

}  // namespace

CellValue pairing_position(const Json& cell) {
  if (cell.is_object()) {
    if (auto id = cell.find("id"); id != cell.end()) return pairing_position(*id);
    const Json* col = member(cell, "col", "c");
    const Json* row = member(cell, "row", "r");
    if (col == nullptr || row == nullptr) return std::monostate{};
    return grid(coordinate(*col), coordinate(*row));
  }
  if (cell.is_array()) {
    if (cell.size() != 2) return std::monostate{};
    return grid(coordinate(cell[0]), coordinate(cell[1]));
  }
  if (cell.is_string()) return text_cell(cell.get_ref<const std::string&>());
  return std::monostate{};
}

void set_pairing_clock(PairingClock clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

void pair_with_code(const App& app, const std::shared_ptr<Shared>& shared, std::string server_url) {
  const PairingClock clock = pairing_clock(*shared);
  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string model = system::host_name().value_or("Desktop");
  const std::string device_id = shared->store->config().device_id;
  if (server_warning(shared->store->config())) bx_player::log::warn(log_target, "pairing over plain http with " + base);

  bx_player::log::Throttle failures(failure_log_interval);
  const api::HttpClient polls = polling_client(shared->http);
  api::PairingState state = step_state(api::pairing_state::Idle{}, ev::Request{clock.now()});
  for (;;) {
    // The loop ends when the server changed, the screen was paired another
    // way, or the program ends (a pairing the service confirmed is still kept).
    const auto config = shared->store->config();
    if (!config.server_url || *config.server_url != server_url) break;
    const bool paired_here = std::holds_alternative<api::pairing_state::Paired>(state);
    if (config.player_key && !bx_player::trim_white_space(*config.player_key).empty() && !paired_here) break;
    if (shared->quitting.load() && !paired_here) break;
    // The state moves on with the clock, and the setup page shows it.
    std::int64_t now = clock.now();
    state = step_state(state, ev::Tick{now});
    publish(app, *shared, state);
    // What is due now: a pairing request, a poll, a wait, or the end once paired.
    const api::PairingStep next = api::pairing_due(state, now);
    if (std::holds_alternative<step::Request>(next)) {
      api::HttpRequest request;
      request.method = "POST";
      request.url = base + "/api/player/pair";
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = core_wasm::to_compact(
          Json{{"device_id", device_id}, {"model", model}, {"platform", std::string(platform_tag)}});
      auto answer = shared->http.send(request);
      if (!answer && shared->quitting.load()) break;
      const std::int64_t at = clock.now();
      std::optional<api::ApiError> failure;
      if (!answer) {
        failure = api::network_error(answer.error());
      } else if (answer->status >= 200 && answer->status < 300) {
        auto code = api::read_pair_code(answer->body, at);
        if (code) state = step_state(state, ev::Started{code->code, code->poll_secret, code->expires_at, at});
        else failure = code.error();
      } else {
        failure = api::read_error_body(answer->status, answer->body);
      }
      if (failure) {
        state = step_state(state, ev::StartFailed{error_text(*failure), at});
        log_failure(failures, at, "start", "no setup code from " + base, *failure);
      }
    } else if (const auto* poll = std::get_if<step::Poll>(&next)) {
      api::HttpRequest request;
      request.url = base + "/api/player/pair/" + api::percent_encode(poll->code);
      request.headers.push_back({"X-Pair-Secret", poll->poll_secret});
      auto answer = polls.send(request);
      if (!answer && shared->quitting.load()) break;
      const std::int64_t at = clock.now();
      auto poll_failed = [&](const api::ApiError& failure) {
        state = step_state(state, ev::PollFailed{error_text(failure), at});
        log_failure(failures, at, "poll", "the setup code could not be checked with " + base, failure);
      };
      if (!answer) {
        poll_failed(api::network_error(answer.error()));
      } else {
        auto status = api::read_pair_status(answer->status, answer->body);
        if (!status) {
          poll_failed(status.error());
        } else if (status->kind == api::PairStatus::Kind::pending) {
          state = step_state(state, ev::Pending{at});
        } else if (status->kind == api::PairStatus::Kind::expired) {
          state = step_state(state, ev::Expired{at});
        } else {
          state = step_state(state, ev::Paired{status->key, status->cell});
        }
      }
    } else if (const auto* wait = std::get_if<step::Wait>(&next)) {
      const std::int64_t ms = std::clamp<std::int64_t>(wait->until - now, 100, 1000);
      clock.sleep(std::chrono::milliseconds(ms));
    } else if (std::holds_alternative<step::Paired>(next)) {
      const auto& paired = std::get<api::pairing_state::Paired>(state);
      (void)shared->store->set_pairing(paired.key, pairing_position(paired.cell), clock.now());
      bx_player::log::info(log_target, "paired");
      publish(app, *shared, state);
      start_player_task(app, shared);
      break;
    } else {
      break;
    }
  }
  shared->pairing_active.store(false);
}

void pairing_phase(const App& app, const std::shared_ptr<Shared>& shared, const Json& status) {
  const bool object = status.is_object();
  auto flag = [&](const char* key) {
    if (!object) return false;
    auto it = status.find(key);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  std::string phase;
  if (object)
    if (auto it = status.find("phase"); it != status.end() && it->is_string()) phase = it->get<std::string>();
  auto show = [&] {
    const bool open = app->window_exists("setup");
    show_setup_window(*app, *shared);
    if (!open) shared->setup_opened_by_link.store(true);
  };
  if (phase == "bad_link" || phase == "revoked") show();
  if (flag("cannot_connect")) {
    if (!shared->cannot_connect_shown.exchange(true)) show();
  } else if (flag("logged_in")) {
    shared->cannot_connect_shown.store(false);
    // Healthy again: a setup window the link brought up over the player goes.
    if (phase == "running" && shared->setup_opened_by_link.exchange(false) && app->window_exists("setup") &&
        is_paired(shared->store->config()))
      (void)app->close_window("setup");
  }
  {
    std::lock_guard lock(shared->server_status_mutex);
    shared->server_status = status;
  }
  publish_setup_state(*app, *shared);
}

}  // namespace brastelline_desktop
