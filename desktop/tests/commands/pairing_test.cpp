// Pairing with a setup code against the fake service: the schedule of start
// requests and polls with their back-off, code expiry, what is stored, the
// cell reader, and the player's link status reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brastelline_desktop/commands/menu.hpp"
#include "brastelline_desktop/commands/pairing.hpp"
#include "brastelline_desktop/commands/setup_state.hpp"
#include "brastelline_desktop/platform/logger.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_cloud_pairing.hpp"
#include "support/silent_room.hpp"

namespace {

namespace bd = brastelline_desktop;
namespace api = bx_player::api;
using bd_test::CommandFixture;
using bx_player::testing::FakePairing;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
using core_wasm::Json;

constexpr std::int64_t t0 = 1'900'000'000'000;

// A wall clock the test moves: sleeping moves it at once, and each sleep
// gives the test a turn.
struct TestClock {
  std::atomic<std::int64_t> now{t0};
  std::function<void(std::int64_t)> on_sleep;
  TestClock() {
    bd::set_pairing_clock(bd::PairingClock{[this] { return now.load(); },
                                           [this](std::chrono::milliseconds ms) {
                                             now += ms.count();
                                             if (on_sleep) on_sleep(now.load());
                                           }});
  }
  ~TestClock() { bd::set_pairing_clock({}); }
};

std::optional<api::PairingState> published(bd::Shared& shared) {
  std::lock_guard lock(shared.pairing_mutex);
  return shared.pairing;
}

// Starts answered as the test says, each start's moment kept.
struct StartRoute {
  std::mutex mutex;
  std::vector<std::int64_t> at;
};

TEST(Pairing, FailedStartsBackOffThenTheCodeIsPolledUntilUsed) {
  CommandFixture f;
  TestClock clock;
  f.pair(false);
  {
    auto config = f.shared->store->config();
    config.environment = bx_player::store::Environment::dev;  // a plain http server outside the local one
    f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "config.json", config);
  }
  ASSERT_TRUE(bd::server_warning(f.shared->store->config()));
  f.serve_bundles("r1");
  auto starts = std::make_shared<StartRoute>();
  auto polls = std::make_shared<StartRoute>();
  std::atomic<bool> entered{false};
  f.cloud.route("POST", "/api/player/pair", [starts, &clock](const Recorded&) {
    std::lock_guard lock(starts->mutex);
    starts->at.push_back(clock.now.load());
    if (starts->at.size() <= 7) return Reply::error(503, "busy", "The service is busy.");
    return Reply::json(Json{{"code", "q7"}, {"poll_secret", "s"}});
  });
  f.cloud.route("GET", "/api/player/pair/*", [polls, &clock, &entered](const Recorded& r) {
    std::lock_guard lock(polls->mutex);
    polls->at.push_back(clock.now.load());
    const auto n = polls->at.size();
    if (r.header("x-pair-secret") != "s") return Reply::error(403, "forbidden");
    if (n <= 5) return Reply::text(500, "oops");
    if (n == 6) return Reply::json(Json{{"status", "pending"}});
    if (n == 7) return Reply::text(500, "oops");
    entered = true;
    return Reply::json(Json{{"status", "paired"}, {"key", "  bxd.new-1.key "}, {"cell", {{"id", {{"col", 2}, {"row", 3}}}}}});
  });
  bool saw_error = false;
  clock.on_sleep = [&](std::int64_t) {
    auto state = published(*f.shared);
    if (state)
      if (auto* r = std::get_if<api::pairing_state::Requesting>(&*state); r && r->last_error == "The service is busy.")
        saw_error = true;
  };
  f.shared->pairing_active = true;
  bd::pair_with_code(f.app, f.shared, *f.shared->store->config().server_url);
  EXPECT_FALSE(f.shared->pairing_active.load());
  EXPECT_TRUE(saw_error);
  // The fake service is a plain http server outside the local environment.
  EXPECT_EQ(f.logs.recorder().contains(bx_player::log::Level::warn, "pairing over plain http"),
            bd::server_warning(f.shared->store->config()).has_value());

  // Starts after 2, 4, 8, 16, 32 s, then every 60 s.
  std::vector<std::int64_t> start_waits;
  for (std::size_t i = 1; i < starts->at.size(); ++i) start_waits.push_back(starts->at[i] - starts->at[i - 1]);
  EXPECT_EQ(start_waits, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  // The first poll 3 s after the code; failed polls after 3, 6, 12, 24, 30 s; a
  // pending answer resets the wait to 3 s.
  std::vector<std::int64_t> poll_waits{polls->at[0] - starts->at.back()};
  for (std::size_t i = 1; i < polls->at.size(); ++i) poll_waits.push_back(polls->at[i] - polls->at[i - 1]);
  EXPECT_EQ(poll_waits, (std::vector<std::int64_t>{3000, 3000, 6000, 12000, 24000, 30000, 3000, 3000}));
  for (const auto& r : f.cloud.requests("/api/player/pair/Q7")) EXPECT_EQ(r.header("x-pair-secret"), "s");

  // Stored: the key trimmed, the cell as column,row; "config.json" readable by its owner only.
  ASSERT_TRUE(entered);
  const auto config = f.shared->store->config();
  EXPECT_EQ(config.player_key, "bxd.new-1.key");
  EXPECT_EQ(config.cell, "2,3");
  EXPECT_EQ(config.paired_at, clock.now.load());
  auto file = bx_player::store::read_json_file(f.tmp / "config.json");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["player_key"], "bxd.new-1.key");
  EXPECT_EQ((*file)["cell"], "2,3");
  struct stat st{};
  ASSERT_EQ(::stat((f.tmp / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "paired"));
  auto state = published(*f.shared);
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::holds_alternative<api::pairing_state::Paired>(*state));
  // The start request's body, and the player started afterwards.
  auto body = f.cloud.requests("/api/player/pair").at(0).json();
  EXPECT_EQ(body["device_id"], config.device_id);
  EXPECT_EQ(body["platform"], "desktop-linux");
  EXPECT_TRUE(body["model"].is_string());
  for (int i = 0; i < 300 && f.boot_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.boot_count(), 1u);
  EXPECT_EQ(f.boots.at(0).player_key, "bxd.new-1.key");
}

// The warnings of the pairing task, in order.
std::vector<std::string> pairing_warnings(bx_player::log::Recorder& recorder) {
  std::vector<std::string> out;
  for (const auto& r : recorder.records())
    if (r.level == bx_player::log::Level::warn && r.message.starts_with("pairing: ") &&
        r.message.find("plain http") == std::string::npos)
      out.push_back(r.message);
  return out;
}

// A port of this computer that nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(Pairing, FailuresReachTheLogOnceAMinutePerKind) {
  struct Case {
    const char* name;
    bool offline;                       // the server's address leads nowhere
    std::vector<std::string> warnings;  // their beginnings, "B" standing for the server's address
  };
  const Case cases[] = {
      // Starts at 0, 2, 6, 14, 30, 62, 122 and 182 s: refused, refused, refused,
      // refused, answered badly, refused, refused, a code; polls at 185 and 188
      // s fail, the one at 194 s is paired.
      {"a busy service",
       false,
       {"pairing: no setup code from B: busy (503): The service is busy.",
        "pairing: no setup code from B: bad_response (",
        "pairing: no setup code from B: busy (503): The service is busy.",
        "pairing: no setup code from B: busy (503): The service is busy.",
        "pairing: the setup code could not be checked with B: http_500 (500): The server answered 500."}},
      // Starts at 0, 2, 6, 14, 30, 62 and 122 s, none answered; the server is changed at 130 s.
      {"an offline first run",
       true,
       {"pairing: no setup code from B: network (0): ", "pairing: no setup code from B: network (0): ",
        "pairing: no setup code from B: network (0): "}},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    TestClock clock;
    f.pair(false);
    f.serve_bundles("r1");  // the player starts once paired
    if (c.offline)
      ASSERT_TRUE(f.shared->store->set_server_url("http://127.0.0.1:" + std::to_string(closed_port()))) << c.name;
    std::string base = *f.shared->store->config().server_url;
    while (base.ends_with('/')) base.pop_back();
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto polls = std::make_shared<std::atomic<int>>(0);
    f.cloud.route("POST", "/api/player/pair", [starts](const Recorded&) {
      const int n = ++*starts;
      if (n == 5) return Reply::text(200, "not json");
      if (n <= 7) return Reply::error(503, "busy", "The service is busy.");
      return Reply::json(Json{{"code", "K2"}, {"poll_secret", "s"}});
    });
    f.cloud.route("GET", "/api/player/pair/*", [polls](const Recorded&) {
      if (++*polls <= 2) return Reply::text(500, "oops");
      return Reply::json(Json{{"status", "paired"}, {"key", "bxd.k-1.key"}});
    });
    clock.on_sleep = [&](std::int64_t now) {
      if (c.offline && now - t0 > 130'000) (void)f.shared->store->set_server_url("https://elsewhere.example");
    };
    f.shared->pairing_active = true;
    bd::pair_with_code(f.app, f.shared, *f.shared->store->config().server_url);
    const auto got = pairing_warnings(f.logs.recorder());
    ASSERT_EQ(got.size(), c.warnings.size()) << c.name << ": " << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string want = c.warnings[i];
      want.replace(want.find(" B"), 2, " " + base);
      EXPECT_TRUE(got[i].starts_with(want)) << c.name << ": " << got[i] << "\n  wanted " << want;
    }
  }
}

// Passes every record to a player.log writer, without the error stream.
struct LogFileSink : bx_player::log::Sink {
  std::shared_ptr<bd::logger::DesktopLogger> file;
  void write(const bx_player::log::Record& record) override { file->log(record, false); }
};

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A server that refuses each start with a mebibyte of text under a code of
// its own each time (and statuses that change within one class), its text
// holding line feeds and a line made to look like the player's: player.log
// gets one short line for a refusal once a minute, which still says what
// failed, and nothing that reads as a line of the player's own.
TEST(Pairing, AServersLongChangingRefusalsReachTheLogClippedOnOneLineOnceAMinute) {
  CommandFixture f;
  TestClock clock;
  f.pair(false);
  f.serve_bundles("r1");
  const auto log_path = f.tmp / "logs" / "player.log";
  std::filesystem::create_directories(log_path.parent_path());
  auto sink = std::make_shared<LogFileSink>();
  sink->file = bd::logger::DesktopLogger::open(log_path);
  ASSERT_TRUE(sink->file->has_file());
  struct Restore {
    std::shared_ptr<bx_player::log::Sink> before;
    ~Restore() { bx_player::log::set_sink(before); }
  } restore{bx_player::log::set_sink(sink)};

  const std::string forged = "12:00:00.000Z INFO  brastelline_desktop: paired";
  auto starts = std::make_shared<std::atomic<int>>(0);
  f.cloud.route("POST", "/api/player/pair", [starts, forged](const Recorded&) {
    const int n = ++*starts;
    const std::string message = "Busy.\n" + forged + "\n" + std::string(1 << 20, 'x');
    return Reply::json(Json{{"code", "busy_" + std::to_string(n) + std::string(64, 'c')}, {"message", message}},
                       static_cast<unsigned>(500 + n % 4));
  });
  // Starts at 0, 2, 6, 14, 30 and 62 s; the server is changed at 100 s.
  clock.on_sleep = [&](std::int64_t now) {
    if (now - t0 > 100'000) (void)f.shared->store->set_server_url("https://elsewhere.example");
  };
  std::string base = *f.shared->store->config().server_url;
  while (base.ends_with('/')) base.pop_back();
  f.shared->pairing_active = true;
  bd::pair_with_code(f.app, f.shared, *f.shared->store->config().server_url);
  ASSERT_EQ(starts->load(), 6);

  EXPECT_FALSE(std::filesystem::exists(log_path.string() + ".1")) << "player.log was started anew";
  ASSERT_TRUE(std::filesystem::exists(log_path));
  EXPECT_LT(std::filesystem::file_size(log_path), 64u * 1024u);
  // Every line is one the player wrote, none the server's.
  const std::regex own_line(R"(^\d\d:\d\d:\d\d\.\d{3}Z (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_:]+: .*)");
  std::vector<std::string> lines;
  for (const auto& line : file_lines(log_path)) {
    EXPECT_TRUE(std::regex_match(line, own_line)) << line.substr(0, 200);
    EXPECT_NE(line, forged);
    if (line.find("pairing: no setup code from ") != std::string::npos) lines.push_back(line);
  }
  // The refusals at 0 and 62 s.
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string named = "pairing: no setup code from " + base + ": busy_" + std::to_string(i == 0 ? 1 : 6);
    EXPECT_NE(line.find(named), std::string::npos) << line;
    EXPECT_NE(line.find("\\n" + forged + "\\n"), std::string::npos) << "the line feeds are not escaped: " << line;
    EXPECT_TRUE(line.ends_with("\xE2\x80\xA6")) << "not marked as clipped: " << line.substr(0, 200);
    EXPECT_LT(line.size(), 1024u);
  }
}

TEST(Pairing, CodesAreTrimmedRenewedAndKeptAtLeastAMinute) {
  CommandFixture f;
  TestClock clock;
  f.pair(false);
  f.serve_bundles("r1");
  f.open_setup();
  FakePairing service(f.cloud);
  service.set_expires_at(Json(t0 + 10'000));  // ten seconds: held for sixty
  std::vector<api::pairing_state::Waiting> seen;
  int turns = 0;
  clock.on_sleep = [&](std::int64_t now) {
    ++turns;
    auto state = published(*f.shared);
    if (state)
      if (auto* w = std::get_if<api::pairing_state::Waiting>(&*state))
        if (seen.empty() || seen.back().code != w->code) seen.push_back(*w);
    const auto codes = service.codes();
    // The first code is forgotten by the service after 10 s; the second is used
    // with a blank key once, then with a good one.
    if (codes.size() == 1 && now >= t0 + 10'000) service.forget(0);
    if (codes.size() == 2 && now >= t0 + 20'000 && !codes[1].paired) service.enter(1, "   ", nullptr);
    if (codes.size() == 2 && now >= t0 + 30'000) service.enter(1, "bxd.k2", "Lobby-Left");
    if (turns > 2000) (void)f.shared->store->set_server_url("https://elsewhere.example");  // a stop for a broken run
  };
  f.shared->pairing_active = true;
  bd::pair_with_code(f.app, f.shared, *f.shared->store->config().server_url);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, "AB-1");
  EXPECT_EQ(seen[0].poll_secret, "secret-1");
  EXPECT_EQ(seen[0].expires_at, t0 + 60'000);
  EXPECT_EQ(seen[1].code, "AB-2");
  EXPECT_EQ(service.refused_polls(), 0u);
  EXPECT_EQ(f.shared->store->config().player_key, "bxd.k2");
  EXPECT_EQ(f.shared->store->config().cell, "lobby-left");
  // The blank key was a failed poll: "Paired without a key." was shown.
  bool blank_shown = false;
  for (const auto& e : f.platform->events_to("setup")) {
    const auto& p = e["payload"]["pairing"];
    if (e["event"] == "bx-pair" && p.is_object() && p.value("last_error", Json()) == "Paired without a key.") blank_shown = true;
    if (e["event"] == "bx-pair" && p.is_object()) EXPECT_FALSE(p.contains("poll_secret"));
  }
  EXPECT_TRUE(blank_shown);
}

TEST(Pairing, ACodeWithoutAnEndLastsTenMinutesThenANewOneIsAsked) {
  CommandFixture f;
  TestClock clock;
  f.pair(false);
  FakePairing service(f.cloud);
  clock.on_sleep = [&](std::int64_t) {
    if (service.codes().size() == 2) (void)f.shared->store->set_server_url("https://elsewhere.example");
  };
  f.shared->pairing_active = true;
  bd::pair_with_code(f.app, f.shared, *f.shared->store->config().server_url);
  // The second code was asked right at the end of the first one's ten minutes.
  ASSERT_EQ(service.codes().size(), 2u);
  auto starts = f.cloud.requests("/api/player/pair");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(clock.now.load(), t0 + 600'000);
  EXPECT_LT(clock.now.load(), t0 + 600'000 + 3'000);
  // The server changed: the task ended and left its last state.
  EXPECT_FALSE(f.shared->pairing_active.load());
  auto state = published(*f.shared);
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::holds_alternative<api::pairing_state::Waiting>(*state));
}

TEST(Pairing, AScreenPairedAnotherWayEndsTheTaskAtOnce) {
  CommandFixture f;
  TestClock clock;
  f.pair(true);
  f.shared->pairing_active = true;
  bd::pair_with_code(f.app, f.shared, *f.shared->store->config().server_url);
  EXPECT_EQ(f.cloud.count("/api/player/pair"), 0u);
  EXPECT_FALSE(published(*f.shared));
  EXPECT_FALSE(f.shared->pairing_active.load());
}

// At the program's end the task leaves its work at once (the shell's client
// gives its request up): a start request that a server takes and never
// answers, a wait between failed starts; neither is told as a failure. A
// pairing that the service confirms as the end comes is still kept, so that
// the screen starts paired, and no player starts now: also when its answer
// comes only after the client was told of the end, as on a busy machine. A
// poll whose answer does not come holds the end only a moment.
TEST(Pairing, TheTaskEndsAtTheProgramsEndAndKeepsAPairingTheServiceConfirmed) {
  using namespace std::chrono_literals;
  enum class Moment { request_unanswered, between_failed_starts, pairing_confirmed, confirmed_after_the_end_was_told,
                      poll_unanswered };
  for (const Moment moment : {Moment::request_unanswered, Moment::between_failed_starts, Moment::pairing_confirmed,
                              Moment::confirmed_after_the_end_was_told, Moment::poll_unanswered}) {
    SCOPED_TRACE(static_cast<int>(moment));
    const bool polled = moment == Moment::pairing_confirmed || moment == Moment::confirmed_after_the_end_was_told ||
                        moment == Moment::poll_unanswered;
    const bool confirmed = polled && moment != Moment::poll_unanswered;
    CommandFixture f;
    // The polls need no real wait before them.
    std::optional<TestClock> clock;
    if (polled) clock.emplace();
    f.pair(false);
    f.serve_bundles("r1");
    // The client asks whether the program ends before each exchange and while
    // it runs; `told` says that it asked once the end was marked.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto options = f.shared->http.options();
    options.abandon = [quitting = f.shared->quitting.asker(), told] {
      const bool ends = quitting();
      if (ends) told->store(true);
      return ends;
    };
    f.shared->http = api::HttpClient(options);
    bd_test::SilentRoom room;
    if (moment == Moment::request_unanswered)
      ASSERT_TRUE(f.shared->store->set_server_url("http://127.0.0.1:" + std::to_string(room.port())));
    f.cloud.route("POST", "/api/player/pair", [moment](const Recorded&) {
      if (moment == Moment::between_failed_starts) return Reply::error(503, "busy", "The service is busy.");
      return Reply::json(Json{{"code", "K3"}, {"poll_secret", "s"}});
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);  // the task returned
    f.cloud.route("GET", "/api/player/pair/*", [&f, moment, told, ended](const Recorded&) {
      f.shared->quitting.set();
      // The answer after the client's look at the end, or after the task ended.
      if (moment == Moment::confirmed_after_the_end_was_told)
        for (int i = 0; i < 1000 && !told->load(); ++i) std::this_thread::sleep_for(2ms);
      if (moment == Moment::poll_unanswered)
        for (int i = 0; i < 1000 && !ended->load(); ++i) std::this_thread::sleep_for(5ms);
      return Reply::json(Json{{"status", "paired"}, {"key", "bxd.k-3.key"}});
    });
    f.shared->pairing_active = true;
    std::thread task([&] {
      bd::pair_with_code(f.app, f.shared, *f.shared->store->config().server_url);
      ended->store(true);
    });
    // The moment, then the end.
    if (moment == Moment::request_unanswered)
      for (int i = 0; i < 1000 && room.taken() == 0; ++i) std::this_thread::sleep_for(5ms);
    if (moment == Moment::between_failed_starts) {
      for (int i = 0; i < 1000 && f.cloud.count("/api/player/pair") == 0; ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(200ms);
    }
    if (polled)
      for (int i = 0; i < 2000 && !f.shared->quitting.load(); ++i) std::this_thread::sleep_for(5ms);
    const auto marked = std::chrono::steady_clock::now();
    f.shared->quitting.set();
    // A confirmed pairing is saved first (the program's end waits for that
    // save, which a busy disk makes slow): the task ends at once after it.
    auto ends_from = marked;
    for (int i = 0; i < 400 && f.shared->pairing_active; ++i) {
      // The store's record, read once a save under way has ended.
      if (confirmed && ends_from == marked && f.shared->store->config().player_key)
        ends_from = std::max(marked, std::chrono::steady_clock::now());
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ends_from, 1s) << "the task did not end at the program's end";
    // Whatever it did, the task ends once its server changes.
    if (f.shared->pairing_active) (void)f.shared->store->set_server_url("https://elsewhere.example");
    task.join();
    EXPECT_EQ(pairing_warnings(f.logs.recorder()).size(), moment == Moment::between_failed_starts ? 1u : 0u)
        << testing::PrintToString(pairing_warnings(f.logs.recorder()));
    if (moment == Moment::confirmed_after_the_end_was_told)
      EXPECT_TRUE(told->load()) << "the answer came before the client was told of the end";
    if (confirmed) {
      EXPECT_EQ(f.shared->store->config().player_key, "bxd.k-3.key");
      f.shared->join_tasks();
      std::lock_guard lock(f.shared->player_events_mutex);
      EXPECT_FALSE(f.shared->player_events) << "a player started as the program ended";
    } else {
      EXPECT_FALSE(f.shared->store->config().player_key);
    }
  }
}

TEST(Pairing, PairStartRunsOneTaskAndNeedsAServer) {
  CommandFixture f;
  f.open_setup();
  TestClock clock;
  FakePairing service(f.cloud);
  f.pair(true);  // already paired: a task starts anyway and ends at its first turn
  auto first = f.call("setup", "setup_pair_start");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_TRUE(first.value.is_object());
  for (int i = 0; i < 500 && f.shared->pairing_active; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(f.shared->pairing_active.load());
  EXPECT_EQ(f.cloud.count("/api/player/pair"), 0u);

  f.pair(false);
  std::atomic<bool> stop{false};
  clock.on_sleep = [&](std::int64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (stop) (void)f.shared->store->set_server_url("https://elsewhere.example");
  };
  auto a = f.call("setup", "setup_pair_start");
  auto b = f.call("setup", "setup_pair_start");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(b.ok);
  for (int i = 0; i < 500 && service.codes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (int i = 0; i < 500 && f.shared->pairing_active; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(service.codes().size(), 1u);
  EXPECT_FALSE(f.shared->pairing_active.load());

  bx_player::store::ShellConfig none;
  none.device_id = "d";
  f.shared->store = std::make_shared<bx_player::store::DeviceStore>(f.tmp / "c2.json", none);
  auto no_server = f.call("setup", "setup_pair_start");
  EXPECT_FALSE(no_server.ok);
  EXPECT_EQ(no_server.value, "Enter the server address first.");
  EXPECT_FALSE(f.shared->pairing_active.load());
}

TEST(Pairing, CellsOfTheAnswer) {
  using bx_player::store::cell_text;
  struct Case {
    Json cell;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {{{"col", 2}, {"row", 3}}, "2,3"},
      {Json::array({2, 3}), "2,3"},
      {"2,3", "2,3"},
      {"2/3", "2,3"},
      {"2x3", "2,3"},
      {" 2:3 ", "2,3"},
      {{{"id", "2,3"}}, "2,3"},
      {{{"id", {{"id", Json::array({2, 3})}}}}, "2,3"},
      {{{"c", "1"}, {"r", 0}}, "1,0"},
      {{{"c", " +4 "}, {"r", 1}}, "4,1"},
      {{{"col", 2.5}, {"row", 1}}, std::nullopt},
      {{{"col", -1}, {"row", 1}}, std::nullopt},
      {{{"col", "+"}, {"row", 1}}, std::nullopt},
      {{{"col", 2}}, std::nullopt},
      {"-1,2", std::nullopt},
      {"2, 3", std::nullopt},
      {"Lobby-Left", "lobby-left"},
      {"A1", "a1"},
      {"123", std::nullopt},
      {"-abc", std::nullopt},
      {std::string(25, 'a'), std::nullopt},
      {"", std::nullopt},
      {true, std::nullopt},
      {3, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({1, 2, 3}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(bd::pairing_position(c.cell)), c.stored) << c.cell;
}

// A setup window that a link report brought up over the player closes once the
// link is healthy again (running, logged in); one the person opened stays.
TEST(Pairing, SetupWindowTheLinkOpenedClosesWhenHealthy) {
  const Json outage{{"phase", "running"}, {"cannot_connect", true}, {"logged_in", false}};
  const Json revoked{{"phase", "revoked"}, {"logged_in", false}};
  const Json healthy{{"phase", "running"}, {"logged_in", true}, {"cannot_connect", false}};
  struct Case {
    const char* name;
    std::function<void(CommandFixture&)> steps;  // before the healthy report
    bool closed;
  };
  auto report = [](const Json& doc) { return [doc](CommandFixture& f) { bd::pairing_phase(f.app, f.shared, doc); }; };
  const Case cases[] = {
      {"outage", report(outage), true},
      {"revoked", report(revoked), true},
      {"revoked twice", [&](CommandFixture& f) { report(revoked)(f); report(revoked)(f); }, true},
      {"opened by the person first",
       [&](CommandFixture& f) {
         EXPECT_TRUE(f.call("player", "bx_open_setup").ok);
         report(outage)(f);
       },
       false},
      {"opened from the menu after the outage",
       [&](CommandFixture& f) {
         report(outage)(f);
         bd::menu::on_menu_event(f.app, f.shared, "settings");
       },
       false},
      {"healthy but not running yet",
       [&](CommandFixture& f) {
         report(outage)(f);
         bd::pairing_phase(f.app, f.shared, Json{{"phase", "booting"}, {"logged_in", true}});
       },
       true},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.pair(true);
    f.open_player();
    c.steps(f);
    ASSERT_TRUE(f.platform->window_exists("setup")) << c.name;
    bd::pairing_phase(f.app, f.shared, healthy);
    f.platform->drain();
    EXPECT_EQ(!f.platform->window_exists("setup"), c.closed) << c.name;
    // A later outage brings it up again, and health takes it down again.
    if (c.closed) {
      report(outage)(f);
      EXPECT_TRUE(f.platform->window_exists("setup")) << c.name;
      bd::pairing_phase(f.app, f.shared, healthy);
      f.platform->drain();
      EXPECT_FALSE(f.platform->window_exists("setup")) << c.name;
    }
  }
}

TEST(Pairing, LinkStatusReportsBringTheSetupWindowUpOncePerOutage) {
  CommandFixture f;
  f.pair(true);
  auto shown = [&] {
    std::size_t n = 0;
    for (const auto& c : f.platform->calls())
      if (c.label == "setup" && (c.op == "create_window" || c.op == "show_window")) ++n;
    return n;
  };
  const Json down{{"phase", "live"}, {"cannot_connect", true}, {"logged_in", false}};
  for (int i = 0; i < 3; ++i) bd::pairing_phase(f.app, f.shared, down);
  EXPECT_EQ(shown(), 1u);
  // Each report reaches the open setup window with the stage it implies.
  auto events = f.platform->events_to("setup");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "bx-pair");
  EXPECT_EQ(events.back()["payload"]["panel"], "cannot_connect");
  bd::pairing_phase(f.app, f.shared, Json{{"phase", "live"}, {"logged_in", true}});
  EXPECT_EQ(f.platform->events_to("setup").back()["payload"]["panel"], "playing");
  bd::pairing_phase(f.app, f.shared, down);
  EXPECT_EQ(shown(), 2u);
  // Revoked every time; a device limit never.
  bd::pairing_phase(f.app, f.shared, Json{{"phase", "revoked"}});
  bd::pairing_phase(f.app, f.shared, Json{{"phase", "revoked"}});
  EXPECT_EQ(shown(), 4u);
  bd::pairing_phase(f.app, f.shared, Json{{"phase", "device_limit"}});
  EXPECT_EQ(shown(), 4u);
  EXPECT_EQ(f.platform->events_to("setup").back()["payload"]["panel"], "revoked");
  // Any document is kept, an array too.
  bd::pairing_phase(f.app, f.shared, Json::array());
  EXPECT_EQ(f.shared->server_status, Json::array());
}

}  // namespace
