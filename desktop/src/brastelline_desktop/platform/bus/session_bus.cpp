#include "brastelline_desktop/platform/bus/session_bus.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "brastelline_desktop/platform/stop_signals.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"

namespace brastelline_desktop::platform::session_bus {
namespace {

using Clock = std::chrono::steady_clock;

// One entry of a bus address ("unix:path=/run/user/1000/bus"), its values unescaped.
struct Entry {
  std::string transport;
  std::map<std::string, std::string> keys;
};

// The entries of an address, in order: "transport:key=value,...;...".
std::vector<Entry> entries(std::string_view address) {
  std::vector<Entry> out;
  while (!address.empty()) {
    const auto end = address.find(';');
    std::string_view text = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (text.empty()) continue;
    Entry entry;
    const auto colon = text.find(':');
    entry.transport = std::string(text.substr(0, colon));
    std::string_view pairs = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    while (!pairs.empty()) {
      const auto comma = pairs.find(',');
      std::string_view pair = pairs.substr(0, comma);
      pairs = comma == std::string_view::npos ? std::string_view() : pairs.substr(comma + 1);
      if (const auto eq = pair.find('='); eq != std::string_view::npos)
        entry.keys[std::string(pair.substr(0, eq))] = bx_player::api::percent_decode_bytes(pair.substr(eq + 1), false);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

enum class Ready { ready, timeout, stopped };

// Waits until the socket is ready for `events`, a stop signal came, or the deadline.
Ready wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (stop_signals::received() != 0) return Ready::stopped;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Ready::timeout;
    pollfd fds[2] = {{fd, events, 0}, {stop_signals::wake_fd(), POLLIN, 0}};
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return Ready::ready;  // the next call on the socket says why
    if (n > 0 && fds[0].revents != 0 && stop_signals::received() == 0) return Ready::ready;
  }
}

std::string no_answer(std::chrono::milliseconds limit) {
  return "no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

std::optional<Probe> outcome_of(Ready ready, std::chrono::milliseconds limit) {
  if (ready == Ready::stopped) return Probe{Answer::stopped, {}};
  if (ready == Ready::timeout) return Probe{Answer::silent, no_answer(limit)};
  return std::nullopt;
}

// Sends the whole text; what came instead when it could not.
std::optional<Probe> send_all(int fd, std::string_view text, Clock::time_point deadline, std::chrono::milliseconds limit) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto stop = outcome_of(wait_ready(fd, POLLOUT, deadline), limit)) return stop;
      continue;
    }
    return Probe{Answer::absent, "it closed the connection"};
  }
  return std::nullopt;
}

// Reads what comes next onto `got`; what came instead of bytes.
std::optional<Probe> receive(int fd, std::string& got, Clock::time_point deadline, std::chrono::milliseconds limit) {
  for (;;) {
    if (auto stop = outcome_of(wait_ready(fd, POLLIN, deadline), limit)) return stop;
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      return std::nullopt;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Probe{Answer::absent, "it closed the connection"};
  }
}

// The bus's Hello, the first message of every connection to it.
std::string hello_message() {
  GDBusMessage* message = g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "Hello");
  g_dbus_message_set_serial(message, 1);
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  std::string out = blob != nullptr ? std::string(reinterpret_cast<const char*>(blob), size) : std::string();
  g_free(blob);
  g_object_unref(message);
  return out;
}

// The authentication as this user, then Hello: whatever the bus sends back answers.
Probe exchange(int fd, Clock::time_point deadline, std::chrono::milliseconds limit) {
  const std::string uid_hex = bx_player::hex_lower(std::to_string(::getuid()));
  if (auto failed = send_all(fd, std::string("\0AUTH EXTERNAL ", 15) + uid_hex + "\r\n", deadline, limit))
    return *failed;
  std::string line;
  while (line.find("\r\n") == std::string::npos)
    if (auto failed = receive(fd, line, deadline, limit)) return *failed;
  // A bus that refuses this way of authenticating still answers: the libraries try their others.
  if (!line.starts_with("OK ")) return Probe{};
  if (auto failed = send_all(fd, "BEGIN\r\n" + hello_message(), deadline, limit)) return *failed;
  std::string reply;
  if (auto failed = receive(fd, reply, deadline, limit)) return *failed;
  return Probe{};
}

// A value as an address holds it: bytes other than these written %XX.
std::string escaped(std::string_view value) {
  std::string out;
  bx_player::api::percent_encode_into(out, value, [](unsigned char c) {
    return std::isalnum(c) == 0 && std::strchr("-_/.\\*", c) == nullptr;
  });
  return out;
}

}  // namespace

Probe probe(const std::string& address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string why = "no address";
  for (const auto& entry : entries(address)) {
    // Another transport (or a Unix entry a client cannot connect to) is the libraries' to reach.
    const auto path = entry.keys.find("path");
    const auto abstract = entry.keys.find("abstract");
    if (entry.transport != "unix" || (path == entry.keys.end() && abstract == entry.keys.end())) return Probe{};
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const std::string& name = path != entry.keys.end() ? path->second : abstract->second;
    // An abstract name follows a NUL byte; a path ends with one.
    const std::size_t offset = path != entry.keys.end() ? 0 : 1;
    if (name.size() + 1 > sizeof where.sun_path) {
      why = "the socket's name is too long";
      continue;
    }
    std::memcpy(where.sun_path + offset, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Probe{};  // nothing can be asked: left to the libraries
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
      const int error = errno;
      ::close(fd);
      // A listener that takes no more connections is there, and silent.
      if (error == EAGAIN) return Probe{Answer::silent, "it takes no connection"};
      why = std::strerror(error);
      continue;
    }
    Probe answer = exchange(fd, deadline, limit);
    ::close(fd);
    return answer;
  }
  return Probe{Answer::absent, why};
}

Settled settle() {
  auto named = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    return std::string(value);
  };
  Settled out;
  // The bus the environment names, else the one a desktop session keeps in the runtime folder.
  std::optional<std::string> address = named("DBUS_SESSION_BUS_ADDRESS");
  std::string shown = address.value_or("");
  if (!address)
    if (auto runtime = named("XDG_RUNTIME_DIR"); runtime && runtime->front() == '/') {
      const std::string socket = *runtime + "/bus";
      struct stat st {};
      if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        address = "unix:path=" + escaped(socket);
        shown = socket;
      }
    }
  Probe bus{Answer::absent, {}};
  if (address && *address != no_bus_address) bus = probe(*address, answer_limit);
  out.bus = bus.answer == Answer::answered;
  if (!out.bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", no_bus_address, 1);

  // The accessibility bridge: off when asked, and where the bus it would use
  // is none or does not answer (it waits for that bus with no limit).
  const auto asked = named("NO_AT_BRIDGE");
  bool bridge_off = (asked && std::atoi(asked->c_str()) == 1) || bus.answer == Answer::stopped;
  if (!bridge_off) {
    if (auto accessibility = named("AT_SPI_BUS_ADDRESS")) {
      const Probe own = probe(*accessibility, answer_limit);
      bridge_off = own.answer != Answer::answered;
      if (own.answer == Answer::absent || own.answer == Answer::silent)
        out.lines.push_back({true, "gtk: the accessibility bus " + *accessibility + " does not answer (" + own.why +
                                       "): the accessibility bridge stays off"});
    } else {
      bridge_off = !out.bus;
    }
  }
  if (bridge_off) ::setenv("NO_AT_BRIDGE", "1", 1);
  if (out.bus || bus.answer == Answer::stopped) return out;
  const std::string outcome = std::string(bridge_off ? "the accessibility bridge stays off"
                                                     : "the accessibility bridge uses AT_SPI_BUS_ADDRESS") +
                              " and none is launched";
  if (bus.answer == Answer::absent && (!address || *address == no_bus_address))
    out.lines.insert(out.lines.begin(), {false, "gtk: no session bus: " + outcome});
  else
    out.lines.insert(out.lines.begin(),
                     {true, "gtk: no session bus: " + shown + " does not answer (" + bus.why + "); " + outcome});
  return out;
}

}  // namespace brastelline_desktop::platform::session_bus
