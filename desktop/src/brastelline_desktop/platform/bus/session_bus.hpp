#pragma once
// The session bus, settled before the toolkit starts. The bus is the one the
// environment names (DBUS_SESSION_BUS_ADDRESS, else the runtime folder's
// "bus", where a desktop session puts it), and it counts only once it
// answers its first exchange within a few seconds, asked by the player on a
// connection of its own. Without one, the bus's address becomes one of no
// transport: every part of the program that looks for the bus (the toolkit
// and its accessibility bridge, the web views and their processes, the
// settings backend, keep-awake) would otherwise launch one, or wait on a bus
// that never answers, with no limit. The accessibility variables only choose
// whether the accessibility bridge stays off.

#include <chrono>
#include <string>
#include <vector>

namespace brastelline_desktop::platform::session_bus {

// The session bus's address where there is none: it names no transport, so
// that every look-up of the bus fails at once.
inline constexpr const char* no_bus_address = "disabled:";

// How long a bus has to answer its first exchange.
inline constexpr std::chrono::seconds answer_limit{3};

// What a bus did with its first exchange.
enum class Answer {
  answered,  // it answered (or names a transport left to the libraries)
  absent,    // nothing takes the connection, or it closed it
  silent,    // no answer within the limit
  stopped,   // a stop signal came meanwhile
};

struct Probe {
  Answer answer = Answer::answered;
  std::string why;  // for absent and silent
};

// Sends the bus at `address` its first exchange: the authentication and, once
// that is taken, Hello, each answer awaited within what is left of `limit`.
// A stop signal ends the wait at once. Only the Unix socket transports are
// asked; an entry of another transport is left to the libraries (answered).
Probe probe(const std::string& address, std::chrono::milliseconds limit);

// What `settle` found, to log once the log is set up.
struct Line {
  bool warning = false;
  std::string text;
};
struct Settled {
  bool bus = false;  // a session bus answered
  std::vector<Line> lines;
};

// Settles the environment's bus variables as above: call it first, before
// any thread starts (it sets variables).
Settled settle();

}  // namespace brastelline_desktop::platform::session_bus
