// The work a screen does for every frame of an input stream (MAC check,
// reading the body, the order and lateness gate) on a 200-byte pointer frame,
// and the admission of one signed upgrade with a few sensors configured.

#include <benchmark/benchmark.h>

#include "aims.hpp"

#include "bx_player/sensors/input_stream/admission.hpp"
#include "bx_player/wire/frames.hpp"
#include "bx_player/wire/signatures.hpp"

namespace {

namespace is = bx_player::input_stream;

// A fixed time serves as both the frames' "at" and the screen's clock, so the results don't depend
// on when the benchmark runs.
constexpr std::int64_t now = 1'700'000'000'000;
const std::string secret = "c2Rgd31dPBWsW9PqkS5y";
const std::string nonce = "AbCdEfGh-_0123456789";

// A pointer move padded to 200 bytes of body.
std::string pointer_body(std::int64_t seq) {
  // Before padding the body must be at most 198 bytes, or the unsigned subtraction below would
  // wrap. The 2 leaves room for the closing quote and brace: a one-digit seq gives 151 bytes and
  // 47 of padding, a four-digit one 154 and 44.
  std::string body = R"({"t":"in","seq":)" + std::to_string(seq) + R"(,"at":)" + std::to_string(now) +
                     R"(,"ev":{"kind":"pointer","phase":"move","x":0.4321,"y":0.8765,"source":"hand","pointer_id":3,"hand":"right"},"pad":")";
  body += std::string(200 - body.size() - 2, 'x') + "\"}";
  return body;
}

// The key and 1,024 signed frames are made before the loop, so only checking, parsing and gating
// are timed.
void BM_FramePath(benchmark::State& state) {
  const std::string key = *is::session_key(secret, nonce, "dev-a", "lobby");
  constexpr int n = 1024;
  std::vector<std::string> frames;
  // The same number goes into the MAC and the body's seq.
  for (int i = 0; i < n; ++i) frames.push_back(is::frame_text(key, false, static_cast<std::uint64_t>(i), pointer_body(i)));
  std::uint64_t i = 0;
  std::optional<std::int64_t> last;
  for (auto _ : state) {
    const auto idx = i % n;
    // After frame 1023 the index returns to 0. Forgetting the last seq starts a new stream there;
    // otherwise the gate would see the order run backwards.
    if (idx == 0) last.reset();
    auto body = is::check_frame_mac(key, false, idx, frames[idx]);
    auto parsed = is::parse_frame(std::get<std::string_view>(body));
    // The clock is 20 ms past the frame's "at", a small lateness. std::get throws if an earlier
    // step refused the frame, so a refusal can't pass as a fast run.
    auto gate = is::frame_gate(std::get<is::StreamFrame>(parsed), now + 20, last);
    last = gate.last_seq;
    benchmark::DoNotOptimize(gate);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(frames[0].size()) + "-byte frames");
}
BENCHMARK(BM_FramePath);

void BM_AdmitUpgrade(benchmark::State& state) {
  is::AdmissionView view;
  view.device_id = "dev-a";
  view.hosts = {"192.168.1.20:47772", "10.0.0.5:47772", "[fd00::1]:47772"};
  // The request names sensor-15.1, the last of the 16, so a search from the front has to pass all
  // the others.
  for (int s = 0; s < 16; ++s)
    view.sensors.push_back({"sensor-" + std::to_string(s), "sensor-" + std::to_string(s) + ".1", secret, {"lobby", "hall"}});
  view.now_ms = now;
  is::NonceCache cache;
  // Fills the cache with 1,000 other nonces, so the replay check has entries to look through.
  for (int k = 0; k < 1000; ++k) cache.insert("nonce-taken-" + std::to_string(k) + "-xxxx", k);
  view.nonces = &cache;
  const std::string ts = std::to_string(now);
  // The signature is made from the same timestamp, nonce, target, host and caps as the headers
  // carry; change them together.
  is::UpgradeRequest request;
  request.peer = *bx_player::local_sensors::parse_address("192.168.1.30");
  request.method = "GET";
  request.target = "/bx/v1/input";
  request.headers = {{"host", "192.168.1.20:47772"},
                     {"upgrade", "websocket"},
                     {"connection", "Upgrade"},
                     {"sec-websocket-version", "13"},
                     {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                     {"x-bx-kid", "sensor-15.1"},
                     {"x-bx-nonce", nonce},
                     {"x-bx-target", "hall"},
                     {"x-bx-caps", "booth"},
                     {"x-bx-timestamp", ts},
                     {"x-bx-signature", *is::sign_upgrade(secret, ts, nonce, "hall", "dev-a", "192.168.1.20:47772", "booth")}};
  // The same request and nonce return on each pass and must be admitted each time; a refusal is
  // reported as an error.
  for (auto _ : state) {
    auto r = is::admit_upgrade(request, view);
    if (!std::holds_alternative<is::Admitted>(r)) state.SkipWithError("the upgrade was refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AdmitUpgrade);

}  // namespace

// Aims: Streams send up to 60 frames a second each: a frame within 20 us, an admission within 1 ms.
BX_AIM({"BM_FramePath", "cpu_time", "<=", 20, "us"});
BX_AIM({"BM_AdmitUpgrade", "cpu_time", "<=", 1000, "us"});
