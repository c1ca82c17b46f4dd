// The player as a venue runs it, checked from outside: one program in a
// network namespace of its own that reaches the service (the fake cloud, in
// its namespace) over its link. Its web processes hold none of its sockets,
// its heartbeat names the machine's architecture, a screen whose link the
// service revoked and then restored plays again within a minute, and a
// manifest asset that points at this computer's loopback is refused without
// a request ever reaching it.

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "bx_player/api/urls.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::VenueLan;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

// One screen of a venue, playing a picture from the service.
struct OneScreen {
  VenueLan lan{1};
  std::unique_ptr<bd_test::PlayerService> service;
  std::unique_ptr<ProgramRun> run;

  std::optional<std::string> unavailable() {
    if (auto why = ProgramRun::unavailable()) return why;
    if (lan.problem()) return lan.problem();
    return std::nullopt;
  }
  FakeCloud& cloud() { return lan.cloud(); }
  // The service's stage plays the picture (and `more` assets and shots).
  void start(const std::string& name, Json more_assets = Json::array(), std::vector<Shot> more_shots = {}) {
    service = std::make_unique<bd_test::PlayerService>(cloud());
    service->serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})));
    Json assets = Json::array({service->asset("k-img", "a-img", "img.png", "image/png")});
    for (auto& a : more_assets) assets.push_back(a);
    std::vector<Shot> shots{Shot{"a-img"}};
    shots.insert(shots.end(), more_shots.begin(), more_shots.end());
    service->play("m1", assets, shots);
    run = std::make_unique<ProgramRun>(lan.options(1, name));
    run->pair(cloud().base_url(), name);
    ASSERT_TRUE(run->start()) << run->problem();
  }
  std::string story() { return run->story(&cloud(), service.get()); }
  // The picture is shown from the cache.
  bool plays_from_cache(std::int64_t since = 0) {
    for (auto& frame : service->reports("frame"))
      if (frame["src"] == "http://bx-asset.localhost/a/k-img" && bd_test::number_of(frame, "at") >= since) return true;
    return false;
  }
};

// ---------------------------------------------------------------- sockets

// The socket inodes a process holds open (from /proc/<pid>/fd).
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

struct TcpSocket {
  std::string state;  // "0A" listens
  unsigned port = 0;  // the local port
};

// The TCP sockets of a process's network namespace, by inode.
std::map<std::string, TcpSocket> tcp_sockets(pid_t pid) {
  std::map<std::string, TcpSocket> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "net" / table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || inode == "0") continue;
      out[inode] = TcpSocket{state, static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16))};
    }
  }
  return out;
}

// The processes below `root`, and their names.
std::map<pid_t, std::string> descendants(pid_t root) {
  std::map<pid_t, std::string> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    for (pid_t child : bd_test::children_of(parent)) {
      std::string name = bx_test::read_file(fs::path("/proc") / std::to_string(child) / "comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      out[child] = name;
      todo.push_back(child);
    }
  }
  return out;
}

// What a command printed; none when it could not run.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(RobustScenario, WebProcessesHoldNoneOfThePlayersSocketsAndTheHeartbeatNamesTheArchitecture) {
  OneScreen screen;
  if (auto why = screen.unavailable()) GTEST_SKIP() << *why;
  screen.start("robust-sockets");
  if (::testing::Test::HasFatalFailure()) return;
  auto story = [&] { return screen.story(); };
  ASSERT_TRUE(screen.run->wait_for([&] { return screen.plays_from_cache(); }, 180s))
      << "the screen did not play its picture from the cache" << story();

  // The player, its TCP sockets (listeners and connections to the service),
  // and the web processes it started.
  const auto players = screen.run->players();
  ASSERT_EQ(players.size(), 1u) << story();
  const pid_t player = players[0];
  const auto tcp = tcp_sockets(player);
  std::map<std::string, TcpSocket> held;
  for (const auto& inode : socket_inodes(player))
    if (auto it = tcp.find(inode); it != tcp.end()) held.insert(*it);
  std::set<unsigned> listening;
  for (const auto& [inode, socket] : held)
    if (socket.state == "0A") listening.insert(socket.port);
  EXPECT_TRUE(listening.count(47771)) << "the local server does not listen" << story();
  EXPECT_GE(listening.size(), 2u) << "the content proxy does not listen beside the local server";

  const auto below = descendants(player);
  bool web_process = false;
  for (const auto& [pid, name] : below) {
    if (name.starts_with("WebKit")) web_process = true;
    for (const auto& inode : socket_inodes(pid)) {
      auto it = held.find(inode);
      EXPECT_TRUE(it == held.end()) << name << " (" << pid << ") holds the player's socket of port "
                                    << (it == held.end() ? 0 : it->second.port);
    }
  }
  EXPECT_TRUE(web_process) << "no web process below the player to look at";

  // Seen as `ss` shows them: every listener of the screen's namespace is the player's alone.
  if (auto ss = output_of("ip netns exec " + screen.lan.lab().name(1) + " ss -ltnpH 2>/dev/null")) {
    const std::regex holder("pid=([0-9]+)");
    std::istringstream lines(*ss);
    std::string line;
    int listeners = 0;
    while (std::getline(lines, line)) {
      ++listeners;
      for (std::sregex_iterator m(line.begin(), line.end(), holder), end; m != end; ++m)
        EXPECT_EQ(std::stoi((*m)[1]), player) << line;
    }
    EXPECT_GE(listeners, 2) << *ss;
  }

  // The heartbeat names the machine's architecture as uname -m does.
  struct utsname machine {};
  ASSERT_EQ(::uname(&machine), 0);
  ASSERT_TRUE(screen.run->wait_for([&] { return !bd_test::heartbeat_reports(screen.cloud()).empty(); }, 120s))
      << "no heartbeat came" << story();
  for (const auto& report : bd_test::heartbeat_reports(screen.cloud()))
    EXPECT_EQ(report.value("arch", Json(nullptr)), std::string(machine.machine)) << report.dump();
  EXPECT_TRUE(screen.run->stop_cleanly()) << story();
}

// ---------------------------------------------------------------- a revoked link

TEST(RobustScenario, ARestoredLinkPlaysAgainWithinAMinute) {
  OneScreen screen;
  if (auto why = screen.unavailable()) GTEST_SKIP() << *why;
  screen.start("robust-revoked");
  if (::testing::Test::HasFatalFailure()) return;
  auto story = [&] { return screen.story(); };
  ASSERT_TRUE(screen.run->wait_for([&] { return screen.plays_from_cache(); }, 180s))
      << "the screen did not play its picture from the cache" << story();

  // The service revokes the screen: it forgets the stage.
  screen.cloud().revoke();
  ASSERT_TRUE(screen.run->wait_for([&] { return screen.run->log().find("revoked: ") != std::string::npos; }, 180s))
      << "the screen did not take the revocation" << story();
  const std::size_t loads_while_revoked = screen.service->reports("load").size();
  std::this_thread::sleep_for(5s);  // some refused requests while it stands revoked

  // The service takes it back: within a minute (well before the ten-minute
  // retry of a revoked link) it has a session again and plays its stage anew.
  const std::int64_t restored = bd_test::unix_ms();
  const auto sessions = screen.cloud().sessions_started();
  screen.cloud().restore();
  ASSERT_TRUE(screen.run->wait_for([&] {
    for (auto& load : screen.service->reports("load"))
      if (bd_test::number_of(load, "at") >= restored) return true;
    return false;
  }, 60s)) << "the restored screen did not load its stage again within a minute" << story();
  EXPECT_GT(screen.cloud().sessions_started(), sessions);
  EXPECT_GT(screen.service->reports("load").size(), loads_while_revoked);
  EXPECT_TRUE(screen.run->wait_for([&] { return screen.plays_from_cache(restored); }, 60s))
      << "the restored screen did not show its picture again" << story();
  screen.run->screenshot("restored");
  EXPECT_TRUE(screen.run->stop_cleanly()) << story();
}

// ---------------------------------------------------------------- a hostile manifest

TEST(RobustScenario, AnAssetOnThisComputersLoopbackIsRefusedAndNeverFetched) {
  OneScreen screen;
  if (auto why = screen.unavailable()) GTEST_SKIP() << *why;
  // An internal page of this computer, on the screen's own loopback.
  std::unique_ptr<FakeCloud> internal;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(screen.lan.lab().name(1), [&] {
    internal = std::make_unique<FakeCloud>(FakeCloud::Options{.address = "127.0.0.1"});
  }));
  ASSERT_TRUE(internal);
  internal->route("GET", "/*", [](const bx_player::testing::Recorded&) {
    return bx_player::testing::Reply::text(200, "internal admin page", "image/png");
  });
  const std::string inside = "http://127.0.0.1:" + std::to_string(internal->port()) + "/internal-admin-page";
  const std::string body = "internal admin page";
  Json evil{{"key", "k-evil"},  {"asset_id", "a-evil"}, {"url", inside}, {"bytes", body.size()},
            {"sha256", bx_player::api::sha256_hex(body)}, {"mime", "image/png"}};
  screen.start("robust-loopback", Json::array({evil}), {Shot{"a-evil"}});
  if (::testing::Test::HasFatalFailure()) return;
  auto story = [&] { return screen.story(); };

  // The stage plays; the service hears that the cache holds the picture alone
  // and that a download failed.
  ASSERT_TRUE(screen.run->wait_for([&] { return screen.plays_from_cache(); }, 180s))
      << "the screen did not play its picture from the cache" << story();
  ASSERT_TRUE(screen.run->wait_for([&] {
    auto reports = bd_test::heartbeat_reports(screen.cloud());
    return !reports.empty() && reports.back()["cache"]["assets"] == 1 && !reports.back()["cache"]["last_error"].is_null();
  }, 120s)) << "no heartbeat told of the refused download" << story();
  std::this_thread::sleep_for(10s);  // room for retries, and for the page to ask for it

  // Nothing of the player reached this computer's internal address, and nothing of it is stored.
  std::string asked;
  for (const auto& r : internal->requests()) {
    asked += "\n  " + r.method + " " + r.target;
    for (const auto& [name, value] : r.headers) asked += "\n    " + name + ": " + value;
  }
  EXPECT_EQ(internal->requests().size(), 0u) << "the loopback server was asked:" << asked;
  EXPECT_FALSE(fs::exists(screen.run->data_dir() / "cache-v1" / bx_player::api::sha256_hex("k-evil")));
  EXPECT_TRUE(screen.run->stop_cleanly()) << story();
  internal.reset();
}

}  // namespace
