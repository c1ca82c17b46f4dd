#include "bx_player/service/pairing/pairing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bx_player/service/command_kinds.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::api {

namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// The member's text without white space around it; pairing answers are typed in by hand.
std::string trimmed_text(const Json& v, std::string_view name) {
  const std::string* s = core_wasm::text_member(v, name);
  return s ? std::string(trim_white_space(*s)) : std::string();
}

std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? i64_max : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t start_delay(std::uint32_t attempt) {
  return std::min<std::int64_t>(2000LL << std::min<std::uint32_t>(attempt, 10), 60000);
}
std::int64_t poll_delay(std::uint32_t failures) {
  return std::min<std::int64_t>(3000LL << std::min<std::uint32_t>(failures, 10), 30000);
}

}  // namespace

std::optional<std::int64_t> read_pair_code_field(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(i64_max) ? i64_max : static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d >= 9223372036854775807.0) return i64_max;
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return time::parse_rfc3339_ms(value.get_ref<const std::string&>());
  return std::nullopt;
}

ApiResult<PairCode> read_pair_code(std::string_view body, std::int64_t now) {
  auto parsed = core_wasm::parse_json(body, core_wasm::DuplicateKeys::refuse);
  if (!parsed) return ApiError{200, "bad_response", parsed.error(), nullptr};
  const Json& v = parsed.value();
  PairCode out;
  out.code = trimmed_text(v, "code");
  for (auto& c : out.code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  out.poll_secret = trimmed_text(v, "poll_secret");
  if (out.code.empty() || out.poll_secret.empty())
    return ApiError{200, "bad_response", "Pairing answer had no code.", v};
  std::optional<std::int64_t> expires;
  if (const Json* e = core_wasm::member(v, "expires_at")) expires = read_pair_code_field(*e);
  out.expires_at = expires ? *expires : plus(now, 600000);
  return out;
}

ApiResult<PairStatus> read_pair_status(std::uint16_t status, std::string_view body) {
  if (status == 404 || status == 410) return PairStatus{PairStatus::Kind::expired, {}, nullptr};
  if (status < 200 || status > 299) return read_error_body(status, body);
  auto parsed = core_wasm::parse_json(body, core_wasm::DuplicateKeys::refuse);
  if (!parsed) return ApiError{status, "bad_response", parsed.error(), nullptr};
  const Json& v = parsed.value();
  if (const std::string* s = core_wasm::text_member(v, "status")) {
    if (*s == "expired") return PairStatus{PairStatus::Kind::expired, {}, nullptr};
    if (*s == "paired") {
      std::string key = trimmed_text(v, "key");
      if (key.empty()) return ApiError{status, "bad_response", "Paired without a key.", v};
      return PairStatus{PairStatus::Kind::paired, std::move(key), core_wasm::member_or_null(v, "cell")};
    }
  }
  return PairStatus{PairStatus::Kind::pending, {}, nullptr};
}

PairingStep pairing_due(const PairingState& state, std::int64_t now) {
  using namespace pairing_state;
  if (std::holds_alternative<Idle>(state)) return pairing_step::Idle{};
  if (std::holds_alternative<Paired>(state)) return pairing_step::Paired{};
  if (auto* r = std::get_if<Requesting>(&state)) {
    if (now >= r->not_before) return pairing_step::Request{};
    return pairing_step::Wait{r->not_before};
  }
  const auto& w = std::get<Waiting>(state);
  if (now >= w.expires_at) return pairing_step::Wait{now};
  if (now >= w.next_poll_at) return pairing_step::Poll{w.code, w.poll_secret};
  return pairing_step::Wait{std::min(w.next_poll_at, w.expires_at)};
}

PairingState pairing_state_from_answer(const PairingState& state, const PairingEvent& event) {
  using namespace pairing_state;
  namespace ev = pairing_event;
  if (auto* e = std::get_if<ev::Request>(&event)) {
    if (std::holds_alternative<Paired>(state)) return state;
    return Requesting{0, e->now, std::nullopt};
  }
  if (auto* r = std::get_if<Requesting>(&state)) {
    if (auto* e = std::get_if<ev::Started>(&event))
      return Waiting{e->code, e->poll_secret, std::max(e->expires_at, plus(e->now, 60000)), plus(e->now, 3000), 0,
                     std::nullopt};
    if (auto* e = std::get_if<ev::StartFailed>(&event))
      return Requesting{r->attempt + 1, plus(e->now, start_delay(r->attempt)), e->error};
    return state;
  }
  if (auto* w = std::get_if<Waiting>(&state)) {
    if (auto* e = std::get_if<ev::Pending>(&event)) {
      Waiting next = *w;
      next.next_poll_at = plus(e->now, 3000);
      next.failures = 0;
      next.last_error.reset();
      return next;
    }
    if (auto* e = std::get_if<ev::Paired>(&event)) return Paired{e->key, e->cell};
    if (auto* e = std::get_if<ev::Expired>(&event)) return Requesting{0, e->now, std::nullopt};
    if (auto* e = std::get_if<ev::PollFailed>(&event)) {
      Waiting next = *w;
      next.next_poll_at = plus(e->now, poll_delay(w->failures));
      next.failures = w->failures + 1;
      next.last_error = e->error;
      return next;
    }
    if (auto* e = std::get_if<ev::Tick>(&event)) {
      if (e->now >= w->expires_at) return Requesting{0, e->now, std::nullopt};
    }
    return state;
  }
  return state;
}

EnvironmentCheck server_base_urls(store::Environment current_environment, std::string_view current_url,
                                  store::Environment environment, const std::optional<std::string>& local_url,
                                  bool paired) {
  using K = EnvironmentCheck::Kind;
  std::string target;
  switch (environment) {
    case store::Environment::production: target = std::string(store::production_base_url); break;
    case store::Environment::dev: target = std::string(store::alternative_base_url); break;
    case store::Environment::local: {
      auto normal = local_url ? store::normalize_server_url(*local_url) : std::nullopt;
      if (!normal) return {K::bad_local, environment, {}, false};
      target = std::move(*normal);
      break;
    }
  }
  if (environment == current_environment && target == current_url) return {K::same, environment, {}, false};
  bool unpairs = paired && target != current_url;
  return {K::confirm, environment, std::move(target), unpairs};
}

BundleRoute renderer_bundle_route(const Json& answer, std::string_view base) {
  BundleRoute out;
  const Json* renderer = core_wasm::object_member(answer, "renderer");
  if (!renderer) renderer = core_wasm::object_member(answer, "renderer_bundle");
  if (!renderer) {
    static const Json::json_pointer pointer("/bundles/renderer");
    if (answer.contains(pointer)) renderer = &answer.at(pointer);
  }
  if (renderer) out.renderer = bundle::read_bundle_file(*renderer, base);
  out.whole = bundle::read_bundle_file(answer, base);
  return out;
}

std::vector<Json> read_commands(const Json& answer) {
  std::vector<Json> out;
  if (!answer.is_array()) return out;
  for (const auto& e : answer)
    if (runtime::read_command_kind(e)) out.push_back(e);
  return out;
}

}  // namespace bx_player::api
