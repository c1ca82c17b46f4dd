// A booted runtime's descriptors stay out of the programs it starts: once its
// local server listens and holds a connection, its client keeps a connection
// to the service and its realtime channel is up, a child process started by
// fork and exec holds none of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/wall/wall.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_realtime.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"
#include "support/playback_without_input.hpp"
#include "support/null_neighbours.hpp"

// POSIX leaves it to the program to declare environ. posix_spawn below passes it on as the child's
// environment.
extern char** environ;

namespace bx_player::runtime {
namespace {

namespace fs = std::filesystem;
using bx_player::testing::eventually;
using bx_player::testing::wall_start;

// Each open descriptor of a process and what it refers to ("socket:[123]", a path).
std::map<int, std::string> open_descriptors(const std::string& pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  // With ec given, a process that is gone yields an empty map and no exception. For "self" the
  // list also includes the descriptor that this very iteration holds open.
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(entry.path(), link_ec);
    // A descriptor may be closed between the listing and the reading of its link. Such an entry is
    // left out.
    if (!link_ec) out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

// The TCP sockets of this process's network namespace, by inode.
struct TcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool listening = false;
};
std::map<std::string, TcpSocket> tcp_sockets() {
  std::map<std::string, TcpSocket> out;
  // A socket appears in just one of the two tables, according to its address family, so both are
  // read.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The fields are split at blanks, and only the two addresses, the state and the inode are
      // used.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto port = [](const std::string& address) {
        // The port is the hexadecimal number after the colon: "0100007F:1F90" gives 8080. IPv6
        // addresses are written here without colons of their own, so the first colon is the right
        // one for them too.
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      // The key has the same form as the link of a descriptor under /proc, so the two maps can be
      // joined by it. State 0A is the kernel's code for a listening socket.
      out["socket:[" + inode + "]"] = TcpSocket{port(local), port(remote), state == "0A"};
    }
  }
  return out;
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
}

// The fake services run in the same process as the runtime. Their sockets therefore turn up in the
// same descriptor list and have to be told apart by port.
struct RuntimeDescriptors : ::testing::Test {
  bx_test::TempDir dir;
  testing::FakeCloud cloud;
  testing::FakeRealtime realtime;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
  std::shared_ptr<testing::TestSpawner> spawner = std::make_shared<testing::TestSpawner>();
};

TEST_F(RuntimeDescriptors, ChildProcessesInheritNone) {
  // Taken before the boot, so that whatever is open already, from the test program or the fakes,
  // is not put down to the runtime.
  const auto before = open_descriptors("self");
  cloud.set_clock([t = time] { return t->wall_ms(); });
  // The session answer tells the runtime where its realtime channel is, so this must be in place
  // before the boot starts a session.
  cloud.set_session_extra(Json{{"rt_ws_url", realtime.url()}});
  RuntimeConfig c;
  c.device_id = "dev-1";
  c.server_url = cloud.base_url();
  c.player_key = "bxd.key_1.s3cret";
  c.data_dir = dir.path();
  c.local_http_port = 0;  // any free port
  RuntimeParts parts;
  parts.link = std::make_shared<PlayerLink>();
  parts.playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  parts.show = bx_player::testing::null_neighbours::show_alone();
  parts.wall = std::make_shared<WallSync>();
  parts.cache = std::make_shared<cache::RuntimeCache>();
  // What boot returns is the sender for the runtime's events, used at the end to stop it.
  auto events = Runtime::boot(c, host, RuntimeServices{time, [] { return 0.5; }, spawner, bx_player::testing::with_null_parts(parts)});
  // Session, manifest and the first report; the realtime channel up.
  ASSERT_TRUE(eventually([&] { return cloud.sessions_started() >= 1 && cloud.count("/api/player/sync") >= 1; },
                         std::chrono::seconds(20)));
  ASSERT_TRUE(realtime.wait_for([&] { return realtime.connections() >= 1; }, std::chrono::seconds(20)));

  // The fakes' own sockets sit at their ports; every other new one is the runtime's.
  const std::set<std::uint16_t> fake_ports{cloud.port(), port_of(realtime.url().substr(0, realtime.url().rfind('/')))};
  auto runtime_sockets = [&] {
    std::map<int, std::string> own;
    const auto sockets = tcp_sockets();
    for (const auto& [fd, target] : open_descriptors("self")) {
      // The number and the target must both agree. A number that was closed and reused for
      // something else since the snapshot counts as new.
      if (auto it = before.find(fd); it != before.end() && it->second == target) continue;
      auto s = sockets.find(target);
      // The test is on the local port, which drops the fakes' listeners and the ends they
      // accepted. The runtime's own ends of those connections have the fake port as their remote
      // port and stay in.
      if (s != sockets.end() && fake_ports.count(s->second.local_port)) continue;
      // Descriptors that are not TCP sockets, such as files, are kept as well and are checked
      // against the child too.
      own[fd] = target;
    }
    return own;
  };
  // The local server's listener, and a connection it accepted and keeps.
  std::optional<std::uint16_t> local_port;
  {
    const auto sockets = tcp_sockets();
    for (const auto& [fd, target] : runtime_sockets())
      if (auto s = sockets.find(target); s != sockets.end() && s->second.listening) local_port = s->second.local_port;
  }
  ASSERT_TRUE(local_port) << "no listener of the runtime";
  // This socket is new since the snapshot and so counts among those the child must not hold.
  // Without SOCK_CLOEXEC the test's own client would make the check fail.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(*local_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string ask = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(client, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  char answer[256];
  // A finished connect does not prove that the server has accepted, since the kernel completes the
  // handshake by itself. An answer does, and HTTP/1.1 keeps the connection open by default.
  ASSERT_GT(::recv(client, answer, sizeof answer, 0), 0);

  const auto own = runtime_sockets();
  const auto sockets = tcp_sockets();
  // An accepted socket shares the listener's local port but is not listening. The two client
  // connections are known by their remote port: the cloud's for the service, the other fake port
  // for the realtime channel.
  bool listener = false, accepted = false, to_service = false, to_realtime = false;
  for (const auto& [fd, target] : own) {
    auto s = sockets.find(target);
    if (s == sockets.end()) continue;
    listener = listener || s->second.listening;
    accepted = accepted || (s->second.local_port == *local_port && !s->second.listening);
    to_service = to_service || s->second.remote_port == cloud.port();
    to_realtime = to_realtime || (fake_ports.count(s->second.remote_port) && s->second.remote_port != cloud.port());
  }
  // All four kinds must be present before the child is started. Otherwise the final loop could
  // pass simply because there was nothing to inherit.
  ASSERT_TRUE(listener && accepted && to_service && to_realtime)
      << listener << accepted << to_service << to_realtime;

  // A child started now (fork and exec) holds none of them.
  pid_t child = 0;
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_program, seconds, nullptr};
  // Without file actions the child receives every descriptor not marked close-on-exec. With glibc
  // the call returns only after the exec, so the marked ones are already closed when the child is
  // listed.
  ASSERT_EQ(::posix_spawn(&child, sleep_program, nullptr, nullptr, argv, environ), 0);
  // The child sleeps for 30 seconds, which keeps its entry under /proc alive for the listing. It
  // is killed and reaped right afterwards.
  const auto inherited = open_descriptors(std::to_string(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // An empty list would mean that the child could not be read, and the loop below would then pass
  // without having compared anything.
  ASSERT_FALSE(inherited.empty());
  for (const auto& [fd, target] : own) {
    // The child may have something of its own under the same number, so only an equal target
    // counts as inherited.
    auto it = inherited.find(fd);
    EXPECT_FALSE(it != inherited.end() && it->second == target) << "the child holds " << fd << " " << target;
  }

  ::close(client);
  // Stop ends the runtime, and join waits for its threads, so they are done before the fixture's
  // fakes and directory are destroyed.
  events.send(Stop{});
  spawner->join();
}

}  // namespace
}  // namespace bx_player::runtime
