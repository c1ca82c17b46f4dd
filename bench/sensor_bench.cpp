// The venue sensors' hot paths: one admission of a posted reading under the
// endpoint's lock with 1,000 sensor keys and a full replay memory (taken, and
// refused at the signature, as a LAN flood of forged readings is); one push
// onto an outbox of 500 queued readings with its file written, with p50/p99;
// and publishing 1,000 local rows to the pages.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bx_player/sensors/local_sensors/admission.hpp"
#include "bx_player/sensors/local_sensors/outbox.hpp"
#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "bx_player/show/run_show.hpp"
#include "core_wasm/base/json.hpp"

namespace {

namespace ls = bx_player::local_sensors;
using core_wasm::Json;

constexpr std::int64_t bench_now = 1'700'000'000'000;

ls::AdmissionState thousand_sensors() {
  ls::Keys keys{1, "v1", "dev-1", {}};
  for (int i = 0; i < 1000; ++i) {
    ls::SensorKey k;
    k.sensor_id = "sensor-" + std::to_string(i);
    k.key = "key-" + std::to_string(i);
    k.kind = "count";
    k.collection_id = "c1";
    k.fields = {{"count", "number"}, {"label", ""}};
    k.kid = "kid-" + std::to_string(i);
    k.secret = "c2VjcmV0LWtleS1mb3ItdGhlLXNlbnNvcg==";
    keys.sensors.push_back(std::move(k));
  }
  ls::AdmissionState state;
  state.set_keys(std::move(keys));
  return state;
}

ls::ReadingRequest request_for(int sensor, const std::string& id, bool sign) {
  ls::ReadingRequest r;
  r.method = "POST";
  r.path = "/bx/v1/sensors/readings";
  r.peer = *ls::parse_address("192.168.1.40");
  r.kid = "kid-" + std::to_string(sensor);
  r.timestamp = std::to_string(bench_now);
  r.body = R"({"sensor":"sensor-)" + std::to_string(sensor) + R"(","id":")" + id +
           R"(","values":{"count":" 42 ","label":"north door"}})";
  r.signature = sign ? *ls::sign_reading("c2VjcmV0LWtleS1mb3ItdGhlLXNlbnNvcg==", *r.timestamp, id, r.body)
                     : "v1=" + std::string(64, '0');
  return r;
}

// A replay memory as full as the rates let it get: 240 a minute kept for 2 minutes.
void fill_replay_memory(ls::AdmissionState& state, std::int64_t mono) {
  for (int i = 0; i < 480; ++i) ls::remember_reading_id(state, "taken-" + std::to_string(100000 + i), mono - i * 250);
}

void BM_HandleReadingsForged(benchmark::State& st) {
  auto state = thousand_sensors();
  const std::int64_t mono = 1'000'000;
  fill_replay_memory(state, mono);
  auto request = request_for(999, "forged-00000001", false);
  std::mutex lock;
  for (auto _ : st) {
    std::lock_guard guard(lock);
    benchmark::DoNotOptimize(ls::handle_readings(state, request, bench_now, mono));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HandleReadingsForged);

void BM_HandleReadingsTaken(benchmark::State& st) {
  auto state = thousand_sensors();
  std::int64_t mono = 1'000'000;
  fill_replay_memory(state, mono);
  std::vector<ls::ReadingRequest> requests;
  for (int i = 0; i < 4096; ++i) requests.push_back(request_for(i % 1000, "taken-id-" + std::to_string(i), true));
  std::size_t n = 0;
  std::mutex lock;
  for (auto _ : st) {
    // A quarter second between readings: within the screen's rate, so each is taken.
    mono += 250;
    if (n == requests.size()) {
      st.PauseTiming();
      state.taken_ids.clear();
      n = 0;
      st.ResumeTiming();
    }
    std::lock_guard guard(lock);
    benchmark::DoNotOptimize(ls::handle_readings(state, requests[n++], bench_now, mono));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HandleReadingsTaken);

void BM_OutboxPush(benchmark::State& st) {
  const auto dir = std::filesystem::temp_directory_path() / ("bx-outbox-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto box = ls::Outbox::open(dir);
  // As the runtime keeps it: the file written by a thread of its own.
  box.save_in_background();
  auto item = [](int i) {
    return ls::OutItem{"sensor-" + std::to_string(i % 100), "reading-" + std::to_string(i), bench_now,
                       {{"count", "42"}, {"label", "north door"}}, "direct", "dev-1", 0};
  };
  int i = 0;
  for (; i < 500; ++i) box.push(item(i), bench_now);
  std::vector<double> us;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    box.push(item(i++), bench_now);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  box.flush();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    st.counters["p50_us"] = us[us.size() / 2];
    st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OutboxPush)->Iterations(2000);

ls::SourceTable thousand_rows() {
  ls::SourceTable table;
  for (int i = 0; i < 1000; ++i) {
    ls::AcceptedReading r;
    r.key.sensor_id = "sensor-" + std::to_string(i % 10);
    r.key.key = "key-" + std::to_string(i % 10);
    r.key.kind = "count";
    r.key.collection_id = "collection-" + std::to_string(i % 10);
    r.key.keep = 1000;
    r.id = "row-reading-" + std::to_string(i);
    r.at = bench_now + i;
    r.values = {{"count", std::to_string(i)}, {"label", "north door"}};
    table.apply_reading(r, bench_now);
  }
  return table;
}

void BM_PublishLocalRows(benchmark::State& st) {
  const auto table = thousand_rows();
  const Json data = Json::parse(R"({"sources":[{"kind":"records","ref":"collection-1","rows":[]}]})");
  for (auto _ : st) {
    // What the pages get: the show's view of the rows and its text, compared with the last one.
    auto view = bx_player::runtime::run_show::data_sources(table, &data);
    benchmark::DoNotOptimize(core_wasm::to_compact(*view));
  }
}
BENCHMARK(BM_PublishLocalRows)->Unit(benchmark::kMicrosecond);

void BM_RecordsDocument(benchmark::State& st) {
  const auto table = thousand_rows();
  for (auto _ : st) benchmark::DoNotOptimize(core_wasm::to_compact(ls::records_document(table)));
}
BENCHMARK(BM_RecordsDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: A forged reading is refused within 50 us (a LAN flood must not starve the loop), a good one
// taken within 200 us; an outbox push within 5 ms at p99; the local rows within 5 ms.
BX_AIM({"BM_HandleReadingsForged", "cpu_time", "<=", 50, "us"});
BX_AIM({"BM_HandleReadingsTaken", "cpu_time", "<=", 200, "us"});
BX_AIM({"BM_OutboxPush/iterations:2000", "p99_us", "<=", 5000, "us"});
BX_AIM({"BM_PublishLocalRows", "cpu_time", "<=", 5000, "us"});
